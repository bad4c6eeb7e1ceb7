#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/test_types.hpp"

namespace kesta::config {

// Every capture setup: PAIR_<A..D>_<test type>; the slave type exists for pair D only.
inline constexpr std::array<std::string_view, 61> CODE_PATTERNS{
    "PAIR_A_TM_2_MASTER",
    "PAIR_A_TM_6_POSITIVE",
    "PAIR_A_TM_6_NEGATIVE",
    "PAIR_A_TM_5",
    "PAIR_A_TM_4_P1",
    "PAIR_A_TM_4_P2",
    "PAIR_A_TM_4_P3",
    "PAIR_A_TM_4_P4",
    "PAIR_A_TM_4_P5",
    "PAIR_A_TM_4_P1_NONLINEAR",
    "PAIR_A_TM_4_P2_NONLINEAR",
    "PAIR_A_TM_4_P3_NONLINEAR",
    "PAIR_A_TM_4_P4_NONLINEAR",
    "PAIR_A_TM_4_P5_NONLINEAR",
    "PAIR_A_TM_5_RL",
    "PAIR_B_TM_2_MASTER",
    "PAIR_B_TM_6_POSITIVE",
    "PAIR_B_TM_6_NEGATIVE",
    "PAIR_B_TM_5",
    "PAIR_B_TM_4_P1",
    "PAIR_B_TM_4_P2",
    "PAIR_B_TM_4_P3",
    "PAIR_B_TM_4_P4",
    "PAIR_B_TM_4_P5",
    "PAIR_B_TM_4_P1_NONLINEAR",
    "PAIR_B_TM_4_P2_NONLINEAR",
    "PAIR_B_TM_4_P3_NONLINEAR",
    "PAIR_B_TM_4_P4_NONLINEAR",
    "PAIR_B_TM_4_P5_NONLINEAR",
    "PAIR_B_TM_5_RL",
    "PAIR_C_TM_2_MASTER",
    "PAIR_C_TM_6_POSITIVE",
    "PAIR_C_TM_6_NEGATIVE",
    "PAIR_C_TM_5",
    "PAIR_C_TM_4_P1",
    "PAIR_C_TM_4_P2",
    "PAIR_C_TM_4_P3",
    "PAIR_C_TM_4_P4",
    "PAIR_C_TM_4_P5",
    "PAIR_C_TM_4_P1_NONLINEAR",
    "PAIR_C_TM_4_P2_NONLINEAR",
    "PAIR_C_TM_4_P3_NONLINEAR",
    "PAIR_C_TM_4_P4_NONLINEAR",
    "PAIR_C_TM_4_P5_NONLINEAR",
    "PAIR_C_TM_5_RL",
    "PAIR_D_TM_2_MASTER",
    "PAIR_D_TM_6_POSITIVE",
    "PAIR_D_TM_6_NEGATIVE",
    "PAIR_D_TM_5",
    "PAIR_D_TM_4_P1",
    "PAIR_D_TM_4_P2",
    "PAIR_D_TM_4_P3",
    "PAIR_D_TM_4_P4",
    "PAIR_D_TM_4_P5",
    "PAIR_D_TM_4_P1_NONLINEAR",
    "PAIR_D_TM_4_P2_NONLINEAR",
    "PAIR_D_TM_4_P3_NONLINEAR",
    "PAIR_D_TM_4_P4_NONLINEAR",
    "PAIR_D_TM_4_P5_NONLINEAR",
    "PAIR_D_TM_5_RL",
    "PAIR_D_TM_3_SLAVE",
};

inline constexpr std::array<std::string_view, 17> ALGORITHMS{
    "TX_TIMING_JITTER_MASTER",
    "TX_CLOCK_FREQ",
    "MAXIMUM_OUTPUT_DROOP",
    "TX_POWER_SPECTRAL_DENSITY",
    "POWER_LEVEL",
    "TWO_TONE_FREQ_P1",
    "TWO_TONE_FREQ_P2",
    "TWO_TONE_FREQ_P3",
    "TWO_TONE_FREQ_P4",
    "TWO_TONE_FREQ_P5",
    "TWO_TONE_FREQ_P1_NONLINEAR",
    "TWO_TONE_FREQ_P2_NONLINEAR",
    "TWO_TONE_FREQ_P3_NONLINEAR",
    "TWO_TONE_FREQ_P4_NONLINEAR",
    "TWO_TONE_FREQ_P5_NONLINEAR",
    "MDI_RETURN_LOSS",
    "TX_TIMING_JITTER_SLAVE",
};

// The row of a name of the enumeration; null for any other name, such as
// the slave type on a pair other than D.
const TestType* test_type_of(std::string_view pattern);
bool is_code_pattern(std::string_view name);
bool is_algorithm(std::string_view name);

// The measurements computed from a code pattern; empty for a name outside
// the enumeration.
std::vector<std::string_view> algorithms_for_pattern(std::string_view pattern);
// The offline key holding a pattern's capture; absent outside the enumeration.
std::optional<std::string_view> offline_key_for_pattern(std::string_view pattern);

// "PAIR_C_..." gives "C"; absent unless the name starts with PAIR_, A..D and '_'.
std::optional<std::string> extract_pair_from_pattern_name(std::string_view name);
// Digits after the first "_P" that is followed by a digit ("PAIR_A_TM_4_P5" gives "5").
std::optional<std::string> extract_dt_from_pattern_name(std::string_view name);
// Digits after the first "TM_" that is followed by a digit ("PAIR_B_TM_5_RL" gives "5").
std::optional<std::string> extract_test_mode_from_pattern_name(std::string_view name);

struct ParsedPattern {
    std::string pair;       // first character after an optional "PAIR_"
    std::string test_type;  // after the first '_' of the rest, or all of it
};
// Absent only for a name that is empty once "PAIR_" is dropped.
std::optional<ParsedPattern> parse_pattern(std::string_view name);
// The row of the test type parse_pattern finds in a name, whatever its
// pair: what the queue orders and connects by.
const TestType* find_test_type_in(std::string_view pattern);

// One of the four PAIR_<x>_TM_5_RL: network analyzer, calibration required.
bool is_return_loss_pattern(std::string_view pattern);
bool is_spectrum_analyzer_pattern(std::string_view pattern, std::string_view linearity_test_method);
// The station itself drives the disturber of this pattern.
bool is_qx_disturber_pattern(std::string_view pattern, std::string_view awg_type);
bool is_differential_probe_slave(std::string_view pattern, bool slave_probe_differential);
// One of the eight PAIR_<x>_TM_6_POSITIVE / _NEGATIVE.
bool is_droop_pattern(std::string_view pattern);
// Fixture area TC2 and no pair-change prompt.
bool is_slave_step(std::string_view pattern);
// Positive droop followed by negative droop of the same pair and mode: both
// are saved in one go.
bool is_droop_pair(std::string_view first_pattern, std::string_view next_pattern);

}  // namespace kesta::config
