#pragma once

#include <cstddef>
#include <vector>

namespace kesta::analysis::dsp {

enum class WindowType { Hann, Blackman };

// Periodic (DFT-even) window of n points: the symmetric window of n + 1 points
// without its last point. Hann: 0.5 - 0.5 cos(2 pi k / n); Blackman:
// 0.42 - 0.5 cos(2 pi k / n) + 0.08 cos(4 pi k / n). One point gives {1}.
std::vector<double> periodic_window(WindowType type, std::size_t n);

}  // namespace kesta::analysis::dsp
