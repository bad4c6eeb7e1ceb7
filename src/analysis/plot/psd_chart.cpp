/*
 * Builds two charts: the PSD with its masks and failing bins, and the power per bin with optional
 * band limits. The make functions copy the input spans into a Chart that owns its data, and the
 * draw functions pass that chart to render_png. For the PSD, one pass over the fail flags finds
 * each run of failing bins and overlays it in red, with short segments leading to where the curve
 * meets the mask.
 */
#include "analysis/plot/psd_chart.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "analysis/plot/chart_titles.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis::plot {

namespace {

constexpr double PSD_CHART_WIDTH_IN = 10, PSD_CHART_HEIGHT_IN = 6;

// Without a finite value this returns {+inf, -inf}. Both ends become finite together, so callers
// need to test only the first.
std::pair<double, double> finite_min_max(std::span<const double> v) {
    double lo = INFINITY, hi = -INFINITY;
    for (double x : v)
        if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    return {lo, hi};
}

// Where the PSD meets the mask between two neighbouring bins.
std::pair<double, double> crossing(double f1, double p1, double u1, double f2, double p2,
                                   double u2) {
    // Linear interpolation of the gap between PSD and mask; den is how much that gap changes from
    // one bin to the next. With f from 10 to 20, PSD from -82 to -78 and a flat mask at -80, den
    // is 4 and f is 10 + 10 * 2 / 4 = 15, where p is -80. Parallel curves have den 0 and use the
    // first bin. A NaN mask value makes both results NaN, which breaks the drawn line instead of
    // placing a false point.
    const double den = (p2 - p1) - (u2 - u1);
    const double f = den == 0 ? f1 : f1 + (f2 - f1) * (u1 - p1) / den;
    double p;
    if (f <= f1 || f2 == f1)
        p = p1;
    else if (f >= f2)
        p = p2;
    else
        p = p1 + (p2 - p1) * (f - f1) / (f2 - f1);
    return {f, p};
}

}  // namespace

Chart make_psd_chart(const PsdChartInput& in) {
    const std::size_t n = in.freq_hz.size();
    if (in.psd_dbm_hz.size() != n || in.upper.size() != n || in.lower.size() != n ||
        in.upper_fail.size() != n || in.lower_fail.size() != n)
        throw std::runtime_error("PSD chart: arrays differ in length");

    Axes ax;
    ax.title = eth_type_title_name(in.eth_type) + " Power Spectral Density";
    ax.x_label = "frequency [Hz]";
    ax.y_label = "PSD [dBm/Hz]";
    ax.legend = true;
    ax.x_range = Range{0, 3e9};
    auto [lo, hi] = finite_min_max(in.psd_dbm_hz);
    if (!std::isfinite(lo)) lo = -120, hi = -70;
    // Rounds to tens and adds a margin of 10, but shows at least -120..-70. A lowest level of
    // -163.2 gives -160 - 10 = -170, and a highest of -78 gives -80 + 10 = -70.
    ax.y_range = Range{std::min(round_half_even(lo / 10) * 10 - 10, -120.0),
                       std::max(round_half_even(hi / 10) * 10 + 10, -70.0)};

    auto vec = [](std::span<const double> s) { return std::vector<double>(s.begin(), s.end()); };
    ax.lines.push_back({vec(in.freq_hz), vec(in.psd_dbm_hz), named_color("tab:blue"), 1.0, "PSD"});
    ax.lines.push_back(
        {vec(in.freq_hz), vec(in.upper), named_color("tab:orange"), 1.0, "Upper Limit"});
    ax.lines.push_back(
        {vec(in.freq_hz), vec(in.lower), named_color("tab:green"), 1.0, "Lower Limit"});

    const Rgb red = named_color("red");
    auto failing = [&](std::size_t i) { return in.upper_fail[i] || in.lower_fail[i]; };
    bool first_run = true;
    // Each pass either skips one passing bin or consumes a whole failing run. If bins 3 to 5 fail,
    // s is 3, e ends at 5 and the scan resumes at 6.
    for (std::size_t s = 0; s < n;) {
        if (!failing(s)) {
            ++s;
            continue;
        }
        std::size_t e = s;
        bool upper = false;
        // One bin above the upper mask is enough to make the whole run use the upper mask for its
        // crossings.
        while (e < n && failing(e))
            upper = upper || in.upper_fail[e], ++e;
        --e;  // last failing bin of the run
        Line run;
        run.color = red;
        run.width = 2;
        // e is inclusive, so the end iterator needs the + 1.
        run.x.assign(in.freq_hz.begin() + s, in.freq_hz.begin() + e + 1);
        run.y.assign(in.psd_dbm_hz.begin() + s, in.psd_dbm_hz.begin() + e + 1);
        if (run.x.size() == 1) {  // one bin still shows as a short mark
            run.x.push_back(run.x[0]);
            run.y.push_back(run.y[0]);
        }
        // Labelling just the first run gives the legend a single entry however many runs there
        // are.
        if (first_run) run.label = "fail part";
        first_run = false;
        ax.lines.push_back(std::move(run));

        const auto mask = upper ? in.upper : in.lower;
        if (s >= 2) {
            auto [f, p] = crossing(in.freq_hz[s - 1], in.psd_dbm_hz[s - 1], mask[s - 1],
                                   in.freq_hz[s], in.psd_dbm_hz[s], mask[s]);
            ax.lines.push_back({{f, in.freq_hz[s]}, {p, in.psd_dbm_hz[s]}, red, 2, ""});
        }
        // A run that reaches the last bin has no right neighbour to interpolate towards.
        if (e + 1 < n) {
            auto [f, p] = crossing(in.freq_hz[e], in.psd_dbm_hz[e], mask[e], in.freq_hz[e + 1],
                                   in.psd_dbm_hz[e + 1], mask[e + 1]);
            ax.lines.push_back({{in.freq_hz[e], f}, {in.psd_dbm_hz[e], p}, red, 2, ""});
        }
        s = e + 1;
    }

    Chart chart;
    chart.width_in = PSD_CHART_WIDTH_IN;
    chart.height_in = PSD_CHART_HEIGHT_IN;
    chart.panels.push_back(std::move(ax));
    return chart;
}

