/*
 * Computes what the simulated instruments display: a voltage read at a set time after a trigger
 * crossing, and a spectrum trace built from ideal lines plus noise. Both work only on their
 * arguments; the trace also advances the caller's random generator.
 */
#include "kesta-sim/measurements.hpp"

#include <algorithm>
#include <cmath>

#include "util/number_text.hpp"

namespace kesta::sim {

namespace {

// Displayed average noise level of the analyzer, dBm/Hz.
constexpr double ANALYZER_NOISE_DBM_HZ = -140.0;
constexpr std::size_t VTIME_SMOOTHING = 20;  // samples each side

}  // namespace

std::optional<double> measure_vtime(std::span<const float> source, std::span<const float> trigger,
                                    double fs, double level, bool rising, double time,
                                    std::size_t first_index) {
    const std::size_t n = std::min(source.size(), trigger.size());
    // Starts at 1 or later because each test looks back one sample.
    for (std::size_t i = std::max<std::size_t>(first_index, 1); i < n; ++i) {
        const double a = trigger[i - 1] - level, b = trigger[i] - level;
        const bool crossed = rising ? (a < 0 && b >= 0) : (a > 0 && b <= 0);
        if (!crossed) continue;
        // Interpolates linearly between the samples: a = -0.1 and b = 0.3 put the crossing a
        // quarter of a sample after i - 1.
        const double t_trigger = (static_cast<double>(i - 1) + a / (a - b)) / fs;
        const double at = (t_trigger + time) * fs;
        if (at < 0) return std::nullopt;
        const auto centre = static_cast<std::size_t>(std::llround(at));
        // The 41-sample mean must fit entirely; otherwise there is no result, and later crossings
        // are not tried.
        if (centre < VTIME_SMOOTHING || centre + VTIME_SMOOTHING >= n) return std::nullopt;
        double sum = 0;
        for (std::size_t k = centre - VTIME_SMOOTHING; k <= centre + VTIME_SMOOTHING; ++k)
            sum += source[k];
        return sum / static_cast<double>(2 * VTIME_SMOOTHING + 1);
    }
    return std::nullopt;
}

Trace analyzer_trace(const std::vector<SpectralLine>& lines, const TraceSettings& s,
                     std::mt19937_64& rng) {
    Trace t;
    const int points = std::max(s.points, 2);
    const double start = s.center_hz - s.span_hz / 2;
    const double step = s.span_hz / (points - 1);
    const double rbw = std::max(s.rbw_hz, 1.0);
    const double noise_mw = std::pow(10.0, (ANALYZER_NOISE_DBM_HZ + 10 * std::log10(rbw)) / 10);
    // More averages mean less flicker: 16 give at most 0.25 dB either way.
    const double smoothing = 1.0 / std::sqrt(std::max(1, s.averages));
    std::uniform_real_distribution<double> flicker(-smoothing, smoothing);
    t.freq_hz.resize(points);
    t.level_dbm.resize(points);
    for (int i = 0; i < points; ++i) {
        const double f = start + step * i;
        double mw = noise_mw * std::pow(10.0, flicker(rng) / 10);
        for (const auto& l : lines) {
            // Half a step is forgiven so that a line between two points still shows its full
            // level.
            const double d = std::max(0.0, std::abs(l.frequency_hz - f) - step / 2);
            // At half the bandwidth x is 1 and the power is halved. Beyond 12 the line is over 430
            // dB down and is skipped.
            const double x = 2 * d / rbw;
            if (x > 12) continue;
            mw += std::pow(10.0, line_dbm(l) / 10) * std::exp(-std::log(2.0) * x * x);
        }
        t.freq_hz[i] = f;
        t.level_dbm[i] = 10 * std::log10(mw);
    }
    return t;
}

}  // namespace kesta::sim
