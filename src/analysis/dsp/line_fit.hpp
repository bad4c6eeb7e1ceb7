#pragma once

#include <span>

namespace kesta::analysis::dsp {

struct LineFit {
    double slope = 0;
    double intercept = 0;
};

// Least-squares line t = slope * k + intercept through the points (k, t[k]),
// k = 0 .. N-1. Needs N >= 2; throws std::invalid_argument otherwise.
LineFit fit_line_to_index(std::span<const double> t);

}  // namespace kesta::analysis::dsp
