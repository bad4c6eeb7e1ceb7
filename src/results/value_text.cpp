/*
 * Trims text and converts it to numbers strictly: the whole text has to be a decimal number, or
 * the result is absent.
 */
#include "results/value_text.hpp"

#include <charconv>
#include <limits>

#include "util/number_text.hpp"

namespace kesta::results {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string value_as_text(const util::Json& value) {
    return util::value_text(value);
}

std::string trim_text(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    while (e > b && is_space(text[e - 1]))
        --e;
    return std::string(text.substr(b, e - b));
}

std::optional<double> parse_whole_number(std::string_view text) {
    std::string t = trim_text(text);
    std::string_view s = t;
    if (s.empty()) return std::nullopt;
    bool negative = false;
    // from_chars does not accept a leading plus, so the sign is taken off here and applied at the
    // end.
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Refuses a lone sign and a doubled one; without this, from_chars would take "+-5" as -5.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    // from_chars also reads "inf" and "nan"; only plain decimal forms count here.
    for (char c : s)
        if (!is_number_char(c)) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // A number too large for a double, such as 1e999, counts as infinity and not as invalid.
        v = kInfinity;
    } else if (ec != std::errc{} || end != s.data() + s.size()) {
        // Unread characters make the text invalid: "1.5.2" stops after 1.5.
        return std::nullopt;
    }
    return negative ? -v : v;
}

}  // namespace kesta::results
