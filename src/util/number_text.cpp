/*
 * Turns text into doubles and doubles into text without regard to the locale. Parsing checks the
 * whole form by hand before `from_chars` computes the number, and the test for texts that stand
 * for no value builds on that parser. Formatting rests on `to_chars`: `full_precision()`
 * rearranges its shortest digits, and the fixed and exponent forms fall back to `full_precision()`
 * when their result does not fit the buffer.
 */
#include "util/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "util/text.hpp"

namespace kesta::util {

std::optional<double> parse_decimal(std::string_view text) {
    // The scan below accepts an optional sign, digits with an optional point, and an optional
    // exponent. ".5" and "5." pass; ".", "1e", "nan" and "5 V" do not. `from_chars` alone would
    // read "nan" and would stop quietly after the 5 in "5 V".
    text = trim(text);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The number is converted from after the sign, because `from_chars` refuses a plus; `negative`
    // is applied at the end.
    const std::size_t mantissa_start = i;
    std::size_t digits = 0;
    while (i < text.size() && digit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && digit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            exponent_negative = text[i++] == '-';
        std::size_t exponent_digits = 0;
        while (i < text.size() && digit(text[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    const char* first = text.data() + mantissa_start;
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // The same error is reported for too large and too small, and `value` is left unset by it, so
    // the sign of the exponent picks the result: "1e999" gives infinity and "-1e-999" gives -0.0.
    if (ec == std::errc::result_out_of_range) {
        value = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{} || ptr != last) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool is_no_value(double value) {
    // The limit itself already counts as no value, with either sign.
    return !std::isfinite(value) || std::fabs(value) >= INSTRUMENT_NO_VALUE;
}

bool is_no_value_text(std::string_view text) {
    text = trim(text);
    // The sign is dropped only before something that does not begin like a number, so "-inf"
    // matches the words below while "-5" keeps its sign for `parse_decimal()`.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const std::string_view rest = text.substr(1);
        if (!rest.empty() && (rest.front() < '0' || rest.front() > '9') && rest.front() != '.')
            text = rest;
    }
    const std::string lower = ascii_lower(text);
    if (lower == "nan" || lower == "inf" || lower == "infinity") return true;
    const auto value = parse_decimal(text);
    return value && is_no_value(*value);
}

std::string full_precision(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::array<char, 64> buf{};
    // Without a precision `to_chars` writes the fewest digits that read back as the same double.
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    // sci looks like "-1.2345e+05": split sign, digits and exponent.
    bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // `from_chars` takes a minus but no plus, so "+05" must lose its sign first.
    std::string_view exp_text = sci.substr(epos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // Exponents from -4 to 15 are written out in full. 0.00012 has digits "12" and exponent -4,
    // giving "0." + "000" + "12". 123450 has "12345" and 5, so one zero and ".0" are added. 123.45
    // has "12345" and 2, so the point goes after three digits.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    // Outside that range one digit stands before the point and the exponent has at least two: 1e16
    // gives "1e+16" and 1.5e-7 gives "1.5e-07".
    out += digits.substr(0, 1);
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

namespace {
std::string format_with(double value, std::chars_format fmt, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::array<char, 512> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, fmt, decimals);
    // 1e300 with 300 decimals needs 602 characters, more than the buffer holds; such a value comes
    // back in the `full_precision()` form, without the requested number of decimals.
    if (ec != std::errc{}) return full_precision(value);
    return std::string(buf.data(), end);
}
}  // namespace

std::string format_fixed(double value, int decimals) {
    return format_with(value, std::chars_format::fixed, decimals);
}

std::string format_exponent(double value, int decimals) {
    return format_with(value, std::chars_format::scientific, decimals);
}

}  // namespace kesta::util
