#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "startup/damaged_files.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

struct PreparedProject {
    // The start-up language, else the saved one, else "zh".
    std::string language;
    // Project files that could not be used and were kept aside, for the operator.
    std::vector<startup::SetAsideFile> set_aside;
};

// Prepares the project directory at server start: damaged files kept aside,
// missing ones restored from the defaults. Never throws; faults are logged.
PreparedProject ensure_data_directory(config::ConfigStore& store,
                                      const std::optional<std::string>& startup_language,
                                      bool kesta_os_mode);

// The oscilloscope mode: scope_ip becomes 127.0.0.1 in both configuration
// files that exist and hold another value.
void apply_oscilloscope_mode(const std::filesystem::path& base_dir);

}  // namespace kesta::host
