/*
 * Counts values into equal bins in two passes: the first finds the finite range, the second
 * assigns each finite value to a bin.
 */
#include "analysis/dsp/histogram.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kesta::analysis::dsp {

Histogram histogram(std::span<const double> values, int bins) {
    if (bins < 1) throw std::invalid_argument("histogram: bins must be at least 1");
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Without a finite value lo stays at +infinity and hi at -infinity.
    if (lo > hi) throw std::invalid_argument("histogram: no finite values");
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    Histogram h;
    h.edges.resize(static_cast<std::size_t>(bins) + 1);
    const double step = (hi - lo) / bins;
    for (int i = 0; i <= bins; ++i)
        h.edges[i] = lo + i * step;
    // Rounding in lo + bins * step could miss the maximum, so the last edge is set exactly.
    h.edges[bins] = hi;
    h.counts.assign(static_cast<std::size_t>(bins), 0);
    const double norm = bins / (hi - lo);
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        // From 0 to 10 in 5 bins norm is 0.5: 7 scales to 3.5 and lands in bin 3, while 10 scales
        // to 5 and is pulled back to bin 4.
        auto i = static_cast<long>((v - lo) * norm);
        if (i >= bins) i = bins - 1;
        if (i < 0) i = 0;
        // The scaled index can land one bin off near an edge; the edges decide.
        if (i > 0 && v < h.edges[i])
            --i;
        else if (i < bins - 1 && v >= h.edges[i + 1])
            ++i;
        ++h.counts[static_cast<std::size_t>(i)];
    }
    return h;
}

}  // namespace kesta::analysis::dsp
