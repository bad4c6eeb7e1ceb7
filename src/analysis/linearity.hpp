#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

// Two-tone linearity (or, with `nonlinear`, non-linearity under the 45 MHz
// disturber) of dual tone 1..5, from the oscilloscope waveform or the
// analyzer trace CSV as ctx.linearity_method says. Never throws: a missing
// file gives "N/A", any fault "ERROR".
AlgorithmResult process_two_tone(const std::optional<std::filesystem::path>& diff, char pair,
                                 int dual_tone, bool nonlinear, const AnalysisContext& ctx);

struct SpectrumPoints {
    std::vector<double> freq_hz, level_dbm;
};

// Welch spectrum (131072 / S points, Hann) as the power per bin into 100 ohms
// in dBm, bins from 0 to 400 MHz x S. Throws std::invalid_argument for an
// empty record or an empty range.
SpectrumPoints sfdr_process(std::span<const float> volts, double fs, double rate_scale);

// The Welch segment of the oscilloscope spectrum: 131072 samples at 10 Gb/s,
// longer at the lower rates.
std::size_t two_tone_segment_length(double rate_scale);

// Tones A and B of a dual tone in MHz, scaled by S (1..4, else the row of 5).
std::pair<double, double> dual_tone_frequencies_mhz(int dual_tone, double rate_scale);

// The SFDR limit R in dB relative to the weaker tone (negative).
double cal_eth_SFDR_thre(int dual_tone, double rate_scale);

// Intermodulation frequencies of the scaled tones up to `order`, in Hz,
// ascending, from 1 MHz to fc_hz; without 44.7..45.3 MHz when `nonlinear`.
std::vector<double> cal_intermodulation_freq(int dual_tone, double rate_scale, int order,
                                             double fc_hz, bool nonlinear);

struct SpectrumPeak {
    double freq_hz = 0, level_dbm = 0;
};

struct SfdrAnalysis {
    bool test_fail = false;
    double max_deviation = 0;  // T_lo - spur, dB
    double limit_dbm = 0;      // T_lo + R
    bool tones_found = false;
    SpectrumPeak t_hi, t_lo, spur;
    std::vector<SpectrumPeak> candidates;
};

// Finds tones and spurs in a spectrum and judges them. Levels that are not
// finite must already be replaced. Throws std::runtime_error when the
// spectrum has fewer than three points, no spur is found, or the
// intermodulation list is empty.
SfdrAnalysis sfdr_analyse(bool is_rsa, bool nonlinear, std::span<const double> freq_hz,
                          std::span<const double> level_dbm, int dual_tone, double rate_scale);

}  // namespace kesta::analysis
