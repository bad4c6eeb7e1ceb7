/*
 * Turns a jitter series and its histogram into one two-panel PNG. Lengths are checked first, then
 * seconds are scaled to microseconds and picoseconds in vectors the chart owns, and render_png
 * draws and writes the finished panels. Nothing is kept between calls.
 */
#include "analysis/plot/jitter_chart.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/plot/chart.hpp"
#include "analysis/plot/chart_titles.hpp"

namespace kesta::analysis::plot {

void draw_jitter_chart(const JitterChartInput& in, const std::filesystem::path& png_path) {
    if (in.times_s.size() != in.jitter_s.size())
        throw std::runtime_error("jitter chart: times and jitter differ in length");
    // Empty counts are accepted and leave the lower panel without bars. Otherwise bar i reads
    // edges i and i + 1, hence the extra edge.
    if (!in.counts.empty() && in.bin_edges_s.size() != in.counts.size() + 1)
        throw std::runtime_error("jitter chart: histogram needs one edge more than bins");

    const std::string base =
        eth_type_title_name(in.eth_type) + " " + in.jitter_mode + " Jitter test";
    const Rgb black{0, 0, 0};

    Axes trend;
    trend.title = base + " -- Measure Trends";
    trend.x_label = "time [us]";
    trend.y_label = "Jitter [ps]";
    trend.background = black;
    Line series;
    series.color = named_color("darkmagenta");
    series.x.reserve(in.times_s.size());
    series.y.reserve(in.jitter_s.size());
    for (double t : in.times_s)
        series.x.push_back(t * 1e6);
    for (double j : in.jitter_s)
        series.y.push_back(j * 1e12);
    // minmax_element returns end iterators for an empty series, which must not be dereferenced.
    // Times from 0.4 to 9.2 us give the range 0..10; the + 1 keeps it from collapsing when all
    // times are equal.
    if (!series.x.empty()) {
        auto [lo, hi] = std::minmax_element(series.x.begin(), series.x.end());
        trend.x_range = Range{std::floor(*lo), std::floor(*hi + 1)};
    }
    trend.lines.push_back(std::move(series));

    Axes hist;
    hist.title = base + " -- Histogram";
    hist.x_label = "jitter [ps]";
    hist.y_label = "hits";
    hist.background = black;
    Bars bars;
    bars.fill = bars.edge = named_color("cyan");
    if (!in.counts.empty()) {
        // The first bin's width serves all bars, so the edges are expected to be evenly spaced.
        bars.width = (in.bin_edges_s[1] - in.bin_edges_s[0]) * 1e12;
        for (std::size_t i = 0; i < in.counts.size(); ++i) {
            bars.centers.push_back((in.bin_edges_s[i] + in.bin_edges_s[i + 1]) / 2 * 1e12);
            bars.heights.push_back(in.counts[i]);
        }
        hist.x_range = Range{in.bin_edges_s.front() * 1e12, in.bin_edges_s.back() * 1e12};
        const double top = *std::max_element(in.counts.begin(), in.counts.end());
        // Leaves 5 % of headroom, so a top of 200 gives 210. All-zero counts would make an empty
        // range, hence the 1.
        hist.y_range = Range{0, top > 0 ? top * 1.05 : 1};
    }
    hist.bars.push_back(std::move(bars));

    Chart chart;
    chart.width_in = 12;
    chart.height_in = 6;
    chart.dpi = 100;
    chart.panel_gap = 0.4;
    chart.panels = {std::move(trend), std::move(hist)};
    render_png(chart, png_path);
}

}  // namespace kesta::analysis::plot
