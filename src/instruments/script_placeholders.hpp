#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "instruments/script_context.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments {

// What the placeholders of a plain command are filled with.
struct PlainCommandValues {
    // The caller's own values; substituted first, so they win.
    std::optional<util::Json> placeholder_values;
    std::string data_rate;  // the data-rate text ("2.5"); need not be a number
    ChannelNumbers channels;
    double awg_voltage = 0.3;  // V
    std::optional<std::string> code_pattern;
};

// Fills a plain command in this order: the caller's values, {chDp} {chDn}
// {chDiff}, the multi-pair placeholders (through `multi_pair`, called only
// when one of them is present), the values derived from the data rate,
// {awg_voltage} and {code_pattern}. Placeholders without a value stay.
std::string fill_plain_command(std::string command, const PlainCommandValues& values,
                               const std::function<std::string(std::string)>& multi_pair);

// The text of one rate-derived placeholder ("droop_time_scale", ...,
// "sweep_points") at the data-rate text `data_rate`; the fixed fall-back
// text when the rate is not a positive number. Absent for other names.
std::optional<std::string> rate_placeholder_text(std::string_view name, std::string_view data_rate);

}  // namespace kesta::instruments
