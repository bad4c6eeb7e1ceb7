#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kesta::analysis::dsp {

struct Histogram {
    std::vector<double> edges;          // bins + 1 equally spaced edges
    std::vector<std::uint64_t> counts;  // one per bin
};

// `bins` equal bins from the smallest to the largest value, the last bin
// closed on the right. When all values are equal the range is that value
// -0.5 .. +0.5. Non-finite values are not counted. Needs bins >= 1 and at
// least one finite value; throws std::invalid_argument otherwise.
Histogram histogram(std::span<const double> values, int bins);

}  // namespace kesta::analysis::dsp
