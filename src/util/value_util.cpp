/*
 * Turns measured values, held as JSON texts or numbers, into numbers, units and display texts. The
 * usual path brings a value to text through value_text(), measures a run of number characters at
 * its start, gives that run to parse_decimal() and treats the remainder as the unit. Two run
 * grammars exist: the wide set N takes signs and exponent letters one by one, while set R takes an
 * exponent only when it is complete. That choice decides how texts such as "5eV" read. Nothing is
 * kept between calls.
 */
#include "util/value_util.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::util {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Since 'e' belongs to the set, the run of "5eV" is "5e", which is no number; "3-5" is one run and
// no number either.
bool in_set_n(char c) {
    return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

bool in_set_r(char c) {
    return is_digit(c) || c == '.' || c == '-';
}

// Empty values, zero and the no-value texts.
bool is_no_value(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text.empty() || text == "--" || text == "N/A";
    }
    // Arrays and objects are left here, no value when they have no elements. The text "0" was not
    // caught above: only a JSON number counts as zero.
    return value.empty();
}

// Python-style float(): surrounding blanks allowed, also inf and nan.
std::optional<double> parse_float_text(std::string_view text) {
    text = trim(text);
    if (auto number = parse_decimal(text)) return number;
    std::string lower;
    for (char c : text)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    std::string_view body = lower;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity") return negative ? -INF : INF;
    if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

std::size_t run_length(std::string_view text, bool (*in_set)(char)) {
    std::size_t n = 0;
    while (n < text.size() && in_set(text[n]))
        ++n;
    return n;
}

// Length of an exponent ("e-05") at the start of `text`, or 0.
std::size_t exponent_length(std::string_view text) {
    if (text.empty() || (text[0] != 'e' && text[0] != 'E')) return 0;
    std::size_t i = 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits_start = i;
    while (i < text.size() && is_digit(text[i]))
        ++i;
    // Without a digit there is no exponent: "e-05" gives 4, but "eV" and "e-" give 0, so the
    // letter stays with the unit.
    return i > digits_start ? i : 0;
}

// The report's number run: characters of set R, plus an exponent right after it.
std::size_t report_run_length(std::string_view text) {
    std::size_t n = run_length(text, in_set_r);
    if (n > 0) n += exponent_length(text.substr(n));
    return n;
}

bool starts_unit(std::string_view rest) {
    if (rest.empty()) return false;
    const char c = rest.front();
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '%') return true;
    return rest.starts_with("\u00B0");
}

std::string display_number(double number) {
    // The limit itself stays fixed (0.001), 0.00099 becomes "9.90e-04", and a zero falls under the
    // limit too and gets exponent notation.
    return std::fabs(number) < 0.001 ? format_exponent(number, 2) : format_fixed(number, 3);
}

std::string join_unit(std::string number, std::string_view unit) {
    if (unit.empty()) return number;
    number += ' ';
    number += unit;
    return number;
}

std::optional<std::string> first_pair_capital(std::string_view name) {
    for (auto pos = name.find("PAIR_"); pos != std::string_view::npos;
         pos = name.find("PAIR_", pos + 1)) {
        // Byte pos + 6 must exist, because the letter has to be followed by an underscore; a NUL
        // letter fails the range test before name[pos + 6] is read. "PAIR_AB_PAIR_C_" skips 'A'
        // and gives "C".
        const char letter = pos + 6 < name.size() ? name[pos + 5] : '\0';
        if (letter >= 'A' && letter <= 'Z' && name[pos + 6] == '_')
            return std::string(1, name[pos + 5]);
    }
    return std::nullopt;
}

}  // namespace

std::string value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::number_float:
            return full_precision(value.get<double>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return value.dump();
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::null:
            return "None";
        default:
            return dump_json(value, -1);
    }
}

std::string extract_unit(const Json& value) {
    if (is_no_value(value)) return {};
    const std::string text_storage = value_text(value);
    const std::string_view text = trim(text_storage);
    // The number run gives characters back when what follows it would not
    // start a unit, as a regular expression would.
    for (std::size_t n = run_length(text, in_set_n); n > 0; --n) {
        // Only an 'e' or 'E' handed back can begin a unit: "5e/s" fails with "/s" at n = 2 and
        // gives "e/s" at n = 1.
        std::string_view rest = text.substr(n);
        while (!rest.empty() && is_space(rest.front()))
            rest.remove_prefix(1);
        if (rest.empty()) return {};
        if (starts_unit(rest)) return std::string(trim(rest));
    }
    return {};
}

double extract_numeric_value(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return INF;
    const std::string_view text = value.get_ref<const std::string&>();
    const std::size_t n = run_length(text, in_set_n);
    if (n == 0) return INF;
    return parse_decimal(text.substr(0, n)).value_or(INF);
}

std::string format_value_for_display(const Json& value) {
    // Null gives an empty text; the others come back plain, so a numeric zero reads "0" or "0.0"
    // and not as exponent notation.
    if (is_no_value(value)) return value.is_null() ? std::string() : value_text(value);
    const std::string original = value_text(value);
    const std::string_view text = trim(original);
    const std::size_t n = run_length(text, in_set_n);
    if (n == 0) return original;
    const auto number = parse_decimal(text.substr(0, n));
    if (!number) return original;
    return join_unit(display_number(*number), trim(text.substr(n)));
}

