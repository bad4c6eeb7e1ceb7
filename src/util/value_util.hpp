#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json_file.hpp"

namespace kesta::util {

// Readers and formatters of measured-value texts ("0.045 ps", "22.41%").
// Each variant keeps its own grammar and failure value because its caller
// depends on it: the shared readers answer +infinity for what they cannot
// read (skipped by statistics, never the worst), the verdict reader absent,
// the report readers 0.0. Values may be texts or numbers.

// A value's plain text: texts as they are, numbers in full precision
// ("2.5", "1e-05"), true/false as "True"/"False", null as "None".
std::string value_text(const Json& value);

// The unit after the number ("ps", "%", "°C"); empty when there is none,
// for no value ("--", "N/A", empty, zero) and when the text after the
// number starts with anything but an ASCII letter, '%' or '°' (so "5 µs"
// has no unit here).
std::string extract_unit(const Json& value);

// The number at the very start of the text (digits . + - e E, taken as a
// whole, exponent notation included); +infinity when there is none or it
// is not one number ("--", "1.2.3", " 5 ps").
double extract_numeric_value(const Json& value);

// "0.045 ps", "1.23e-04 ps", "22.410 %": three decimals, or exponent
// notation with two below 0.001 in magnitude. Texts that do not start with
// a number come back unchanged, and so do "--", "N/A" and empty values.
std::string format_value_for_display(const Json& value);

// As format_value_for_display, but "--" for no value.
std::string format_actual_value_for_summary(const Json& value);

// The `margin` field of a result record as a number ("-12.50%" gives
// -12.5); a record without one counts as 0.0; "-" and anything unreadable
// give +infinity.
double get_margin_value(const Json& result);

// The verdict reader: the first number anywhere in the text ("Jitter 3 ps"
// gives 3.0, "5." gives 5.0, "5e-05 ps" gives 5e-05); absent when there is
// none.
std::optional<double> strip_units(const Json& value);

// ("Pair A", "TM2") from "PAIR_A_TM_2_MASTER"; any capital letter counts
// as a pair here; "N/A" for a part that is not found.
std::pair<std::string, std::string> extract_data_pair_and_test_mode(std::string_view name);
// The same, from a trial record's code_pattern, or its name when that is missing or empty.
std::pair<std::string, std::string> extract_data_pair_and_test_mode_from_trial(const Json& trial);

// The report's formatter: three decimals, never exponent notation
// ("12.346 dB", "7.000", "0.000 ps" for 5e-05 ps); texts that are not
// numbers ("N/A", "PASS", "--") come back unchanged.
std::string format_value_for_display_report(const Json& value);

// Three decimals, or exponent notation with two below 0.001; always joined
// to the unit with one blank, also an empty one.
std::string format_small_value(double number, std::string_view unit);

// The report's reader: the number at the start of the text (digits . -,
// exponent notation included); 0.0 when there is none ("-", " 5 ps").
double extract_numeric_value_report(const Json& value);

}  // namespace kesta::util
