#include "analysis/dsp/line_fit.hpp"

#include <stdexcept>
#include <string>

namespace kesta::analysis::dsp {

LineFit fit_line_to_index(std::span<const double> t) {
    const std::size_t n = t.size();
    if (n < 2)
        throw std::invalid_argument("fit_line_to_index: need at least 2 points, got " +
                                    std::to_string(n));
    const double nd = static_cast<double>(n);
    const double x_mean = (nd - 1.0) / 2.0;
    double t_sum = 0;
    for (double v : t)
        t_sum += v;
    const double t_mean = t_sum / nd;
    // Centred sums: the same line as the raw normal equations, without their
    // cancellation on records of many edges. Sum (k - mean)^2 = n (n^2 - 1) / 12.
    double sxy = 0;
    for (std::size_t k = 0; k < n; ++k)
        sxy += (static_cast<double>(k) - x_mean) * (t[k] - t_mean);
    const double sxx = nd * (nd * nd - 1.0) / 12.0;
    LineFit fit;
    fit.slope = sxy / sxx;
    fit.intercept = t_mean - fit.slope * x_mean;
    return fit;
}

}  // namespace kesta::analysis::dsp
