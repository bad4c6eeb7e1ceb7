#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesta::util {

// ASCII-only text helpers: instrument replies, file names and settings are
// compared the same way whatever the C locale is.

// Without leading and trailing blanks (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Every field between separators, empty ones included ("a,,b" gives three).
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace kesta::util
