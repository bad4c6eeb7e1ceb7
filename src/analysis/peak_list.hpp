#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/peak_check.hpp"

namespace kesta::analysis {

// The lines the disturber check weighs, found in a spectrum the station
// captured: the strongest point within each tone's window (the exact tone
// frequencies, +-1 MHz or half their distance when closer), the strongest
// in the disturber window 44..46 MHz and the strongest anywhere else, each
// only when it lies within 50 dB of the strongest (so noise is no line).
// `sum_bins`: a line's level is the power of its window's main lobe (an FFT
// spectrum, whose bins split a line), not of its highest point (an
// analyzer's trace, whose detector keeps the peak).
std::vector<FreqLevel> find_check_peaks(std::span<const double> freq_hz,
                                        std::span<const double> level_dbm, int dual_tone,
                                        double rate_scale, bool sum_bins);

// The peak file forms the check reads: the oscilloscope's
// "1,41.406250MHz,-7.000dBm 2,..." and the analyzer's "41406250,-7.0,...".
std::string scope_peak_text(const std::vector<FreqLevel>& peaks);
std::string analyzer_peak_text(const std::vector<FreqLevel>& peaks);

// Writes the peak file `peak_file` from a capture of this run: the
// differential waveform (KESTA bin) for the oscilloscope, the trace CSV for
// the analyzer. The reason, when the capture cannot be used.
std::optional<std::string> write_peak_file(const std::filesystem::path& capture,
                                           const std::filesystem::path& peak_file, int dual_tone,
                                           double rate_scale, bool is_rsa);

}  // namespace kesta::analysis
