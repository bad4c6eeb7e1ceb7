/*
 * Computes sum, mean, extremes, range and sample deviation of a number list without any shared
 * state.
 */
#include "results/value_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kesta::results {

std::optional<ValueStatistics> value_statistics(std::span<const double> values) {
    if (values.empty()) return std::nullopt;
    ValueStatistics s;
    s.sum = std::accumulate(values.begin(), values.end(), 0.0);
    s.mean = s.sum / static_cast<double>(values.size());
    const auto [min, max] = std::minmax_element(values.begin(), values.end());
    s.min = *min;
    s.max = *max;
    s.range = s.max - s.min;
    // For 1, 2, 3 the squares add up to 2 and 2 / (3 - 1) gives 1; a single value would divide by
    // zero.
    if (values.size() > 1) {
        double sq = 0;
        for (double v : values)
            sq += (v - s.mean) * (v - s.mean);
        s.stddev = std::sqrt(sq / static_cast<double>(values.size() - 1));
    }
    return s;
}

}  // namespace kesta::results
