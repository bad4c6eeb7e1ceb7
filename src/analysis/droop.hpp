#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

inline constexpr double DROOP_LIMIT_PERCENT = 10.0;  // inclusive

// Droop (A10 - A90) / A10 in percent of a TM 6 pulse from the amplitude
// files the oscilloscope answered. `diff` is "A10 file;A90 file;screen image"
// or one value file for both amplitudes. Never throws.
AlgorithmResult process_maximum_output_droop(const std::optional<std::string>& diff, char pair,
                                             const AnalysisContext& ctx);

// The amplitude of a value file: the first field of the first CSV row whose
// first field is a number; 0.0 when none is. Absent when it cannot be read.
std::optional<double> read_amplitude_file(const std::filesystem::path& path);

}  // namespace kesta::analysis
