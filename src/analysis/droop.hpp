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

struct Amplitude {
    double volts = 0;
    // The reading as the file holds it when it is the instrument's "no
    // value" (9.9E+37, nan, inf); volts is then meaningless.
    std::optional<std::string> no_value;
};

// The amplitude of a value file: the first field of the first CSV row whose
// first field is a number or a no-value reading; 0 V when none is. Absent
// when the file cannot be read.
std::optional<Amplitude> read_amplitude_file(const std::filesystem::path& path);

// Holds the readings of a droop result against the pulse its pattern sends
// (positive for the TM_6_POSITIVE patterns). Readings of opposite signs do
// not lie on one pulse, so the droop is not judged; a pulse of the other
// polarity keeps its droop, with a reason to check the set-up.
void check_pulse_polarity(AlgorithmResult& result, bool positive_pulse);

}  // namespace kesta::analysis
