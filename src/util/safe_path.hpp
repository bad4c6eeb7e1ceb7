#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesta::util {

// Decodes %XX escapes ("+" stays as is: paths, not form fields). Absent
// when an escape is malformed or decodes to a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// Joins a name that came from outside to `dir`. The name must be exactly one
// path component: empty, ".", "..", anything with a slash or backslash, a
// NUL byte or a drive-like colon is refused, so the result never leaves dir.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& dir,
                                               std::string_view name);

// `path` with every link resolved, when it exists and lies inside `dir`
// (itself resolved): a link that leads out of the folder answers absent.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& dir,
                                                    const std::filesystem::path& path);

}  // namespace kesta::util
