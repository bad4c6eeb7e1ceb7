#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "analysis/plot/chart.hpp"

namespace kesta::analysis::plot {

// All spans have one entry per bin; a mask value that is not a number means
// no limit there. Flags are 1 where the bin fails on that side.
struct PsdChartInput {
    int eth_type = 1;
    std::span<const double> freq_hz, psd_dbm_hz, upper, lower;
    std::span<const std::uint8_t> upper_fail, lower_fail;
};

// PSD with both masks and the failing runs in red, 0 to 3 GHz.
Chart make_psd_chart(const PsdChartInput& input);
void draw_psd_chart(const PsdChartInput& input, const std::filesystem::path& png_path);

// Power per bin (dBm) against frequency over the power band, 0 to 400 MHz.
Chart make_power_level_chart(std::span<const double> freq_hz, std::span<const double> power_dbm);
void draw_power_level_chart(std::span<const double> freq_hz, std::span<const double> power_dbm,
                            const std::filesystem::path& png_path);

}  // namespace kesta::analysis::plot
