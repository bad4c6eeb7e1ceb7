#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesta::util {

using Json = nlohmann::ordered_json;

// Bounds on what one JSON text may build. Writing a value recurses once per
// level, so depth bounds the stack; an ordered object inserts in linear time,
// so members per object bound the quadratic cost of a wide one.
struct JsonLimits {
    std::size_t max_depth = 64;
    std::size_t max_members = 10'000;
};

// The station's own files nest 7 levels and hold at most a few hundred members.
inline constexpr JsonLimits FILE_JSON_LIMITS{64, 10'000};

struct JsonParse {
    std::optional<Json> value;
    // Why there is no value, for the user: "not valid JSON at byte 12",
    // "nested deeper than 32 levels", "an object with more than 1000 members".
    std::string error;
    bool too_deep = false;
    bool too_wide = false;
};

// Parses `text` and stops at the first level or member past the limits, so a
// hostile text costs no more than a sound one of its size. A UTF-8 byte order
// mark before the value is skipped.
JsonParse parse_json_bounded(std::string_view text, const JsonLimits& limits);

// Indent 4, UTF-8, non-ASCII kept as is unless ensure_ascii; invalid UTF-8
// is replaced rather than thrown on, so a stray byte never loses a file.
std::string dump_json(const Json& value, int indent = 4, bool ensure_ascii = false);

// What a text file read this way may hold unless the caller says less.
inline constexpr std::size_t DEFAULT_TEXT_FILE_LIMIT = 256u * 1024u * 1024u;
inline constexpr std::size_t DEFAULT_JSON_FILE_LIMIT = 64u * 1024u * 1024u;

struct FileRead {
    enum class Problem { none, missing, not_regular, too_large, unreadable };
    std::optional<std::string> content;
    Problem problem = Problem::none;
    // For a log line: "is a pipe", "holds 6442450944 bytes, more than 1048576".
    std::string why;
};

// Reads a regular file (links followed) of at most max_bytes. A pipe, a
// device or a socket is refused without waiting for it, a larger file
// without reading it, so no file can hang or exhaust the reader.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Absent when the file is missing, unreadable, not a regular file, larger
// than max_bytes, not JSON or beyond FILE_JSON_LIMITS.
std::optional<Json> read_json_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = DEFAULT_JSON_FILE_LIMIT);

// Reads the whole file; absent when it cannot be read as read_regular_file says.
std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          std::size_t max_bytes = DEFAULT_TEXT_FILE_LIMIT);

// Replaces the file atomically: a temporary file in the same folder is
// written, flushed and synced, then renamed over the target. A crash or a
// full disk leaves the previous file intact. Throws std::system_error with
// the errno of the failed call ("cannot write <path>: No space left on device").
void write_text_file_atomic(const std::filesystem::path& path, std::string_view content,
                            unsigned mode = 0644);

// Copies a file the same way: `to` is the old file or the whole new one.
void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// A temporary name beside `target` of the kind the writes above use, for
// writers that need a path (a child process, a library writing by name).
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

// The process id in the name of such a temporary file; absent for any other
// name. A file whose process is gone is what a kill left behind.
std::optional<long> atomic_write_temp_owner(std::string_view file_name);

void write_json_file(const std::filesystem::path& path, const Json& value,
                     bool ensure_ascii = false);

}  // namespace kesta::util
