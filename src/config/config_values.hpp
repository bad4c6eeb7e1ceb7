#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_file.hpp"

namespace kesta::config {

// Readers of single configuration members that never throw: the page may
// store any JSON type under a key, and a wrong type reads as absent.

// A text member; `fallback` when missing, null or not a text.
std::string text_value(const util::Json& object, std::string_view key,
                       std::string_view fallback = "");

// A boolean member; `fallback` when missing or not a boolean.
bool flag_value(const util::Json& object, std::string_view key, bool fallback = false);

// A number member, also written as text (" 2.5 ", "1e3"). Absent when
// missing or unreadable.
std::optional<double> number_value(const util::Json& object, std::string_view key);

// Trials per step from `repeat_count`, a number or a numeric text read the
// same way ("2.9" and 2.9 both give 2): 1 when missing or unreadable,
// clamped to 1..999.
int repeat_count_of(const util::Json& config);

// Whether the slave pattern is probed differentially (false: SMA cables).
// Absent or not a boolean reads false, for every reader of the setting.
bool slave_probe_differential_of(const util::Json& config);

// The digits of a channel text ("CH3" gives "3", "ch12" gives "12"); empty,
// with a warning, when it holds none.
std::string _extract_channel_number(std::string_view channel);

// The protocol and data-rate pairs the station has limit dictionaries and
// item tree templates for.
struct Combination {
    std::string_view protocol;
    std::string_view data_rate;
};
inline constexpr std::array<Combination, 5> KNOWN_COMBINATIONS{{
    {"IEEE", "10Gbps"},
    {"MGBase-T", "5Gbps"},
    {"MGBase-T", "2.5Gbps"},
    {"NBase-T", "5Gbps"},
    {"NBase-T", "2.5Gbps"},
}};

bool is_known_combination(std::string_view protocol, std::string_view data_rate);
// The configuration's pair when it is one of the five, else absent.
std::optional<Combination> combination_of(const util::Json& config);

struct FieldProblem {
    std::string field;
    std::string expected;      // what the field must hold, for the log
    std::string kind;          // the same as a message key: messages.field_kind_<kind>
    std::string combinations;  // the protocol and rate pairs, where they matter
};

// Why a configuration sent for saving cannot be used: `protocol` and
// `data_rate` must name one of the five pairs, `language` must be "zh" or
// "en", and every other key the server reads must have its type (null counts
// as absent). Keys only the page uses may hold anything. Absent when sound.
std::optional<FieldProblem> config_save_problem(const util::Json& config);

}  // namespace kesta::config
