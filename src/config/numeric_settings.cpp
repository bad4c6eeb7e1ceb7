/*
 * Checks numeric settings of the resources configuration against a table of ranges and defaults.
 * Reading a setting and the logging pass share one check, so what is logged as refused is also
 * what reading replaces.
 */
#include "config/numeric_settings.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/constants.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::config {

namespace {

constexpr std::array<NumericSetting, 4> NUMERIC_SETTINGS{{
    {"server_port", 1, 65535, DEFAULT_SERVER_PORT_STANDALONE, true},
    {"scope_port", 1, 65535, 0, true, true},
    {"vxi11_portmapper_port", 1, 65535, DEFAULT_VXI11_PORTMAPPER_PORT, true},
    // A pause after every plain command: more than a few seconds stalls a
    // step for hours, and no instrument needs it.
    {"scpi_command_pause_s", 0, 10, 0.1, false},
}};

// Whole numbers print without decimals, 65535 as "65535"; the 1e15 bound keeps the cast within
// long long.
std::string value_text(double v) {
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return util::full_precision(v);
}

const NumericSetting& setting_of(std::string_view key) {
    for (const auto& s : NUMERIC_SETTINGS)
        if (s.key == key) return s;
    throw std::invalid_argument("not a numeric setting: " + std::string(key));
}

// The value, or why it is refused; absent when the setting is not there.
struct Checked {
    std::optional<double> value;
    std::string refusal;
};

// An empty result means not set, which is no fault; otherwise either the value or the refusal is
// filled.
Checked check(const NumericSetting& s, const util::Json& value) {
    if (value.is_null()) return {};
    // Has to precede the range test, which would refuse 0 for scope_port, whose minimum is 1.
    if (s.unset_allowed && ((value.is_string() && value.get_ref<const std::string&>().empty()) ||
                            (value.is_number() && value.get<double>() == 0)))
        return {};
    std::optional<double> number;
    if (value.is_number()) number = value.get<double>();
    if (value.is_string())
        number = util::parse_decimal(util::trim(value.get_ref<const std::string&>()));
    if (!number) return {std::nullopt, "不是数值"};
    const double v = *number;
    // NaN compares false with both bounds, so only the isfinite test stops it.
    if (!std::isfinite(v) || v < s.min || v > s.max)
        return {std::nullopt, "超出范围 " + value_text(s.min) + " 至 " + value_text(s.max)};
    if (s.integer && v != std::floor(v)) return {std::nullopt, "应为整数"};
    return {v, {}};
}

}  // namespace

double numeric_setting(ConfigStore& store, std::string_view key, std::optional<double> fallback) {
    const NumericSetting& s = setting_of(key);
    // The caller's fallback wins over the table's default and is not range-checked itself.
    return check(s, store.get_resources_config_value(key))
        .value.value_or(fallback.value_or(s.fallback));
}

void check_numeric_settings(ConfigStore& store) {
    for (const auto& s : NUMERIC_SETTINGS) {
        const util::Json value = store.get_resources_config_value(s.key);
        const Checked checked = check(s, value);
        // Unset settings have no refusal either, so they are passed over silently.
        if (checked.refusal.empty()) continue;
        util::error("资源配置", std::string(s.key), "=", util::dump_json(value, -1),
                    checked.refusal + ", 已忽略, 使用默认值", value_text(s.fallback));
    }
}

}  // namespace kesta::config
