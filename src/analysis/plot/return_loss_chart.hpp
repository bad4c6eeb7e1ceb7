#pragma once

#include <filesystem>
#include <span>

#include "analysis/plot/chart.hpp"

namespace kesta::analysis::plot {

struct ReturnLossChartInput {
    int eth_type = 1;
    double rate_scale = 1.0;  // x axis runs to 500 MHz x this
    std::span<const double> freq_hz, s11_db, limit_db;
};

// S11 and its limit against frequency in MHz; 12 x 6 inches at 300 dpi.
Chart make_return_loss_chart(const ReturnLossChartInput& input);
void draw_return_loss_chart(const ReturnLossChartInput& input,
                            const std::filesystem::path& png_path);

}  // namespace kesta::analysis::plot
