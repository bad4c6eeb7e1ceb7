#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

inline constexpr double DEFAULT_SAMPLE_RATE = 20'000'000'000.0;  // Hz, when a file gives none
inline constexpr std::size_t SETTLING_SAMPLES = 2000;            // dropped after the filter
inline constexpr double CLOCK_BANDWIDTH = 4'000'000.0;           // Hz, band-pass width
inline constexpr double FREQ_DEVIATION_LIMIT_PPM = 50.0;
inline constexpr std::size_t SKIPPED_EDGE_INTERVALS = 50;

// Nominal clock 200 MHz x rate scale (200 MHz for an unknown type).
double dut_freq_for(int eth_type);
// RMS period jitter limit in seconds: 5.5 ps, 7.2 ps (types 2, 4), 10 ps (3, 5).
double jitter_limit_for(int eth_type);
// |ppm| > 50 fails; exactly 50 passes.
bool frequency_deviation_fails(double freq_deviation_ppm);

struct ClockRecoveryParams {
    double fs = DEFAULT_SAMPLE_RATE;
    int eth_type = 1;
    std::string jitter_mode = "master";
    std::string jitter_type = "period";
    std::string jitter_filter = "True";  // any other text disables the band-pass
};

// Band-pass (when enabled) and the settling trim; the whole filtered record.
std::vector<double> _jitter_pre_process(std::span<const float> tx_data,
                                        const std::string& jitter_filter, double dut_freq,
                                        double fs);

// Mode 0 median, 1 midpoint of extremes, 2 mean. Throws on an empty record.
double auto_cdr_threshold(std::span<const double> tx, int mode);

// Merges crossings closer than UI * thre after a group's first crossing into
// their mean time.
std::vector<double> cut_non_monotonic_zerocrossing(std::span<const double> zerocrossing, double UI,
                                                   double thre);

// Selected edges of a record and the clock fitted through them.
struct EdgeTiming {
    std::vector<double> edges;            // selected crossing times, s
    double slope = 0;                     // fitted clock period, s
    double intercept = 0;                 // s
    std::vector<double> recovered_clock;  // slope * k + intercept
};

// Picks edges from merged crossing times (s): edge_mode 1 rising, 0 falling,
// 2 both; `first_rising` tells the direction of the first crossing. Fits the
// clock through them; throws std::runtime_error with fewer than 2 edges.
EdgeTiming select_edges_and_fit(std::span<const double> merged, bool first_rising, int edge_mode);

// Crossings, merge, edge selection and fit over a pre-processed record.
EdgeTiming cal_TIE(std::span<const double> tx, double fs, double cdr_threshold, double signel_freq,
                   int edge_mode);

struct JitterSeries {
    std::vector<double> recover_clk;        // s, times of the measured values
    std::vector<double> jitter_meas_trend;  // s
    double act_UI = 0;                      // fitted clock period, s
};

// Period jitter after the first 50 edge intervals (empty with 51 edges or
// fewer); any other jitter_type gives the whole TIE series.
JitterSeries jitter_series_from_edges(const EdgeTiming& timing, const std::string& jitter_type);

struct ClockVerdicts {
    int jitter_test_fail = 0;
    double jitter_RMS = 0;  // s; NaN without a jitter series
    int freq_test_fail = 0;
    double act_freq = 0;        // Hz
    double freq_deviation = 0;  // ppm
};

ClockVerdicts _jitter_pos_process(const JitterSeries& series, int eth_type, double dut_freq);

struct ClockRecoveryRun {
    double fs = 0;
    double dut_freq = 0;
    std::size_t edge_count = 0;
    JitterSeries series;
    ClockVerdicts verdicts;
    // What the capture's content says (capture_checks); with no_verdict the
    // clock was not recovered and series and verdicts are empty.
    std::optional<InputProblem> problem;
    // False when no clock came out of the record (also for a header that does
    // not fit, whose problem then says why).
    bool recovered = false;
};

// The whole chain on samples (V): pre-processing is streamed twice over the
// record instead of kept, so memory stays near the input size. Throws
// std::runtime_error for a record without crossings or fewer than 2 edges.
ClockRecoveryRun recover_clock(std::span<const float> samples, const ClockRecoveryParams& params);

// Reads the file (its sample rate replaces params.fs when it has one), checks
// its content and its fit to the nominal clock, and runs recover_clock unless
// the capture cannot be judged. Throws on any failure, after logging it.
ClockRecoveryRun _cal_jitter_from_bin(const std::filesystem::path& file_path,
                                      const ClockRecoveryParams& params);

}  // namespace kesta::analysis
