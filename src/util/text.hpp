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
// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The first run of ASCII digits ("CH12" gives "12"); empty when there is none.
std::string_view first_digit_run(std::string_view text);
// Every occurrence of `from` replaced by `to` (an empty `from` changes nothing).
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace kesta::util
