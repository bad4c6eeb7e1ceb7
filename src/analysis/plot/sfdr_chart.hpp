#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "analysis/plot/chart.hpp"

namespace kesta::analysis::plot {

struct SfdrPoint {
    double freq_hz = 0, level_dbm = 0;
};

struct SfdrChartInput {
    int eth_type = 1;
    int dual_tone = 1;
    bool nonlinear = false;
    double fc_hz = 400e6;  // upper end of the x axis
    std::span<const double> freq_hz, level_dbm;
    double limit_dbm = 0;  // absolute spur limit, drawn flat
    std::vector<SfdrPoint> candidates;
    SfdrPoint t_hi, t_lo, spur;
    std::string warning;  // red text at 1 MHz, -10 dBm when not empty
};

Chart make_sfdr_chart(const SfdrChartInput& input);
void draw_sfdr_chart(const SfdrChartInput& input, const std::filesystem::path& png_path);

}  // namespace kesta::analysis::plot
