#pragma once

#include <string>
#include <string_view>

#include "util/json_file.hpp"

// The report's own value readers: digits, '.' and '-' (and an exponent, read
// as part of the number); an unreadable number counts as 0.0 here.
namespace kesta::reports {

// "12.346 dB", "7.000", "0.000 ps": always three decimals.
std::string format_report_value(const util::Json& value);
// Three decimals, or exponent notation with two below 0.001; one blank before the unit.
std::string format_small_value(double number, std::string_view unit);
double extract_report_number(const util::Json& value);
// The text after the leading number, trimmed; empty without a leading number.
std::string unit_after_number(std::string_view value);

std::string html_escape(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace kesta::reports
