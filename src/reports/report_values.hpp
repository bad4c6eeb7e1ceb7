#pragma once

#include <string>
#include <string_view>

#include "util/html_escape.hpp"
#include "util/json_file.hpp"
#include "util/value_util.hpp"

// Value texts as the report shows them: its number grammar is digits, '.'
// and '-' (and an exponent, read as part of the number), and an unreadable
// number counts as 0.0.
namespace kesta::reports {

// The report's readers are the shared ones of util/value_util.hpp.
inline std::string format_report_value(const util::Json& value) {
    return util::format_value_for_display_report(value);
}
using util::format_small_value;
inline double extract_report_number(const util::Json& value) {
    return util::extract_numeric_value_report(value);
}
// The text after the leading number, trimmed; empty without a leading number.
std::string unit_after_number(std::string_view value);

using util::html_escape;
std::string base64_encode(std::string_view bytes);

}  // namespace kesta::reports
