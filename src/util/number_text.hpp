#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesta::util {

// Shortest text that reads back as the same double, in the style of
// "200.0", "0.045", "1e-05", "1.7000000000000001e-07", "1e+16":
// fixed notation for decimal exponents -4..15, else exponent notation
// with a sign and at least two exponent digits.
std::string full_precision(double value);

// Fixed notation with exactly `decimals` digits after the point ("3.142").
std::string format_fixed(double value, int decimals);

// Exponent notation with `decimals` digits after the point ("1.23e-04").
std::string format_exponent(double value, int decimals);

// One decimal number, surrounding ASCII blanks allowed: [sign] digits
// [. digits] [e [sign] digits] with at least one mantissa digit. No "inf",
// "nan", hex or doubled signs ("+-5" is not a number). Out of range reads as
// +-infinity (large) or 0 (tiny).
std::optional<double> parse_decimal(std::string_view text);

// Instruments answer 9.9E+37 where they have no value (the SCPI "not a
// number"); such a figure, like one that is not finite, was never measured.
inline constexpr double INSTRUMENT_NO_VALUE = 9.9e37;
bool is_no_value(double value);

// True for a reading that holds no measured value: "nan", "inf", "-inf",
// "infinity" in any case, or a decimal number for which is_no_value holds.
// Surrounding ASCII blanks are allowed.
bool is_no_value_text(std::string_view text);

}  // namespace kesta::util
