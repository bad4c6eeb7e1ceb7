#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_file.hpp"

namespace kesta::config {

// Project files are read only when they are regular files within the bound
// of their kind. A pipe, a device, a link to one or an oversized file is
// refused with a log line and kept aside as <name>.corrupt-<time>, and then
// reads as missing, so the station starts from its defaults instead of
// hanging on it or filling its memory.

// Bytes a project file of this kind may hold, told by its file name; any
// other file takes util::DEFAULT_JSON_FILE_LIMIT.
std::size_t project_file_limit(const std::filesystem::path& file);

std::optional<std::string> read_project_text(const std::filesystem::path& file);
// Absent also for a file that is not JSON (it is not set aside for that).
std::optional<util::Json> read_project_json(const std::filesystem::path& file);

// Renames `file` to <name>.corrupt-<time>, with a number after the time when
// that name is taken, and logs `why`. Answers the new name; absent (logged)
// when the rename fails.
std::optional<std::filesystem::path> set_aside_project_file(const std::filesystem::path& file,
                                                            std::string_view why);

}  // namespace kesta::config
