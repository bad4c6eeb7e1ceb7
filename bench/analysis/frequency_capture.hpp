#pragma once

#include <cstddef>
#include <vector>

namespace kesta::bench {

// A TM 5 style record at 20 GS/s: band-limited noise of about 4 dBm into
// 100 ohms, in volts.
std::vector<double> synthetic_psd_capture(std::size_t samples, unsigned seed = 1);

// A TM 4 style record at 20 GS/s: dual tone 1 near -8 dBm with third-order
// products about 55 dB down and a little noise, in volts.
std::vector<double> synthetic_two_tone_capture(std::size_t samples, unsigned seed = 1);

}  // namespace kesta::bench
