#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json_file.hpp"
#include "util/value_util.hpp"

// Small text helpers of the result code; the value readers themselves are
// the shared ones of util/value_util.hpp.
namespace kesta::results {

using util::extract_numeric_value;
using util::extract_unit;
using util::format_actual_value_for_summary;
using util::format_value_for_display;
using util::get_margin_value;

std::string value_as_text(const util::Json& value);

// Python-float-like conversion of the whole text; absent when invalid.
std::optional<double> parse_whole_number(std::string_view text);

std::string trim_text(std::string_view text);

}  // namespace kesta::results
