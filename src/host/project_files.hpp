#pragma once

#include <filesystem>
#include <string>

namespace kesta::host {

// Writes <project_dir>/10GBASE-T.project with the program version, replacing
// any marker. False (logged) on a fault.
bool ensure_project_file(const std::filesystem::path& project_dir,
                         const std::string& log_prefix = "");

// Copies offline.json, run.json and device.json from Resources into
// project/config when they are missing there; never replaces a file.
void ensure_default_config_files_from_resources(const std::filesystem::path& base_dir,
                                                const std::string& log_prefix = "[工程配置] ");

// The station token from project/config/station_token.txt, created (owner
// read and write only) when missing or unusable. Throws when it can be
// neither read nor written.
std::string ensure_station_token(const std::filesystem::path& base_dir);

// Copies a file keeping its modification time; false when it fails.
bool copy_file_keeping_time(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kesta::host
