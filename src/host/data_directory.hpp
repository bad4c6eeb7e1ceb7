#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

// Prepares the project directory at server start and answers the interface
// language: the start-up language, else the saved one, else "zh". Never
// throws; faults are logged.
std::string ensure_data_directory(config::ConfigStore& store,
                                  const std::optional<std::string>& startup_language,
                                  bool kesta_os_mode);

// The oscilloscope mode: scope_ip becomes 127.0.0.1 in both configuration
// files that exist and hold another value.
void apply_oscilloscope_mode(const std::filesystem::path& base_dir);

}  // namespace kesta::host
