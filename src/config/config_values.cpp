/*
 * Turns loosely typed configuration JSON into typed values and judges a configuration before it is
 * saved. The value readers share one lookup, which hands back a pointer into the caller's object,
 * and each tests the JSON type before converting, since a mismatched conversion would throw. The
 * combination checks compare against one constant table, and the save check builds on them and
 * reports the first problem it meets. Nothing is kept between calls.
 */
#include "config/config_values.hpp"

#include <algorithm>

#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::config {

namespace {

// Null means no such key, or that `object` is not an object. A key that holds JSON null still
// gives a pointer, so callers that count null as absent must test for it. The pointer aims into
// `object` and lasts only while that is unchanged.
const util::Json* member(const util::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string text_value(const util::Json& object, std::string_view key, std::string_view fallback) {
    const util::Json* value = member(object, key);
    if (!value || !value->is_string()) return std::string(fallback);
    return value->get<std::string>();
}

bool flag_value(const util::Json& object, std::string_view key, bool fallback) {
    const util::Json* value = member(object, key);
    if (!value || !value->is_boolean()) return fallback;
    return value->get<bool>();
}

std::optional<double> number_value(const util::Json& object, std::string_view key) {
    const util::Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return util::parse_decimal(value->get_ref<const std::string&>());
    return std::nullopt;
}

int repeat_count_of(const util::Json& config) {
    const double n = number_value(config, "repeat_count").value_or(1);
    // The clamp works on the double, before the cast, because casting a double beyond int's range
    // is undefined: 1e12 becomes 999, -4 becomes 1, and 2.9 is cut to 2.
    return static_cast<int>(std::clamp(n, 1.0, 999.0));
}

bool slave_probe_differential_of(const util::Json& config) {
    return flag_value(config, "slave_probe_differential", false);
}

std::string _extract_channel_number(std::string_view channel) {
    const std::string_view digits = util::first_digit_run(channel);
    if (digits.empty()) util::warning("通道名称中没有数字:", std::string(channel));
    return std::string(digits);
}

bool is_known_combination(std::string_view protocol, std::string_view data_rate) {
    return std::any_of(KNOWN_COMBINATIONS.begin(), KNOWN_COMBINATIONS.end(), [&](const auto& c) {
        return c.protocol == protocol && c.data_rate == data_rate;
    });
}

std::optional<Combination> combination_of(const util::Json& config) {
    const util::Json* protocol = member(config, "protocol");
    const util::Json* data_rate = member(config, "data_rate");
    if (!protocol || !data_rate || !protocol->is_string() || !data_rate->is_string())
        return std::nullopt;
    // Both names must match, letter case included, as "5Gbps" alone appears under two protocols.
    // The result's views come from the constant table, not from `config`, so it outlives the
    // configuration.
    for (const auto& c : KNOWN_COMBINATIONS)
        if (c.protocol == protocol->get_ref<const std::string&>() &&
            c.data_rate == data_rate->get_ref<const std::string&>())
            return c;
    return std::nullopt;
}

std::optional<FieldProblem> config_save_problem(const util::Json& config) {
    static constexpr std::string_view TEXT_KEYS[] = {
        "pair1_1_select",
        "pair2_1_select",
        "pair1_2_select",
        "pair2_2_select",
        "pair1_d_plus",
        "pair1_d_minus",
        "pair2_d_plus",
        "pair2_d_minus",
        "signal_d_diff",
        "awg_type",
        "linearity_test_method",
        "cache_save_mode",
        "scope_ip",
        "vna_ip",
        "rsa_ip",
        "awg_ip",
    };
    static constexpr std::string_view FLAG_KEYS[] = {"slave_probe_differential", "save_csv_files",
                                                     "save_differential_csv"};
    if (!config.is_object()) return FieldProblem{"", "a JSON object", "object", ""};
    std::string pairs;
    for (const auto& c : KNOWN_COMBINATIONS)
        pairs +=
            (pairs.empty() ? "" : ", ") + std::string(c.protocol) + " " + std::string(c.data_rate);
    // Type faults are found per key, so the answer names the right field. After this loop both are
    // texts, and the next test fails only for a pair outside the table, such as IEEE with 5Gbps.
    for (std::string_view key : {"protocol", "data_rate"}) {
        const util::Json* value = member(config, key);
        if (!value || !value->is_string())
            return FieldProblem{std::string(key), "文本, 协议与速率为以下组合之一: " + pairs,
                                "combination", pairs};
    }
    if (!combination_of(config))
        return FieldProblem{"data_rate", "与协议匹配的速率, 组合为以下之一: " + pairs,
                            "rate_of_protocol", pairs};
    // A null language is refused, while the keys tested below let null pass.
    if (const util::Json* language = member(config, "language");
        language && !(language->is_string() && (*language == "zh" || *language == "en")))
        return FieldProblem{"language", "\"zh\" 或 \"en\"", "language", ""};
    for (std::string_view key : TEXT_KEYS)
        if (const util::Json* v = member(config, key); v && !v->is_null() && !v->is_string())
            return FieldProblem{std::string(key), "文本", "text", ""};
    for (std::string_view key : FLAG_KEYS)
        if (const util::Json* v = member(config, key); v && !v->is_null() && !v->is_boolean())
            return FieldProblem{std::string(key), "布尔值 (true 或 false)", "boolean", ""};
    // A fraction stored as a number, such as 2.5, is refused. Text passes unread, because
    // repeat_count_of reads unreadable text as 1 and clamps the rest.
    if (const util::Json* v = member(config, "repeat_count");
        v && !v->is_null() && !v->is_number_integer() && !v->is_number_unsigned() &&
        !v->is_string())
        return FieldProblem{"repeat_count", "整数", "integer", ""};
    return std::nullopt;
}

}  // namespace kesta::config
