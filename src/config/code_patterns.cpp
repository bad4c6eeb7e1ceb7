/*
 * Answers questions about code pattern names such as "PAIR_A_TM_4_P5" by taking the text apart and
 * looking up the test type's row. The strict path, test_type_of, needs a valid pair letter and a
 * type that exists for that pair; parse_pattern and find_test_type_in accept looser names. The
 * remaining checks combine these lookups, or plain text matches, with station settings.
 */
#include "config/code_patterns.hpp"

#include <algorithm>

namespace kesta::config {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits right after the first occurrence of `marker` that is followed by a digit.
std::optional<std::string> digits_after(std::string_view name, std::string_view marker) {
    for (auto pos = name.find(marker); pos != std::string_view::npos;
         pos = name.find(marker, pos + 1)) {
        // A marker without digits behind it is skipped and the search goes on one character later.
        // "_P" in "PAIR_A_TM_4_P5" gives "5", while in "PAIR_A_TM_6_POSITIVE" it is followed by a
        // letter and nothing is found.
        auto start = pos + marker.size();
        auto end = start;
        while (end < name.size() && is_digit(name[end]))
            ++end;
        if (end > start) return std::string(name.substr(start, end - start));
    }
    return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

const TestType* test_type_of(std::string_view pattern) {
    const auto pair = extract_pair_from_pattern_name(pattern);
    if (!pair) return nullptr;
    // 7 is the length of "PAIR_A_". The pair check above has already ensured that the name is at
    // least that long, so substr cannot throw.
    const TestType* type = find_test_type(pattern.substr(7));
    return type && type->has_pair(*pair) ? type : nullptr;
}

bool is_code_pattern(std::string_view name) {
    return test_type_of(name) != nullptr;
}

bool is_algorithm(std::string_view name) {
    return std::find(ALGORITHMS.begin(), ALGORITHMS.end(), name) != ALGORITHMS.end();
}

std::vector<std::string_view> algorithms_for_pattern(std::string_view pattern) {
    std::vector<std::string_view> names;
    if (const TestType* type = test_type_of(pattern))
        for (const auto& measurement : type->measured())
            names.push_back(measurement.algorithm);
    return names;
}

std::optional<std::string_view> offline_key_for_pattern(std::string_view pattern) {
    if (const TestType* type = test_type_of(pattern)) return type->offline_key;
    return std::nullopt;
}

std::optional<std::string> extract_pair_from_pattern_name(std::string_view name) {
    if (name.size() < 7 || !name.starts_with("PAIR_") || name[6] != '_') return std::nullopt;
    const char letter = name[5];
    if (letter < 'A' || letter > 'D') return std::nullopt;
    return std::string(1, letter);
}

std::optional<std::string> extract_dt_from_pattern_name(std::string_view name) {
    return digits_after(name, "_P");
}

std::optional<std::string> extract_test_mode_from_pattern_name(std::string_view name) {
    return digits_after(name, "TM_");
}

// "PAIR_A_TM_5" gives pair "A" and type "TM_5". The prefix is optional and the pair letter is not
// checked: "TM_5" alone gives pair "T" and type "5", and a name without an underscore serves as
// its own type.
std::optional<ParsedPattern> parse_pattern(std::string_view name) {
    if (name.starts_with("PAIR_")) name.remove_prefix(5);
    if (name.empty()) return std::nullopt;
    ParsedPattern parsed;
    parsed.pair = std::string(1, name.front());
    auto underscore = name.find('_');
    parsed.test_type =
        std::string(underscore == std::string_view::npos ? name : name.substr(underscore + 1));
    return parsed;
}

const TestType* find_test_type_in(std::string_view pattern) {
    const auto parsed = parse_pattern(pattern);
    return parsed ? find_test_type(parsed->test_type) : nullptr;
}

bool is_return_loss_pattern(std::string_view pattern) {
    return pattern == "PAIR_A_TM_5_RL" || pattern == "PAIR_B_TM_5_RL" ||
           pattern == "PAIR_C_TM_5_RL" || pattern == "PAIR_D_TM_5_RL";
}

// A substring match, so the NONLINEAR variants of TM_4 count as well.
bool is_spectrum_analyzer_pattern(std::string_view pattern,
                                  std::string_view linearity_test_method) {
    return contains(pattern, "TM_4") && linearity_test_method == "spectrum_analyzer";
}

bool is_qx_disturber_pattern(std::string_view pattern, std::string_view awg_type) {
    return contains(pattern, "NONLINEAR") && awg_type == "QX";
}

bool is_differential_probe_slave(std::string_view pattern, bool slave_probe_differential) {
    return pattern == "PAIR_D_TM_3_SLAVE" && slave_probe_differential;
}

// Goes through test_type_of, so a name that merely contains the droop text does not pass.
bool is_droop_pattern(std::string_view pattern) {
    const TestType* type = test_type_of(pattern);
    return type && (type->name == "TM_6_POSITIVE" || type->name == "TM_6_NEGATIVE");
}

bool is_slave_step(std::string_view pattern) {
    return contains(pattern, "TM_3_SLAVE");
}

// The order matters: positive first, negative second.
bool is_droop_pair(std::string_view first_pattern, std::string_view next_pattern) {
    if (!contains(first_pattern, "TM_6_POSITIVE") || !contains(next_pattern, "TM_6_NEGATIVE")) {
        return false;
    }
    const auto pair = extract_pair_from_pattern_name(first_pattern);
    const auto mode = extract_test_mode_from_pattern_name(first_pattern);
    // Both values must be present before they are compared, since two empty optionals are equal
    // and names without a pair or mode would otherwise match.
    return pair && mode && pair == extract_pair_from_pattern_name(next_pattern) &&
           mode == extract_test_mode_from_pattern_name(next_pattern);
}

}  // namespace kesta::config
