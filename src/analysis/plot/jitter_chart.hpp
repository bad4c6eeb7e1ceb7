#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace kesta::analysis::plot {

struct JitterChartInput {
    int eth_type = 1;
    std::string jitter_mode;              // "master" or "slave"
    std::span<const double> times_s;      // recovered clock times, seconds
    std::span<const double> jitter_s;     // jitter series, seconds, same length
    std::span<const double> bin_edges_s;  // histogram edges, seconds, counts + 1 of them
    std::span<const double> counts;       // hits per bin
};

// The two-panel jitter image: trend over time above, histogram below,
// 12 x 6 inches. Throws std::runtime_error on bad input or a drawing failure.
void draw_jitter_chart(const JitterChartInput& input, const std::filesystem::path& png_path);

}  // namespace kesta::analysis::plot
