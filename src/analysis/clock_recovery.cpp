/*
 * Turns a sampled clock waveform into a fitted period, a frequency deviation and an RMS jitter
 * figure. Samples pass an optional band-pass and a settling trim, threshold crossings become
 * times, close crossings are merged, and a line through the selected edges gives the period as its
 * slope. recover_clock replays the samples through a fresh filter for each pass instead of storing
 * the output, while cal_TIE applies the same merge and fit to a record already in memory.
 * _cal_jitter_from_bin puts file reading and content checks in front and decides whether a failure
 * becomes a reported problem or an exception.
 */
#include "analysis/clock_recovery.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "analysis/capture_checks.hpp"
#include "analysis/dsp/butterworth.hpp"
#include "analysis/dsp/crossings.hpp"
#include "analysis/dsp/line_fit.hpp"
#include "analysis/eth_type.hpp"
#include "formats/kesta_bin.hpp"
#include "util/logger.hpp"

namespace kesta::analysis {

double dut_freq_for(int eth_type) {
    return 200'000'000.0 * rate_scale_for(eth_type);
}

// A type not listed gets 5.5 ps, the tightest of the three limits.
double jitter_limit_for(int eth_type) {
    switch (eth_type) {
        case 2:
        case 4:
            return 7.2e-12;
        case 3:
        case 5:
            return 1e-11;
        default:
            return 5.5e-12;
    }
}

// Written as a negated <= so that a NaN deviation fails; a plain > comparison would let it pass.
bool frequency_deviation_fails(double freq_deviation_ppm) {
    return !(std::abs(freq_deviation_ppm) <= FREQ_DEVIATION_LIMIT_PPM);
}

namespace {

// The match is exact and case-sensitive: "true" or "1" turns the filter off.
bool filter_enabled(const std::string& jitter_filter) {
    return jitter_filter == "True";
}

// At a nominal 200 MHz the pass band runs from 198 to 202 MHz, so fs must exceed 404 MHz for the
// upper edge to stay below half the sample rate.
dsp::TransferFunction2 clock_band_pass(double dut_freq, double fs) {
    return dsp::butter_bandpass_order1(dut_freq - CLOCK_BANDWIDTH / 2,
                                       dut_freq + CLOCK_BANDWIDTH / 2, fs);
}

// Calls fn(index, value) for every pre-processed sample, index counted after
// the settling trim, stopping early when fn answers false.
template <typename Fn>
void for_each_pre_processed(std::span<const float> tx, bool filter_on, double dut_freq, double fs,
                            Fn&& fn) {
    // The filter has to see the first 2000 samples as well, since they bring its state from zero
    // to steady swing; only their outputs are withheld. Both branches report input sample 2000 as
    // index 0, so indices and times mean the same with and without the filter.
    if (filter_on) {
        dsp::Iir2Filter filter(clock_band_pass(dut_freq, fs));
        for (std::size_t i = 0; i < tx.size(); ++i) {
            const double y = filter.step(static_cast<double>(tx[i]));
            if (i >= SETTLING_SAMPLES && !fn(i - SETTLING_SAMPLES, y)) return;
        }
    } else {
        for (std::size_t i = SETTLING_SAMPLES; i < tx.size(); ++i)
            if (!fn(i - SETTLING_SAMPLES, static_cast<double>(tx[i]))) return;
    }
}

// Merge, direction of the first crossing and the fit; shared by the streamed
// chain and cal_TIE. `value_after(i)` is the threshold-relative sample i.
EdgeTiming edges_from_crossings(std::vector<double> crossing_times, double fs, double signal_freq,
                                int edge_mode,
                                const std::function<std::optional<double>(std::size_t)>& value_at) {
    // Every group of crossings yields one merged time, so this check also guarantees that
    // merged.front() exists.
    if (crossing_times.empty()) throw std::runtime_error("no threshold crossings in the record");
    const double UI = 1.0 / signal_freq;
    // The window is 0.3 of half a clock period. At 200 MHz that is 0.3 x 2.5 ns = 0.75 ns:
    // repeated crossings on one noisy edge fall together, while the opposite edge, about 2.5 ns
    // later, stays separate.
    const auto merged = cut_non_monotonic_zerocrossing(crossing_times, UI / 2, 0.3);
    // Converts the time back to a sample position. A crossing at position 7.4 lies between samples
    // 7 and 8, so sample 8 is looked up; above the threshold there means the edge was rising.
    const double first_index = std::floor(merged.front() * fs);
    const auto after = value_at(static_cast<std::size_t>(first_index) + 1);
    if (!after) throw std::runtime_error("the first crossing lies at the end of the record");
    return select_edges_and_fit(merged, *after > 0, edge_mode);
}

}  // namespace

std::vector<double> _jitter_pre_process(std::span<const float> tx_data,
                                        const std::string& jitter_filter, double dut_freq,
                                        double fs) {
    std::vector<double> out;
    // The sizes are unsigned, so a record shorter than the trim would wrap to a huge reservation
    // without this test.
    out.reserve(tx_data.size() > SETTLING_SAMPLES ? tx_data.size() - SETTLING_SAMPLES : 0);
    for_each_pre_processed(tx_data, filter_enabled(jitter_filter), dut_freq, fs,
                           [&](std::size_t, double y) {
                               out.push_back(y);
                               return true;
                           });
    return out;
}

double auto_cdr_threshold(std::span<const double> tx, int mode) {
    if (tx.empty()) throw std::runtime_error("auto_cdr_threshold: empty record");
    if (mode == 0) {
        std::vector<double> sorted(tx.begin(), tx.end());
        // For an even count the median needs both middle values. nth_element puts the upper one at
        // mid and nothing larger before it, so the lower one is the maximum of the front part: {4,
        // 1, 3, 2} gives 3 and 2, hence 2.5.
        const std::size_t mid = sorted.size() / 2;
        std::nth_element(sorted.begin(), sorted.begin() + mid, sorted.end());
        if (sorted.size() % 2) return sorted[mid];
        const double upper = sorted[mid];
        const double lower = *std::max_element(sorted.begin(), sorted.begin() + mid);
        return (lower + upper) / 2;
    }
    if (mode == 2)
        return std::accumulate(tx.begin(), tx.end(), 0.0) / static_cast<double>(tx.size());
    // Any mode other than 0 and 2 ends here.
    const auto [lo, hi] = std::minmax_element(tx.begin(), tx.end());
    return (*hi + *lo) / 2;
}

// Expects ascending times. The window is measured from the first crossing of a group, not from the
// previous one, so a long run of close crossings cannot chain into one group. With a window of
// 0.75 ns, crossings at 0, 0.5 and 1.0 ns give 0.25 ns and 1.0 ns.
std::vector<double> cut_non_monotonic_zerocrossing(std::span<const double> zc, double UI,
                                                   double thre) {
    const double window = UI * thre;
    std::vector<double> out;
    out.reserve(zc.size());
    std::size_t i = 0;
    while (i < zc.size()) {
        std::size_t j = i + 1;
        double sum = zc[i];
        while (j < zc.size() && zc[j] - zc[i] < window)
            sum += zc[j++];
        out.push_back(j - i == 1 ? zc[i] : sum / static_cast<double>(j - i));
        i = j;
    }
    return out;
}

EdgeTiming select_edges_and_fit(std::span<const double> merged, bool first_rising, int edge_mode) {
    EdgeTiming timing;
    // Using both directions, the first crossing is dropped, and the last one too when the count is
    // even, which leaves an even number of edges: 5 crossings give 4, and so do 6.
    if (edge_mode == 2) {
        std::size_t begin = 0, end = merged.size();
        if (merged.size() % 2) {
            begin = 1;
        } else if (!merged.empty()) {
            begin = 1;
            end = merged.size() - 1;
        }
        timing.edges.assign(merged.begin() + static_cast<std::ptrdiff_t>(std::min(begin, end)),
                            merged.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
        // Relies on merged crossings alternating in direction, so every second one has the wanted
        // direction. If the first is falling and rising edges are wanted, the picks are indices 1,
        // 3, 5 and so on.
        const bool want_rising = edge_mode == 1;
        const std::size_t start = first_rising == want_rising ? 0 : 1;
        timing.edges.reserve(merged.size() / 2 + 1);
        for (std::size_t k = start; k < merged.size(); k += 2)
            timing.edges.push_back(merged[k]);
    }
    // One point does not define a line, so a period needs at least two edges.
    if (timing.edges.size() < 2)
        throw std::runtime_error("too few clock edges for a frequency: " +
                                 std::to_string(timing.edges.size()));
    // Edge time is fitted against edge number: edges at 0, 5 and 10 ns give a slope of 5 ns, the
    // period, and an intercept of 0.
    const auto fit = dsp::fit_line_to_index(timing.edges);
    timing.slope = fit.slope;
    timing.intercept = fit.intercept;
    timing.recovered_clock.resize(timing.edges.size());
    for (std::size_t k = 0; k < timing.edges.size(); ++k)
        timing.recovered_clock[k] = fit.slope * static_cast<double>(k) + fit.intercept;
    return timing;
}

// Crossing positions arrive in samples and are divided by fs to become seconds. The lookup returns
// values relative to the threshold, because edges_from_crossings reads the direction from their
// sign.
EdgeTiming cal_TIE(std::span<const double> tx, double fs, double cdr_threshold, double signel_freq,
                   int edge_mode) {
    auto positions = dsp::threshold_crossings(tx, cdr_threshold);
    for (double& p : positions)
        p /= fs;
    return edges_from_crossings(std::move(positions), fs, signel_freq, edge_mode,
                                [&](std::size_t i) -> std::optional<double> {
                                    if (i >= tx.size()) return std::nullopt;
                                    return tx[i] - cdr_threshold;
                                });
}

JitterSeries jitter_series_from_edges(const EdgeTiming& timing, const std::string& jitter_type) {
    JitterSeries series;
    series.act_UI = timing.slope;
    const auto& t = timing.edges;
    const auto& c = timing.recovered_clock;
    // The TIE series is each edge's distance from the fitted clock, one value per edge with none
    // skipped.
    if (jitter_type != "period") {
        series.recover_clk = c;
        series.jitter_meas_trend.resize(t.size());
        for (std::size_t k = 0; k < t.size(); ++k)
            series.jitter_meas_trend[k] = t[k] - c[k];
        return series;
    }
    // Must come before the count below: with 51 edges the count would be 0 and the mean a division
    // by zero, with fewer the unsigned subtraction would wrap. 52 edges leave exactly one
    // interval.
    if (t.size() < SKIPPED_EDGE_INTERVALS + 2) return series;
    const std::size_t first = SKIPPED_EDGE_INTERVALS;
    const std::size_t count = t.size() - 1 - first;
    double sum = 0;
    // Each interval is compared with the mean of the kept intervals, not with the fitted slope.
    // Intervals of 5.00 and 5.02 ns have a mean of 5.01 ns and give -10 and +10 ps.
    for (std::size_t m = first; m + 1 < t.size(); ++m)
        sum += t[m + 1] - t[m];
    const double mean = sum / static_cast<double>(count);
    series.jitter_meas_trend.reserve(count);
    series.recover_clk.reserve(count);
    for (std::size_t m = first; m + 1 < t.size(); ++m) {
        series.jitter_meas_trend.push_back((t[m + 1] - t[m]) - mean);
        // The value is placed at the fitted time of the edge that closes the interval, which keeps
        // both vectors the same length.
        series.recover_clk.push_back(c[m + 1]);
    }
    return series;
}

// The frequency is the reciprocal of the fitted period, so it rests on all selected edges,
// including those the jitter series skips. For a nominal 200 MHz, 200.008 MHz is +40 ppm and
// passes.
ClockVerdicts _jitter_pos_process(const JitterSeries& series, int eth_type, double dut_freq) {
    ClockVerdicts v;
    v.act_freq = 1.0 / series.act_UI;
    v.freq_deviation = (v.act_freq - dut_freq) / dut_freq * 1'000'000.0;
    v.freq_test_fail = frequency_deviation_fails(v.freq_deviation) ? 1 : 0;
    const auto& p = series.jitter_meas_trend;
    if (p.empty()) {
        v.jitter_RMS = std::numeric_limits<double>::quiet_NaN();
    } else {
        const double n = static_cast<double>(p.size());
        // The spread is taken about the mean and divided by n, not n - 1: -3 and +3 ps give 3 ps.
        const double mean = std::accumulate(p.begin(), p.end(), 0.0) / n;
        double ss = 0;
        for (double x : p)
            ss += (x - mean) * (x - mean);
        v.jitter_RMS = std::sqrt(ss / n);
    }
    v.jitter_test_fail = v.jitter_RMS > jitter_limit_for(eth_type) ? 1 : 0;
    return v;
}

// Each pass must use the same filter setting, clock and fs, since the threshold from the first
// pass and the indices from the second only fit an identical replay. Only the crossing times are
// kept between passes.
ClockRecoveryRun recover_clock(std::span<const float> samples, const ClockRecoveryParams& params) {
    ClockRecoveryRun run;
    run.fs = params.fs;
    run.dut_freq = dut_freq_for(params.eth_type);
    const bool filter_on = filter_enabled(params.jitter_filter);
    const double fs = run.fs;
    const double dut = run.dut_freq;

    // Pass 1: extremes for the threshold; a NaN would make every step a crossing.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    std::size_t count = 0;
    bool finite = true;
    for_each_pre_processed(samples, filter_on, dut, fs, [&](std::size_t, double y) {
        // The assignment yields false, which also stops the pass at the first bad sample.
        if (!std::isfinite(y)) return finite = false;
        lo = std::min(lo, y);
        hi = std::max(hi, y);
        ++count;
        return true;
    });
    if (!finite) throw std::runtime_error("the record holds samples that are not finite numbers");
    // Without any sample lo and hi are still opposite infinities, and their sum below would be
    // NaN.
    if (count == 0)
        throw std::runtime_error("record too short: " + std::to_string(samples.size()) +
                                 " samples, more than " + std::to_string(SETTLING_SAMPLES) +
                                 " needed");
    const double threshold = (hi + lo) / 2;

    // Pass 2: the same samples again, crossing search on the fly.
    dsp::CrossingFinder finder;
    for_each_pre_processed(samples, filter_on, dut, fs, [&](std::size_t, double y) {
        finder.push(y - threshold);
        return true;
    });
    auto times = finder.take_positions();
    for (double& t : times)
        t /= fs;

    // Filter output is not stored, so a single value is fetched by running the filter again from
    // the start. The pass stops at the wanted sample, which follows the first merged crossing.
    const auto value_at = [&](std::size_t wanted) -> std::optional<double> {
        std::optional<double> found;
        for_each_pre_processed(samples, filter_on, dut, fs, [&](std::size_t i, double y) {
            if (i < wanted) return true;
            found = y - threshold;
            return false;
        });
        return found;
    };
    const EdgeTiming timing = edges_from_crossings(std::move(times), fs, dut, 1, value_at);
    run.edge_count = timing.edges.size();
    run.series = jitter_series_from_edges(timing, params.jitter_type);
    run.verdicts = _jitter_pos_process(run.series, params.eth_type, dut);
    return run;
}

ClockRecoveryRun _cal_jitter_from_bin(const std::filesystem::path& file_path,
                                      const ClockRecoveryParams& params) {
    try {
        const std::string name = file_path.string();
        const WaveformCapture capture = read_waveform_capture(file_path);
        ClockRecoveryParams p = params;
        // recover_clock takes its rate from the parameters, so the capture's rate has to replace
        // the caller's before the checks and the recovery.
        p.fs = capture.fs;
        ClockRecoveryRun run;
        run.fs = p.fs;
        run.dut_freq = dut_freq_for(p.eth_type);
        // What the record says when no clock comes out of it.
        const auto without_clock = [&](InputProblem problem) {
            // The returned run keeps fs and the nominal clock, and recovered stays false.
            util::warning("时钟波形无法恢复:", problem.kind, problem.detail, name);
            run.problem = std::move(problem);
            return run;
        };
        if (capture.problem) return without_clock(*capture.problem);
        if (capture.data.sample_rate && *capture.data.sample_rate > 0)
            util::info("使用文件头采样率:", p.fs, "Hz", name);
        else
            util::info("文件未给出采样率，使用默认采样率:", p.fs, "Hz", name);

        // The rate is judged on unfiltered samples, because the narrow band-pass would suppress a
        // clock far from nominal.
        std::optional<InputProblem> rate;
        if (const auto raw = raw_clock_frequency(capture.data.samples, p.fs))
            rate = clock_rate_problem(*raw, run.dut_freq, name);
        if (rate && rate->no_verdict) return without_clock(*rate);
        auto header = clock_header_problem(capture.data.samples.size(), p.fs, run.dut_freq, name);
        try {
            run = recover_clock(capture.data.samples, p);
        } catch (const std::exception& e) {
            // A failed recovery is explained by an unsuitable header if there is one; otherwise
            // the exception goes on to the caller.
            if (!header) throw;
            util::error("时钟恢复失败:", e.what());
            return without_clock(*header);
        }
        run.recovered = true;
        // When both problems exist, the header's is reported and the rate's is dropped.
        run.problem = header ? header : rate;
        return run;
    } catch (const std::exception& e) {
        util::error("时钟恢复失败:", file_path.string(), e.what());
        throw;
    }
}

}  // namespace kesta::analysis