void draw_psd_chart(const PsdChartInput& input, const std::filesystem::path& png_path) {
    render_png(make_psd_chart(input), png_path);
}

Chart make_power_level_chart(std::span<const double> freq_hz, std::span<const double> power_dbm,
                             std::optional<PowerLevelLimits> limits) {
    if (freq_hz.size() != power_dbm.size())
        throw std::runtime_error("power level chart: arrays differ in length");
    Axes ax;
    ax.title = "Power Level";
    ax.x_label = "frequency [Hz]";
    ax.y_label = "power level [dBm]";
    ax.x_range = Range{0, 400e6};
    auto [lo, hi] = finite_min_max(power_dbm);
    // Levels from -71 to -52 give -70 - 40 = -110 up to -50 + 20 = -30. With no finite level the
    // range stays unset here.
    if (std::isfinite(lo))
        ax.y_range = Range{round_half_even(lo / 10) * 10 - 40, round_half_even(hi / 10) * 10 + 20};
    ax.lines.push_back({std::vector<double>(freq_hz.begin(), freq_hz.end()),
                        std::vector<double>(power_dbm.begin(), power_dbm.end()),
                        named_color("tab:blue"), 1.0, ""});
    if (limits) {
        const double x_end = ax.x_range->max;
        // back() is still the spectrum at this point, so its label must be set before the limit
        // lines are appended.
        ax.lines.back().label =
            "power per bin (band total " + util::format_fixed(limits->measured_dbm, 3) + " dBm)";
        ax.lines.push_back(
            {{0, x_end},
             {limits->upper_dbm, limits->upper_dbm},
             named_color("tab:orange"),
             1.0,
             "Upper Limit " + util::full_precision(limits->upper_dbm) + " dBm (band total)"});
        ax.lines.push_back(
            {{0, x_end},
             {limits->lower_dbm, limits->lower_dbm},
             named_color("tab:green"),
             1.0,
             "Lower Limit " + util::full_precision(limits->lower_dbm) + " dBm (band total)"});
        // Raises the top to a multiple of ten at least 10 dB above the upper limit: for a limit of
        // 5, a top below 15 becomes 20.
        if (ax.y_range && ax.y_range->max < limits->upper_dbm + 10)
            ax.y_range->max = std::ceil((limits->upper_dbm + 10) / 10) * 10;
        // Reached without a range when no level was finite; the limits alone then set the view.
        if (!ax.y_range) ax.y_range = Range{limits->lower_dbm - 40, limits->upper_dbm + 10};
        ax.legend = true;
    }
    Chart chart;
    chart.width_in = PSD_CHART_WIDTH_IN;
    chart.height_in = PSD_CHART_HEIGHT_IN;
    chart.panels.push_back(std::move(ax));
    return chart;
}

void draw_power_level_chart(std::span<const double> freq_hz, std::span<const double> power_dbm,
                            const std::filesystem::path& png_path,
                            std::optional<PowerLevelLimits> limits) {
    render_png(make_power_level_chart(freq_hz, power_dbm, limits), png_path);
}

}  // namespace kesta::analysis::plot
