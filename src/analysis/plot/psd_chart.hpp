#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// The limits of the power level (dBm) and the level measured. They bound
// the band's total, not a bin: the legend says so and names the total.
struct PowerLevelLimits {
    double lower_dbm = 0, upper_dbm = 0, measured_dbm = 0;
};

// Power per bin (dBm) against frequency over the power band, 0 to 400 MHz;
// with limits, their lines too, the y range raised to show them.
Chart make_power_level_chart(std::span<const double> freq_hz, std::span<const double> power_dbm,
                             std::optional<PowerLevelLimits> limits = std::nullopt);
void draw_power_level_chart(std::span<const double> freq_hz, std::span<const double> power_dbm,
                            const std::filesystem::path& png_path,
                            std::optional<PowerLevelLimits> limits = std::nullopt);

}  // namespace kesta::analysis::plot
