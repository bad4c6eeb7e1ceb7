/*
 * Replaces the placeholders of one plain command by text, in a fixed order in which each stage
 * works on what the stage before left. A placeholder filled early is thus out of reach for later
 * stages, which is how the caller's values take precedence. The values that depend on the data
 * rate come from a table of formulas with fixed fallback texts, shared by both public functions.
 * No state is kept.
 */
#include "instruments/script_placeholders.hpp"

#include <array>
#include <cmath>

#include "config/text_lookup.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace {

// One row per derived value. The formula is a plain function pointer, so the lambdas in the table
// must not capture anything.
struct RatePlaceholder {
    std::string_view name;
    std::string (*value)(double rate);  // rate: Gb/s, positive
    std::string_view fallback;          // when the rate is not a number
};

// Gives a whole number without decimal point or exponent: 50'000'000 times 2.5 becomes
// "125000000".
std::string whole(double value) {
    return std::to_string(std::llround(value));
}

// Droop windows scale with the symbol time, but 2.5 Gb/s keeps the 5 Gb/s
// offset and a wider scale, as the droop measurement expects.
constexpr std::array<RatePlaceholder, 8> RATE_PLACEHOLDERS = {{
    {"droop_time_scale",
     [](double r) { return util::full_precision(r == 2.5 ? 1e-07 : 2e-07 / r); }, "20e-9"},
    {"droop_time_offset",
     [](double r) { return util::full_precision(r == 2.5 ? 1.5e-07 : 7.5e-07 / r); }, "0.00000001"},
    {"cursor_bx", [](double r) { return util::full_precision(1e-08 + 8e-07 / r); }, "0.00000001"},
    {"vna_stop_frequency", [](double r) { return whole(50'000'000.0 * r); }, "500000000"},
    {"end_frequency", [](double r) { return whole(40'000'000.0 * r); }, "400000000"},
    {"center_frequency", [](double r) { return whole(20'000'000.0 * r); }, "400000000"},
    {"resolution_bandwidth",
     [](double r) { return util::full_precision(r == 10 ? 100000.0 : 10000.0); }, "100e3"},
    {"sweep_points", [](double r) { return std::string(r == 10 ? "10000" : "2000"); }, "10000"},
}};

// Used only to detect that the multi-pair stage is needed; the replacement itself is left to the
// callback.
constexpr std::array<std::string_view, 6> MULTI_PAIR_PLACEHOLDERS = {
    "{pair1ChDp}", "{pair1ChDn}",          "{pair2ChDp}",
    "{pair2ChDn}", "{pair1_code_pattern}", "{pair2_code_pattern}"};

// Zero, negative and non-finite rates are refused along with text that is no number, because
// several formulas divide by the rate.
std::optional<double> positive_rate(std::string_view data_rate) {
    const auto rate = util::parse_decimal(data_rate);
    if (!rate || !std::isfinite(*rate) || *rate <= 0) return std::nullopt;
    return rate;
}

}  // namespace

std::optional<std::string> rate_placeholder_text(std::string_view name,
                                                 std::string_view data_rate) {
    for (const auto& p : RATE_PLACEHOLDERS) {
        if (p.name != name) continue;
        const auto rate = positive_rate(data_rate);
        // At "10" droop_time_scale is 2e-07 / 10 = 2e-08; a rate text that is no positive number
        // gives "20e-9" instead.
        return rate ? p.value(*rate) : std::string(p.fallback);
    }
    return std::nullopt;
}

std::string fill_plain_command(std::string command, const PlainCommandValues& values,
                               const std::function<std::string(std::string)>& multi_pair) {
    // Values that are not an object are ignored, and the command goes on with the regular stages.
    if (values.placeholder_values && values.placeholder_values->is_object()) {
        command = config::replace_placeholders_in_text(command, std::nullopt, std::nullopt,
                                                       *values.placeholder_values, values.data_rate)
                      .get<std::string>();
    }
    // A chDp given by the caller has been filled by now, so the pattern's own channel applies only
    // where the caller gave none.
    util::replace_all(command, "{chDp}", values.channels.dp);
    util::replace_all(command, "{chDn}", values.channels.dn);
    util::replace_all(command, "{chDiff}", values.channels.diff);
    for (std::string_view p : MULTI_PAIR_PLACEHOLDERS) {
        // One hit is enough, since the callback receives the whole command and handles all six.
        // Without a callback they stay in the text.
        if (command.find(p) != std::string::npos) {
            if (multi_pair) command = multi_pair(std::move(command));
            break;
        }
    }
    for (const auto& p : RATE_PLACEHOLDERS) {
        std::string placeholder(1, '{');
        placeholder.append(p.name).push_back('}');
        if (command.find(placeholder) == std::string::npos) continue;
        // The name comes from the table itself, so the result is present and can be dereferenced.
        util::replace_all(command, placeholder, *rate_placeholder_text(p.name, values.data_rate));
    }
    // A voltage that is not finite would print as text no instrument can read as a number, so the
    // fixed value is sent.
    const std::string voltage =
        std::isfinite(values.awg_voltage) ? util::full_precision(values.awg_voltage) : "0.3";
    util::replace_all(command, "{awg_voltage}", voltage);
    if (values.code_pattern) util::replace_all(command, "{code_pattern}", *values.code_pattern);
    return command;
}

}  // namespace kesta::instruments
