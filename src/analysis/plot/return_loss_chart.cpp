/*
 * Builds the chart of measured return loss against its limit and hands it to render_png. The x
 * axis follows the rate scale and the y axis the finite samples. Frequencies are converted to MHz
 * once, and both lines take a copy.
 */
#include "analysis/plot/return_loss_chart.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/plot/chart_titles.hpp"

namespace kesta::analysis::plot {

Chart make_return_loss_chart(const ReturnLossChartInput& in) {
    const std::size_t n = in.freq_hz.size();
    if (in.s11_db.size() != n || in.limit_db.size() != n)
        throw std::runtime_error("return loss chart: arrays differ in length");
    Axes ax;
    // The empty fallback replaces the default type name, so an unknown type gets a plain title and
    // not a wrong one.
    const std::string name = eth_type_title_name(in.eth_type, "");
    ax.title = name.empty() ? "Return Loss Test" : name + " Return Loss Test";
    ax.x_label = "Frequency [MHz]";
    ax.y_label = "Return Loss [dB]";
    ax.legend = true;
    // NaN and non-positive values fail the first test and infinity the second; each falls back to
    // 1, which keeps the axis finite. A scale of 0.5 gives 0..250 MHz.
    const double scale = in.rate_scale > 0 && std::isfinite(in.rate_scale) ? in.rate_scale : 1.0;
    ax.x_range = Range{0, 500 * scale};
    double lo = INFINITY, hi = -INFINITY;
    for (double v : in.s11_db)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    // Samples from -43.7 to -8.2 give -40 - 10 = -50 up to -10 + 10 = 0. The top is at least 0,
    // and without a finite sample the range stays unset.
    if (std::isfinite(lo))
        ax.y_range = Range{round_half_even(lo / 10) * 10 - 10,
                           std::max(round_half_even(hi / 10) * 10 + 10, 0.0)};
    std::vector<double> mhz;
    mhz.reserve(n);
    for (double f : in.freq_hz)
        mhz.push_back(f / 1e6);
    ax.lines.push_back({mhz, std::vector<double>(in.s11_db.begin(), in.s11_db.end()),
                        named_color("b"), 1.2, "Return Loss"});
    ax.lines.push_back({mhz, std::vector<double>(in.limit_db.begin(), in.limit_db.end()),
                        named_color("orange"), 1.2, "Upper Limit"});
    Chart chart;
    chart.width_in = 12;
    chart.height_in = 6;
    // 12 x 6 inches at this density makes 3600 x 1800 pixels.
    chart.dpi = 300;
    chart.panels.push_back(std::move(ax));
    return chart;
}

void draw_return_loss_chart(const ReturnLossChartInput& input,
                            const std::filesystem::path& png_path) {
    render_png(make_return_loss_chart(input), png_path);
}

}  // namespace kesta::analysis::plot
