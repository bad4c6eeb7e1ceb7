#pragma once

#include <cstddef>
#include <vector>

namespace kesta::bench {

// A TM 2 style differential record: a 200 MHz clock (plus `ppm`) at 20 GS/s
// with ~1 ps RMS random edge jitter and a little noise, in volts.
std::vector<double> synthetic_clock_capture(std::size_t samples, double ppm = 12.0,
                                            unsigned seed = 1);

}  // namespace kesta::bench
