#pragma once

#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kesta-sim/dut_model.hpp"

namespace kesta::sim {

// What the simulated instruments compute from the device's signals: pure
// functions, so the unit tests check them against the station's analysis
// without a server in between.

// The oscilloscope's :MEASure:VTIMe?: the level of `source` `time` seconds
// after the first trigger crossing (of `level`, in the slope's direction) of
// `trigger` at or after `first_index`, averaged over a few samples as the
// measurement smooths. Absent when no crossing is found or the point lies
// outside the record.
std::optional<double> measure_vtime(std::span<const float> source, std::span<const float> trigger,
                                    double fs, double level, bool rising, double time,
                                    std::size_t first_index = 0);

struct TraceSettings {
    double center_hz = 200e6;
    double span_hz = 400e6;
    int points = 10001;
    double rbw_hz = 100e3;
    int averages = 1;  // sweeps averaged into the trace
};

// A swept trace of the lines with a normal detector (each point shows the
// highest response in its bucket) over the analyzer's noise floor, whose
// flicker the averages smooth.
struct Trace {
    std::vector<double> freq_hz, level_dbm;
};
Trace analyzer_trace(const std::vector<SpectralLine>& lines, const TraceSettings& settings,
                     std::mt19937_64& rng);

}  // namespace kesta::sim
