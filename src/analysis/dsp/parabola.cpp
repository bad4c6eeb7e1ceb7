/*
 * Refines a sampled peak between its neighbours in closed form, returning the middle sample
 * whenever no usable vertex exists.
 */
#include "analysis/dsp/parabola.hpp"

#include <cmath>

namespace kesta::analysis::dsp {

Peak parabola_vertex(double x1, double h, double y0, double y1, double y2) {
    const Peak self{x1, y1};
    if (!std::isfinite(y0) || !std::isfinite(y1) || !std::isfinite(y2)) return self;
    const double d = y0 - 2 * y1 + y2;
    if (d == 0) return self;
    // With x1 = 10, h = 1 and levels 0, 2, 1, d is -3 and the vertex is about (10.17, 2.04).
    const Peak v{x1 + h * (y0 - y2) / (2 * d), y1 - (y0 - y2) * (y0 - y2) / (8 * d)};
    if (!std::isfinite(v.x) || !std::isfinite(v.y)) return self;
    return v;
}

}  // namespace kesta::analysis::dsp