std::string format_actual_value_for_summary(const Json& value) {
    // A numeric zero and false become "--" as well, while the text "0 ps" is formatted as a
    // measured figure.
    if (is_no_value(value)) return "--";
    return format_value_for_display(value);
}

double get_margin_value(const Json& result) {
    if (!result.is_object()) return INF;
    auto it = result.find("margin");
    // A missing field counts as 0.0, but a null one reaches the string test below and gives
    // +infinity.
    if (it == result.end()) return 0.0;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) return INF;
    std::string text;
    for (char c : it->get_ref<const std::string&>())
        if (c != '%') text.push_back(c);
    // The entire remainder must read as a number: "12 %" leaves "12 " and gives 12, "12 dB" gives
    // +infinity. The words "inf" and "nan" pass through as such.
    return parse_float_text(text).value_or(INF);
}

std::optional<double> strip_units(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number()) return value.get<double>();
    const std::string storage = value_text(value);
    const std::string_view text = storage;
    // Each position is tried as the start of a number, so the leftmost one wins. In "+-5" the '+'
    // has no digit after it and is passed over, and the next start reads -5; "1.2.3" gives 1.2.
    for (std::size_t start = 0; start < text.size(); ++start) {
        std::size_t i = start;
        if (text[i] == '+' || text[i] == '-') ++i;
        std::size_t int_end = i;
        while (int_end < text.size() && is_digit(text[int_end]))
            ++int_end;
        std::size_t end = int_end;
        // A point belongs to the number when a digit follows, which admits ".5"; in "5." it is
        // left out and "5" is read.
        if (int_end < text.size() && text[int_end] == '.' && int_end + 1 < text.size() &&
            is_digit(text[int_end + 1])) {
            end = int_end + 1;
            while (end < text.size() && is_digit(text[end]))
                ++end;
        } else if (int_end == i) {
            continue;  // no digit at this start
        } else if (int_end < text.size() && text[int_end] == '.' &&
                   exponent_length(text.substr(int_end + 1)) > 0) {
            end = int_end + 1;  // "5.e3"
        }
        // Exponent notation belongs to the number ("5e-05" is not 5).
        end += exponent_length(text.substr(end));
        if (auto number = parse_decimal(text.substr(start, end - start))) return number;
    }
    return std::nullopt;
}

std::pair<std::string, std::string> extract_data_pair_and_test_mode(std::string_view name) {
    std::string pair = "N/A";
    if (auto letter = first_pair_capital(name)) pair = "Pair " + *letter;
    std::string mode = "N/A";
    // Searching on from pos + 1 lets neighbours share an underscore: "_TM_TM_2" fails at 0 and
    // matches at 3.
    for (auto pos = name.find("_TM_"); pos != std::string_view::npos;
         pos = name.find("_TM_", pos + 1)) {
        std::size_t start = pos + 4, end = start;
        while (end < name.size() && is_digit(name[end]))
            ++end;
        // Digits must end at an underscore or the end of the name, so "_TM_4x" is passed over.
        if (end > start && (end == name.size() || name[end] == '_')) {
            mode = "TM" + std::string(name.substr(start, end - start));
            break;
        }
    }
    return {pair, mode};
}

std::pair<std::string, std::string> extract_data_pair_and_test_mode_from_trial(const Json& trial) {
    std::string name;
    if (trial.is_object()) {
        auto pattern = trial.find("code_pattern");
        if (pattern != trial.end() && pattern->is_string() &&
            !pattern->get_ref<const std::string&>().empty())
            name = pattern->get<std::string>();
        else if (auto n = trial.find("name"); n != trial.end() && n->is_string())
            name = n->get<std::string>();
    }
    return extract_data_pair_and_test_mode(name);
}

std::string format_value_for_display_report(const Json& value) {
    if (value.is_null()) return {};
    const std::string text = value_text(value);
    const std::size_t n = report_run_length(text);
    if (n > 0) {
        // The run of "5eV" is "5", giving "5.000 eV", where format_value_for_display() leaves that
        // text alone. "--" is a run but no number and comes back as it is.
        const auto number = parse_decimal(std::string_view(text).substr(0, n));
        if (!number) return text;
        std::string_view rest = std::string_view(text).substr(n);
        while (!rest.empty() && is_space(rest.front()))
            rest.remove_prefix(1);
        return std::string(trim(format_fixed(*number, 3) + " " + std::string(rest)));
    }
    // Reached without a run, as with " 5" or "+5", which both give "5.000"; "+5 ps" is not a
    // number as a whole and stays.
    if (auto number = parse_float_text(text)) return format_fixed(*number, 3);
    return text;
}

std::string format_small_value(double number, std::string_view unit) {
    return display_number(number) + " " + std::string(unit);
}

double extract_numeric_value_report(const Json& value) {
    // Booleans go through their text, so true gives 0.0 here and 1.0 in extract_numeric_value().
    const std::string text = value.is_null() ? std::string() : value_text(value);
    const std::size_t n = report_run_length(text);
    if (n == 0) return 0.0;
    return parse_decimal(std::string_view(text).substr(0, n)).value_or(0.0);
}

}  // namespace kesta::util
