/*
 * Cuts, folds, joins and rewrites text byte by byte, untouched by the C locale. Trimming,
 * splitting and the digit search return views into the caller's buffer, which must outlive them;
 * the other functions work on strings of their own. No state is shared, so calls may come in any
 * order.
 */
#include "util/text.hpp"

#include <utility>

namespace kesta::util {

namespace {

constexpr std::string_view blanks = " \t\r\n\f\v";

}  // namespace

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // The check above leaves at least one non-blank, so the search from the end cannot fail: " ab
    // " has first 1 and last 2, hence length 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        // At the last field `at` is npos, and substr clips the huge count to what is left; "a,"
        // ends with an empty field.
        fields.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) return fields;
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // Addresses are compared, not texts, so equal parts still get their separator.
        if (&part != &parts.front()) out += separator;
        out += part;
    }
    return out;
}

std::string_view first_digit_run(std::string_view text) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t first = 0;
    while (first < text.size() && !is_digit(text[first]))
        ++first;
    std::size_t last = first;
    while (last < text.size() && is_digit(text[last]))
        ++last;
    return text.substr(first, last - first);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` matches everywhere and would never move `pos` on.
    if (from.empty()) return;
    std::size_t hit = text.find(from);
    if (hit == std::string::npos) return;
    // Built anew in one pass: replacing in place moves the tail at every hit,
    // which a report page with thousands of markers would feel.
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (; hit != std::string::npos; pos = hit + from.size(), hit = text.find(from, pos)) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos);
    text = std::move(out);
}

}  // namespace kesta::util
