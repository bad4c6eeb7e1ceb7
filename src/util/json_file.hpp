#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesta::util {

using Json = nlohmann::ordered_json;

// Indent 4, UTF-8, non-ASCII kept as is unless ensure_ascii; invalid UTF-8
// is replaced rather than thrown on, so a stray byte never loses a file.
std::string dump_json(const Json& value, int indent = 4, bool ensure_ascii = false);

// Absent when the file is missing, unreadable or not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Reads the whole file; absent when it cannot be opened.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file atomically: a temporary file in the same folder is
// written, flushed and synced, then renamed over the target. A crash or a
// full disk leaves the previous file intact. Throws std::runtime_error.
void write_text_file_atomic(const std::filesystem::path& path, std::string_view content);

void write_json_file(const std::filesystem::path& path, const Json& value,
                     bool ensure_ascii = false);

}  // namespace kesta::util
