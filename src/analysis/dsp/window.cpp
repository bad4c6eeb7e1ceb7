/*
 * Evaluates the window's cosine sum point by point over one full period.
 */
#include "analysis/dsp/window.hpp"

#include <cmath>
#include <numbers>

namespace kesta::analysis::dsp {

std::vector<double> periodic_window(WindowType type, std::size_t n) {
    // For one point the Hann formula would give 0, hence zero window energy for a caller to divide
    // by; n = 0 gives an empty vector.
    if (n <= 1) return std::vector<double>(n, 1.0);
    std::vector<double> w(n);
    const double step = 2 * std::numbers::pi / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double a = step * static_cast<double>(k);
        w[k] = type == WindowType::Hann ? 0.5 - 0.5 * std::cos(a)
                                        : 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
    }
    return w;
}

}  // namespace kesta::analysis::dsp
