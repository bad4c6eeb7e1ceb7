#pragma once

#include <filesystem>
#include <span>

namespace kesta::formats {

// The line "Voltage", then one sample a line in full-precision text, each
// line ended by "\n". Creates the parent directory. Never throws.
bool save_voltage_data_to_csv(std::span<const double> volts, const std::filesystem::path& path);

}  // namespace kesta::formats
