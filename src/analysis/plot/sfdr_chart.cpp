/*
 * Builds the chart of a two-tone linearity test and hands it to render_png. The spectrum and a
 * flat spur limit are lines, a vertical line shows how far the largest spur lies below the lower
 * tone, and dots mark the peak candidates, both tones and the spur. Tones, spur and limit arrive
 * already computed; nothing is measured here except the axis range.
 */
#include "analysis/plot/sfdr_chart.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/plot/chart_titles.hpp"

namespace kesta::analysis::plot {

Chart make_sfdr_chart(const SfdrChartInput& in) {
    if (in.freq_hz.size() != in.level_dbm.size())
        throw std::runtime_error("SFDR chart: arrays differ in length");
    Axes ax;
    // For dual_tone 2 in the linear case the title ends in "Transmitter Linearity DT2 test".
    ax.title = eth_type_title_name(in.eth_type, "Unknown") +
               (in.nonlinear ? " Transmitter Non-Linearity DT" : " Transmitter Linearity DT") +
               std::to_string(in.dual_tone) + " test";
    ax.x_label = "frequency [Hz]";
    ax.y_label = "Transmitter Linearity [dBm]";
    ax.x_range = Range{0, in.fc_hz};
    double lo = INFINITY, hi = -INFINITY;
    for (double v : in.level_dbm)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    // Levels from -96 to 3 give -100 - 10 = -110 up to 0 + 10 = 10. The top is at least 0, and a
    // spectrum without finite values gets a fixed range.
    ax.y_range = std::isfinite(lo) ? Range{round_half_even(lo / 10) * 10 - 10,
                                           std::max(round_half_even(hi / 10) * 10 + 10, 0.0)}
                                   : Range{-100, 0};

    std::vector<double> f(in.freq_hz.begin(), in.freq_hz.end());
    ax.lines.push_back({f, std::vector<double>(in.level_dbm.begin(), in.level_dbm.end()),
                        named_color("blue"), 1.0, "spectrum"});
    // front() and back() need a non-empty vector. An empty spectrum just loses its limit line,
    // while the tones and spur are still added.
    if (!f.empty())
        ax.lines.push_back({{f.front(), f.back()},
                            {in.limit_dbm, in.limit_dbm},
                            named_color("limegreen"),
                            1.5,
                            "spur limit"});
    // Both x values are the spur's frequency, so the line is vertical and its length is the level
    // difference in dB.
    ax.lines.push_back({{in.spur.freq_hz, in.spur.freq_hz},
                        {in.spur.level_dbm, in.t_lo.level_dbm},
                        named_color("magenta"),
                        1.5,
                        "deviation from lower tone"});

    Markers cands;
    cands.color = named_color("c");
    cands.size = 0.7;
    cands.label = "peak candidates";
    // x and y are appended together, which keeps the two vectors the same length.
    for (const auto& c : in.candidates)
        cands.x.push_back(c.freq_hz), cands.y.push_back(c.level_dbm);
    ax.markers.push_back(std::move(cands));
    // The tones and the spur are separate one-point sets, because colour and legend label belong
    // to a set and not to a point.
    ax.markers.push_back(
        {{in.t_hi.freq_hz}, {in.t_hi.level_dbm}, named_color("red"), 1.0, "upper tone"});
    ax.markers.push_back(
        {{in.t_lo.freq_hz}, {in.t_lo.level_dbm}, named_color("g"), 1.0, "lower tone"});
    ax.markers.push_back(
        {{in.spur.freq_hz}, {in.spur.level_dbm}, named_color("blue"), 1.0, "largest spur"});
    ax.legend = true;
    // Positions are in axis units, so 1e6 is 1 MHz, near the left edge of the default 400 MHz
    // axis.
    if (!in.warning.empty()) ax.texts.push_back({1e6, -10, in.warning, named_color("red"), 1.0});

    Chart chart;
    chart.width_in = 12;
    chart.height_in = 6;
    chart.panels.push_back(std::move(ax));
    return chart;
}

void draw_sfdr_chart(const SfdrChartInput& input, const std::filesystem::path& png_path) {
    render_png(make_sfdr_chart(input), png_path);
}

}  // namespace kesta::analysis::plot
