#include "results/value_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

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

// Absent, empty, numeric zero, "--" and "N/A" all mean "no value".
bool is_no_value(const util::Json& value) {
    if (value.is_null()) return true;
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return s.empty() || s == "--" || s == "N/A";
    }
    return false;
}

std::size_t number_run_length(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_number_char(text[n]))
        ++n;
    return n;
}

}  // namespace

std::string value_as_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return util::full_precision(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump();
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
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    // from_chars also reads "inf" and "nan"; only plain decimal forms count here.
    for (char c : s)
        if (!is_number_char(c)) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        v = kInfinity;
    } else if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::string extract_unit(const util::Json& value) {
    if (is_no_value(value)) return "";
    static const std::regex pattern(R"(^([0-9.+\-eE]+)\s*((?:[A-Za-z%]|\xC2\xB0).*)?$)");
    std::string text = trim_text(value_as_text(value));
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) return "";
    return m[2].matched ? trim_text(m[2].str()) : "";
}

double extract_numeric_value(const util::Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return kInfinity;
    const auto& text = value.get_ref<const std::string&>();
    std::size_t n = number_run_length(text);
    if (n == 0) return kInfinity;
    return parse_whole_number(std::string_view(text).substr(0, n)).value_or(kInfinity);
}

std::string format_value_for_display(const util::Json& value) {
    if (is_no_value(value)) return value.is_null() ? "" : value_as_text(value);
    std::string original = value_as_text(value);
    std::string text = trim_text(original);
    std::size_t n = number_run_length(text);
    if (n == 0) return original;
    auto number = parse_whole_number(std::string_view(text).substr(0, n));
    if (!number) return original;
    std::string out = std::fabs(*number) < 0.001 ? util::format_exponent(*number, 2)
                                                 : util::format_fixed(*number, 3);
    std::string unit = trim_text(std::string_view(text).substr(n));
    if (!unit.empty()) out += " " + unit;
    return out;
}

std::string format_actual_value_for_summary(const util::Json& value) {
    if (is_no_value(value)) return "--";
    return format_value_for_display(value);
}

double get_margin_value(const util::Json& record) {
    if (!record.is_object() || !record.contains("margin")) return 0.0;
    const auto& margin = record["margin"];
    if (margin.is_number()) return margin.get<double>();
    if (!margin.is_string()) return kInfinity;
    std::string text;
    for (char c : margin.get_ref<const std::string&>())
        if (c != '%') text.push_back(c);
    return parse_whole_number(text).value_or(kInfinity);
}

}  // namespace kesta::results
