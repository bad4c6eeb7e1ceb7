/*
 * Checks the chart drawing by rendering PNG files into a temporary directory and reading them
 * back, as header sizes, whole file bytes or single pixels decoded with cairo. The jitter chart
 * tests share one deterministic data set, so two renderings of the same input can be compared byte
 * for byte. The remaining tests call the line thinning and the tick-style rounding directly,
 * without drawing, and compare the results with the original points or with fixed values.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analysis/plot/chart.hpp"
#include "analysis/plot/jitter_chart.hpp"
#include "tests/unit/test_dir.hpp"

namespace plot = kesta::analysis::plot;
namespace fs = std::filesystem;

namespace {

fs::path numbered(const fs::path& dir, int i) {
    fs::path name = dir / "p";
    name += std::to_string(i);
    name += ".png";
    return name;
}

// Width and height from the PNG header, or {0, 0} when it is not a PNG.
std::pair<int, int> png_size(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    unsigned char h[24] = {};
    in.read(reinterpret_cast<char*>(h), 24);
    if (!in || h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return {0, 0};
    // PNG stores these as big-endian 32-bit numbers, width at byte 16 and height at byte 20. For a
    // width of 1200 the bytes are 0, 0, 4, 176, giving 4 * 256 + 176.
    auto be = [&](int o) { return (h[o] << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3]; };
    return {be(16), be(20)};
}

// The times and jitter values pair up one to one, while the edges need one entry more than the
// counts because they bound the bins on both sides.
struct JitterData {
    std::vector<double> t, j, edges, counts;
};

JitterData jitter_data(int n) {
    JitterData d;
    for (int i = 0; i < n; ++i) {
        d.t.push_back(i * 6.4e-9);
        d.j.push_back(2e-12 * std::sin(i * 0.01) + 0.5e-12 * std::sin(i * 1.3));
    }
    const int bins = 1024;
    // The two sines have amplitudes of 2 ps and 0.5 ps, so their sum cannot leave this range.
    double lo = -2.5e-12, hi = 2.5e-12;
    for (int i = 0; i <= bins; ++i)
        d.edges.push_back(lo + (hi - lo) * i / bins);
    d.counts.assign(bins, 0);
    for (double v : d.j)
        d.counts[std::min(bins - 1, int((v - lo) / (hi - lo) * bins))] += 1;
    return d;
}

}  // namespace

TEST(Chart, JitterImageIsTwelveBySixInchesAndReplacesAnOldFile) {
    TempDir dir;
    const auto png = dir.path() / "PairB_Jitter_master_20250806_142501.png";
    { std::ofstream(png) << "old"; }
    auto d = jitter_data(20000);
    plot::draw_jitter_chart({1, "master", d.t, d.j, d.edges, d.counts}, png);
    // Twelve by six inches at 100 pixels per inch.
    EXPECT_EQ(png_size(png), std::make_pair(1200, 600));
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path(), png) << "temporary file left behind";
}

TEST(Chart, BadInputAndUnwritablePathThrowWithoutLeavingFiles) {
    TempDir dir;
    auto d = jitter_data(100);
    // Leaves 1024 edges for 1024 counts, one short of what closes the last bin.
    std::vector<double> short_edges(d.edges.begin(), d.edges.end() - 1);
    EXPECT_THROW(plot::draw_jitter_chart({1, "master", d.t, d.j, short_edges, d.counts},
                                         dir.path() / "a.png"),
                 std::runtime_error);
    std::vector<double> short_t(d.t.begin(), d.t.end() - 1);
    EXPECT_THROW(plot::draw_jitter_chart({1, "master", short_t, d.j, d.edges, d.counts},
                                         dir.path() / "b.png"),
                 std::runtime_error);
    // The data is valid here; the failure comes from the parent directory, which the chart code is
    // expected not to create.
    EXPECT_THROW(plot::draw_jitter_chart({1, "slave", d.t, d.j, d.edges, d.counts},
                                         dir.path() / "missing" / "c.png"),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The library state survives a refused chart: the next one still draws.
    plot::draw_jitter_chart({1, "slave", d.t, d.j, d.edges, d.counts}, dir.path() / "d.png");
    EXPECT_EQ(png_size(dir.path() / "d.png").first, 1200);
}

// A file that cannot be opened yields an empty string, so callers must rule that out before
// comparing two results.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Chart, ConcurrentChartsAreThoseDrawnAlone) {
    // Rasterising and compressing overlap across threads; no chart may take
    // anything from another.
    TempDir dir;
    auto d = jitter_data(20000);
    // Odd and even numbers give different inputs, so neighbouring threads draw different charts.
    // The data is captured by reference and only read, and it outlives the threads because they
    // are joined below.
    const auto chart = [&](int i) {
        return plot::JitterChartInput{1 + i % 2, i % 2 ? "slave" : "master", d.t, d.j, d.edges,
                                      d.counts};
    };
    plot::draw_jitter_chart(chart(0), dir.path() / "alone0.png");
    plot::draw_jitter_chart(chart(1), dir.path() / "alone1.png");
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back(
            [&, i] { plot::draw_jitter_chart(chart(i), numbered(dir.path(), i)); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 6; ++i) {
        const auto alone = file_bytes(dir.path() / ("alone" + std::to_string(i % 2) + ".png"));
        // Without this, two unreadable files would both read as empty and count as equal.
        ASSERT_FALSE(alone.empty());
        EXPECT_EQ(file_bytes(numbered(dir.path(), i)), alone) << i;
    }
}

TEST(Chart, GenericChartWithGapsLegendMarkersAndChineseText) {
    TempDir dir;
    plot::Axes ax;
    ax.title = "标题 Title #1";
    ax.x_label = "frequency [Hz]";
    ax.y_label = "PSD [dBm/Hz]";
    ax.legend = true;
    // The NAN breaks the line at x = 1, so the drawing must cope with a gap inside a series.
    plot::Line a{{0, 1, 2, 3}, {1, NAN, 3, 2}, plot::named_color("blue"), 1, "PSD"};
    plot::Line b{{0, 3}, {2, 2}, plot::named_color("orange"), 2, "Upper Limit"};
    ax.lines = {a, b};
    ax.markers.push_back({{1, 2}, {1, 3}, plot::named_color("red"), 1, ""});
    ax.texts.push_back({0.2, 2.5, "未找到双音信号 36.719 MHz", plot::named_color("red"), 1});
    plot::Chart chart;
    chart.panels = {ax};
    plot::render_png(chart, dir.path() / "generic.png");
    // No size was set, so this also fixes the default at 800 by 600 pixels.
    EXPECT_EQ(png_size(dir.path() / "generic.png"), std::make_pair(800, 600));
}

TEST(Chart, PngHoldsTheDrawnColoursInTheirOrder) {
    // Distinct red, green and blue values catch a swapped byte order.
    TempDir dir;
    plot::Chart chart;
    chart.width_in = 2;
    chart.height_in = 2;
    chart.background = {200, 30, 60};
    plot::Axes ax;
    // Keeps grid lines from crossing the panel pixel sampled below.
    ax.grid = false;
    ax.background = {10, 120, 250};
    chart.panels = {ax};
    const auto png = dir.path() / "colours.png";
    plot::render_png(chart, png);
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    // Must stop the test here on failure, because an error surface has no pixel data to read.
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), 200);
    const auto pixel = [&](int x, int y) {
        // Rows are found through the stride in bytes, since cairo may pad a row beyond its visible
        // width.
        const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        return reinterpret_cast<const std::uint32_t*>(row)[x];
    };
    // Cairo packs a pixel as alpha, red, green, blue from the top byte down: 200, 30, 60 is c8,
    // 1e, 3c. Swapping red and blue would give 0xff3c1ec8.
    EXPECT_EQ(pixel(2, 2), 0xffc81e3cu);      // figure background
    EXPECT_EQ(pixel(120, 100), 0xff0a78fau);  // panel background
    cairo_surface_destroy(s);
}

TEST(Chart, DenseLinesKeepEveryColumnsExtremes) {
    const plot::Range range{0, 100};
    const double columns = 50;
    std::vector<double> x, y;
    for (int i = 0; i < 20000; ++i) {
        x.push_back(i * 100.0 / 19999);
        y.push_back(std::sin(i * 0.7) * (1 + i % 13));
    }
    const auto thin = plot::thin_polyline(x, y, range, columns);
    // Allows four points for each of the 100 half columns plus a small margin, 408 in all, against
    // 20,000 put in.
    EXPECT_LT(thin.x.size(), 4 * 2 * columns + 8);
    EXPECT_EQ(thin.x.front(), x.front());
    EXPECT_EQ(thin.y.back(), y.back());
    EXPECT_TRUE(std::is_sorted(thin.x.begin(), thin.x.end()));
    // Every kept point is an original one, and each half column keeps its extremes.
    const auto half = [&](double v) { return static_cast<int>(std::floor(v / 100 * columns * 2)); };
    std::vector<double> lo(101, INFINITY), hi(101, -INFINITY), tlo = lo, thi = hi;
    for (std::size_t i = 0; i < x.size(); ++i)
        lo[half(x[i])] = std::min(lo[half(x[i])], y[i]),
        hi[half(x[i])] = std::max(hi[half(x[i])], y[i]);
    for (std::size_t i = 0; i < thin.x.size(); ++i) {
        // The x values strictly increase, so the lower bound finds the one original point with
        // this x, and its y must match exactly.
        const auto at = std::lower_bound(x.begin(), x.end(), thin.x[i]) - x.begin();
        ASSERT_EQ(y[at], thin.y[i]) << i;
        tlo[half(thin.x[i])] = std::min(tlo[half(thin.x[i])], thin.y[i]);
        thi[half(thin.x[i])] = std::max(thi[half(thin.x[i])], thin.y[i]);
    }
    EXPECT_EQ(tlo, lo);
    EXPECT_EQ(thi, hi);

    // Lines that are short, not in x order, or of no width come back whole.
    struct Case {
        const char* what;
        std::vector<double> x;
        plot::Range range;
    };
    std::vector<double> back(x.rbegin(), x.rend());
    std::vector<double> few(x.begin(), x.begin() + 300);
    const Case whole[] = {
        {"short", few, range}, {"descending", back, range}, {"empty range", x, {5, 5}}};
    for (const auto& c : whole) {
        // Cut to the length of the case's x, because the short case has 300 points and the others
        // 20,000.
        const std::vector<double> cy(y.begin(), y.begin() + c.x.size());
        EXPECT_EQ(plot::thin_polyline(c.x, cy, c.range, columns).x, c.x) << c.what;
    }
}

TEST(Chart, RoundHalfEven) {
    // Ties go to the even neighbour, so -8.5 gives -8 and 0.5 gives 0, where std::round would give
    // -9 and 1. The last two cases are not ties and round to the nearest integer.
    const std::pair<double, double> cases[] = {{-8.5, -8}, {-9.5, -10}, {0.5, 0},
                                               {1.5, 2},   {2.4999, 2}, {-11.6, -12}};
    for (auto [in, want] : cases)
        EXPECT_EQ(plot::round_half_even(in), want) << in;
}
