#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::analysis::plot {

struct Rgb {
    unsigned char r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Colour by the names the charts use ("darkmagenta", "cyan", "b", "g", "c",
// "orange", "limegreen", ...). Unknown names give black.
Rgb named_color(std::string_view name);

// A polyline; not-finite points break it into separate runs.
struct Line {
    std::vector<double> x, y;
    Rgb color;
    double width = 1.0;  // in points
    std::string label;   // legend entry when not empty
};

// Filled round dots.
struct Markers {
    std::vector<double> x, y;
    Rgb color;
    double size = 1.0;  // relative to the default dot
    std::string label;
};

// Vertical bars from 0 to each height, centred on `centers`.
struct Bars {
    std::vector<double> centers, heights;
    double width = 1.0;  // in x units
    Rgb fill, edge;
};

// Text whose left end sits at (x, y) in data units.
struct Text {
    double x = 0, y = 0;
    std::string text;
    Rgb color;
    double size = 1.0;  // relative to the chart's text size
};

struct Range {
    double min = 0, max = 1;
};

struct Axes {
    std::string title, x_label, y_label;
    std::optional<Range> x_range, y_range;  // from the data when absent
    bool grid = true;
    Rgb background{255, 255, 255};
    bool legend = false;
    // Drawn in this order: bars, lines, markers, texts.
    std::vector<Bars> bars;
    std::vector<Line> lines;
    std::vector<Markers> markers;
    std::vector<Text> texts;
};

// Panels are stacked top to bottom and share the figure width.
struct Chart {
    double width_in = 8.0, height_in = 6.0;
    double dpi = 100.0;
    Rgb background{255, 255, 255};
    std::vector<Axes> panels;
    double panel_gap = 0.4;  // vertical gap as a fraction of the mean panel height
};

// Renders the chart as a PNG to `path` (replaced atomically). PLplot draws one
// chart at a time process-wide; rasterising and compressing run in parallel.
// Throws std::runtime_error on any failure.
void render_png(const Chart& chart, const std::filesystem::path& path);

// The process-wide set-up of the chart library (it sets an environment
// variable); render_png does it on first use. A program that draws charts
// from several threads calls it before starting them, since changing the
// environment races with every other thread that reads it.
void prepare_charts();

struct Polyline {
    std::vector<double> x, y;
};

// The points of a line that a chart `columns` pixels wide over `x_range`
// needs: when x ascends and there are many points to a pixel column, only the
// first, lowest, highest and last point of each half column, in their order.
// The strokes then reach the same heights in every column, so the picture
// does not change while a long jitter series draws many times faster. Any
// other line comes back whole.
Polyline thin_polyline(std::span<const double> x, std::span<const double> y, Range x_range,
                       double columns);

// Nearest integer, halves to the even neighbour (axis ranges use it).
double round_half_even(double value);

}  // namespace kesta::analysis::plot
