#pragma once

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

// An integer member, also written as text ("5"); a fractional number is
// truncated. Absent when missing or unreadable.
std::optional<long long> integer_value(const util::Json& object, std::string_view key);

// Trials per step from `repeat_count`: 1 when missing or unreadable,
// clamped to 1..999.
int repeat_count_of(const util::Json& config);

}  // namespace kesta::config
