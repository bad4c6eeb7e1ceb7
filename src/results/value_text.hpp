#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json_file.hpp"

// The general value readers the cache and the result list use. Their number
// grammar is digits, '.', '+', '-', 'e', 'E', read whole; an unreadable
// number is +infinity so statistics skip it and it never ranks as worst.
namespace kesta::results {

std::string value_as_text(const util::Json& value);

// Python-float-like conversion of the whole text; absent when invalid.
std::optional<double> parse_whole_number(std::string_view text);

std::string trim_text(std::string_view text);

std::string extract_unit(const util::Json& value);
double extract_numeric_value(const util::Json& value);
std::string format_value_for_display(const util::Json& value);
std::string format_actual_value_for_summary(const util::Json& value);
// +infinity when the record's margin cannot be read; a missing margin is 0.
double get_margin_value(const util::Json& record);

}  // namespace kesta::results
