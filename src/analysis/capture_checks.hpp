#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "analysis/algorithm_result.hpp"
#include "formats/kesta_bin.hpp"

// What a capture's content says about whether it can be measured at all and
// whether it fits the project: checks on what was read, never on file names.
namespace kesta::analysis {

// A waveform capture read for a measurement.
struct WaveformCapture {
    formats::KestaBinData data;
    double fs = 0;  // Hz: the header's, else DEFAULT_SAMPLE_RATE
    // A sample that is not a number, or a KESTA header whose sample interval
    // is none the oscilloscope measured (0, negative, not finite, 9.9E+37):
    // nothing of the capture can be judged (no_verdict).
    std::optional<InputProblem> problem;
};

// Reads the file; throws formats::KestaBinError when it cannot be read.
WaveformCapture read_waveform_capture(const std::filesystem::path& path);

// The clock a record shows before any filtering: rising transitions through
// the middle 20 % of its range, over the time between the first and the last.
// Absent with fewer than two transitions.
std::optional<double> raw_clock_frequency(std::span<const float> samples, double fs);

// A clock record measured against the project's nominal clock `dut_freq`:
// near another data rate's clock, the file belongs to another project
// (no_verdict); far from every nominal clock, the verdict stands with the
// reading for the operator to check. Absent within 20 % of nominal.
std::optional<InputProblem> clock_rate_problem(double raw_hz, double dut_freq,
                                               const std::string& path);

// A header too coarse or too short for the clock tests at this project's
// rate: fewer than 10 samples per clock period, or fewer clock periods after
// the filter's settling than period jitter needs. The verdict stands.
std::optional<InputProblem> clock_header_problem(std::size_t points, double fs, double dut_freq,
                                                 const std::string& path);

}  // namespace kesta::analysis
