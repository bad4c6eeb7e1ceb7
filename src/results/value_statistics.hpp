#pragma once

#include <optional>
#include <span>

namespace kesta::results {

// The statistics of trial values shown in the result list and the report;
// the deviation is the sample one (n - 1), 0 for a single value.
struct ValueStatistics {
    double mean = 0, stddev = 0, min = 0, max = 0, range = 0, sum = 0;
};

// Absent for no values.
std::optional<ValueStatistics> value_statistics(std::span<const double> values);

}  // namespace kesta::results
