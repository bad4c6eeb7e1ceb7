#include "config/config_values.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace kesta::config {

namespace {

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

std::optional<long long> integer_value(const util::Json& object, std::string_view key) {
    const util::Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<long long>();
    if (value->is_number_unsigned()) {
        auto u = value->get<unsigned long long>();
        if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (!value->is_string()) return std::nullopt;
    std::string_view text = value->get_ref<const std::string&>();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

int repeat_count_of(const util::Json& config) {
    const long long n = integer_value(config, "repeat_count").value_or(1);
    return static_cast<int>(std::clamp<long long>(n, 1, 999));
}

}  // namespace kesta::config
