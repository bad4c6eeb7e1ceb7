/*
 * Reads a waveform capture and judges whether a clock can be measured from it. Reading gives the
 * samples, their rate and a problem if the content is unusable; a crude count of rising edges then
 * gives a raw frequency to hold against the expected clock, and a further check needs only the
 * point count and the rate. Findings come back as InputProblem values, where `no_verdict`
 * separates impossible input from a mere warning.
 */
#include "analysis/capture_checks.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/clock_recovery.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

namespace {

// Both the mark and the length must fit before the header's sample interval is judged.
bool has_kesta_header(const formats::KestaBinData& data) {
    return data.header && data.header->file_mark == "KX" &&
           data.header->header_length == formats::KESTA_BIN_HEADER_LENGTH;
}

std::string mhz(double hz) {
    return util::format_fixed(hz / 1e6, 1) + " MHz";
}

// The nominal clocks of the data rates the station tests (10, 5, 2.5 Gb/s).
constexpr double NOMINAL_CLOCKS[] = {200e6, 100e6, 50e6};
// Paired by index with NOMINAL_CLOCKS, so both arrays need the same order and length.
constexpr const char* NOMINAL_RATES[] = {"10 Gb/s", "5 Gb/s", "2.5 Gb/s"};

// Within this much of a nominal clock a record is taken for that rate's.
constexpr double SAME_CLOCK = 0.05;
// Beyond this much from the project's clock the reading is worth a word.
constexpr double FAR_CLOCK = 0.2;
constexpr double MIN_SAMPLES_PER_PERIOD = 10;

}  // namespace

WaveformCapture read_waveform_capture(const std::filesystem::path& path) {
    WaveformCapture capture;
    capture.data = formats::read_kesta_bin_file(path);
    capture.fs = DEFAULT_SAMPLE_RATE;
    const std::string name = path.string();
    if (has_kesta_header(capture.data)) {
        const double interval = capture.data.header->sample_interval;
        // The negated comparison also catches NaN, and the reciprocal is tested because it is the
        // sample rate.
        if (!(interval > 0) || util::is_no_value(interval) || util::is_no_value(1.0 / interval)) {
            capture.problem = InputProblem{"no_sample_interval", name,
                                           util::full_precision(interval) + " s", true};
            return capture;
        }
    }
    // A missing or non-positive rate leaves the default in place.
    if (capture.data.sample_rate && *capture.data.sample_rate > 0)
        capture.fs = *capture.data.sample_rate;
    const auto& s = capture.data.samples;
    const auto bad = std::find_if(s.begin(), s.end(), [](float v) { return !std::isfinite(v); });
    // Reports the first bad sample only, counted from 0.
    if (bad != s.end())
        capture.problem = InputProblem{"samples_not_finite", name,
                                       "sample " + std::to_string(bad - s.begin()) + ": " +
                                           util::full_precision(static_cast<double>(*bad)),
                                       true};
    return capture;
}

std::optional<double> raw_clock_frequency(std::span<const float> samples, double fs) {
    if (samples.size() < 2 || !(fs > 0)) return std::nullopt;
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    const double range = static_cast<double>(*hi) - static_cast<double>(*lo);
    if (!(range > 0)) return std::nullopt;
    // Two thresholds keep noise near the middle from counting as edges. For samples from -1 to 1
    // they are -0.2 and 0.2, and a value between them changes nothing.
    const double low = *lo + 0.4 * range, high = *lo + 0.6 * range;
    // A record that starts high must first drop below `low`, so its cut-off first pulse is not
    // taken for a rise.
    bool above = samples.front() > high;
    std::size_t rises = 0, first = 0, last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = samples[i];
        if (above && v < low) {
            above = false;
        } else if (!above && v > high) {
            above = true;
            if (rises++ == 0) first = i;
            last = i;
        }
    }
    if (rises < 2 || last == first) return std::nullopt;
    // N rises span N - 1 periods: 5 rises from sample 10 to 90 at 4 GS/s give 4 * 4e9 / 80 = 200
    // MHz.
    return static_cast<double>(rises - 1) * fs / static_cast<double>(last - first);
}

std::optional<InputProblem> clock_rate_problem(double raw_hz, double dut_freq,
                                               const std::string& path) {
    // With 200 MHz expected, 190 MHz passes. 100 MHz is the clock of 5 Gb/s and withholds the
    // verdict; 130 MHz fits no rate and only warns.
    if (std::fabs(raw_hz / dut_freq - 1) <= FAR_CLOCK) return std::nullopt;
    for (std::size_t k = 0; k < std::size(NOMINAL_CLOCKS); ++k) {
        const double nominal = NOMINAL_CLOCKS[k];
        // The expected clock's own rate cannot be the mismatch.
        if (std::fabs(dut_freq / nominal - 1) <= SAME_CLOCK) continue;
        if (std::fabs(raw_hz / nominal - 1) <= SAME_CLOCK)
            return InputProblem{
                "clock_rate_mismatch", path,
                mhz(raw_hz) + ", the clock of " + NOMINAL_RATES[k] + "; expected " + mhz(dut_freq),
                true};
    }
    return InputProblem{"clock_far", path, mhz(raw_hz) + "; expected " + mhz(dut_freq), false};
}

std::optional<InputProblem> clock_header_problem(std::size_t points, double fs, double dut_freq,
                                                 const std::string& path) {
    const double per_period = fs / dut_freq;
    // The subtraction is unsigned and would wrap for a record shorter than the settling part.
    const double after_settling =
        points > SETTLING_SAMPLES ? static_cast<double>(points - SETTLING_SAMPLES) : 0.0;
    const double periods = after_settling / per_period;
    const double needed = static_cast<double>(SKIPPED_EDGE_INTERVALS + 2);
    // Both limits must be met; at 200 MHz, 2 GS/s gives just the 10 samples per period required.
    if (per_period >= MIN_SAMPLES_PER_PERIOD && periods >= needed) return std::nullopt;
    return InputProblem{"capture_unfit", path,
                        std::to_string(points) + " points at " + util::full_precision(1.0 / fs) +
                            " s: " + util::format_fixed(per_period, 1) +
                            " samples per period and " + util::format_fixed(periods, 1) +
                            " periods of " + mhz(dut_freq) + " (at least " +
                            util::format_fixed(MIN_SAMPLES_PER_PERIOD, 0) + " and " +
                            util::format_fixed(needed, 0) + ")",
                        false};
}

}  // namespace kesta::analysis
