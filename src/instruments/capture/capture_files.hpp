#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "instruments/capture/capture_conversions.hpp"

namespace kesta::instruments::capture {

// The files the read steps of a script leave behind. Each creates its
// folder, replaces the file whole and answers false (logged) on a fault.
bool write_value_file(const std::filesystem::path& path, std::string_view reply);
bool write_s11_csv(const std::filesystem::path& path, const S11Data& s11);
bool write_frequency_csv(const std::filesystem::path& path, std::span<const double> frequencies);
bool write_differential_csv(const std::filesystem::path& path, std::span<const double> volts);

// The sample interval of a saved waveform file; absent when the file is
// missing, unreadable or records 0.
std::optional<double> usable_sample_interval(const std::filesystem::path& path);

}  // namespace kesta::instruments::capture
