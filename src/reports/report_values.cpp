#include "reports/report_values.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <vector>

#include "results/value_text.hpp"
#include "util/number_text.hpp"

namespace kesta::reports {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the leading run of digits, '.' and '-', extended by an exponent
// ("e-05") when one follows directly.
std::size_t leading_run(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && (is_digit(text[n]) || text[n] == '.' || text[n] == '-'))
        ++n;
    if (n == 0 || n >= text.size() || (text[n] != 'e' && text[n] != 'E')) return n;
    std::size_t k = n + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (k >= text.size() || !is_digit(text[k])) return n;
    while (k < text.size() && is_digit(text[k]))
        ++k;
    return k;
}

}  // namespace

std::string format_report_value(const util::Json& value) {
    std::string text = results::value_as_text(value);
    std::size_t n = leading_run(text);
    if (n > 0) {
        auto number = results::parse_whole_number(std::string_view(text).substr(0, n));
        if (!number) return text;
        std::string rest = results::trim_text(std::string_view(text).substr(n));
        return results::trim_text(util::format_fixed(*number, 3) + " " + rest);
    }
    if (auto number = results::parse_whole_number(text)) return util::format_fixed(*number, 3);
    return text;
}

std::string format_small_value(double number, std::string_view unit) {
    std::string out = std::fabs(number) < 0.001 ? util::format_exponent(number, 2)
                                                : util::format_fixed(number, 3);
    return out + " " + std::string(unit);
}

double extract_report_number(const util::Json& value) {
    if (value.is_number()) return value.get<double>();
    std::string text = results::value_as_text(value);
    std::size_t n = leading_run(text);
    if (n == 0) return 0.0;
    return results::parse_whole_number(std::string_view(text).substr(0, n)).value_or(0.0);
}

std::string unit_after_number(std::string_view value) {
    std::size_t n = leading_run(value);
    if (n == 0) return "";
    return results::trim_text(value.substr(n));
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace kesta::reports
