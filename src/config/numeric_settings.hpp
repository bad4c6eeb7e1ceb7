#pragma once

#include <optional>
#include <string_view>

#include "config/config_store.hpp"

namespace kesta::config {

// The resources-configuration settings that take a number, with the range a
// sound value lies in. A value outside it, or not a number, is refused: the
// default stands in for it, and the start says so in the log.
struct NumericSetting {
    std::string_view key;
    double min;
    double max;
    double fallback;
    bool integer;
    // Empty text or 0 also mean "not set" (a raw-socket port).
    bool unset_allowed = false;
};

// The setting's value when it is a number in its range, else `fallback` or
// the setting's default. Silent: the start logs.
double numeric_setting(ConfigStore& store, std::string_view key,
                       std::optional<double> fallback = std::nullopt);

// Logs each numeric setting that is refused, with the default used instead.
// The server and kesta-capture call it once at start.
void check_numeric_settings(ConfigStore& store);

}  // namespace kesta::config
