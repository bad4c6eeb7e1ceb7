#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_file.hpp"

namespace kesta::config {

struct KeyDefault {
    std::string_view key;
    std::string_view value;
};

// The pair layout's keys and the values the store completes a configuration
// with when it lacks them.
inline constexpr std::array<KeyDefault, 8> PAIR_LAYOUT_DEFAULTS{{
    {"pair1_1_select", "A/B/C/D"},
    {"pair1_2_select", ""},
    {"pair2_1_select", ""},
    {"pair2_2_select", ""},
    {"pair1_d_plus", "CH1"},
    {"pair1_d_minus", "CH3"},
    {"pair2_d_plus", "CH2"},
    {"pair2_d_minus", "CH4"},
}};

// The oscilloscope channels of one pair, as the configuration names them ("CH1").
struct ChannelSet {
    std::string d_plus, d_minus;
};

// Oscilloscope channel numbers ("1") of D+, D- and the differential signal;
// empty where the channel's text holds no digits.
struct ChannelNumbers {
    std::string dp, dn, diff;
};

// What a test run takes from the project configuration. The start reads it
// once and the run keeps it to its end; every reader of these members goes
// through run_settings_of, so a member has one default and one reading.
struct RunSettings {
    // The pairs captured together: pair1_1_select ("A/B/C/D" for one pair at
    // a time) and pair2_1_select form group 1, pair1_2_select and
    // pair2_2_select group 2. Trimmed; empty when not chosen.
    std::string pair1_1_select = "A/B/C/D";
    std::string pair2_1_select, pair1_2_select, pair2_2_select;
    // Set 1 (pair1_d_plus, pair1_d_minus) also captures every single-pair
    // step; set 2 (pair2_*) the second pair of a grouped one. Trimmed. An
    // absent key reads as the store completes it (PAIR_LAYOUT_DEFAULTS); one
    // that is not a text, or is empty, names no channel.
    std::array<ChannelSet, 2> channel_sets{{{"CH1", "CH3"}, {"CH2", "CH4"}}};
    std::string diff_channel = "CH1";  // signal_d_diff, when absent or empty too
    int repeat_count = 1;
    std::string linearity_test_method = "oscilloscope";
    std::string awg_type = "QX";  // "QX": the station drives the disturber itself
    bool slave_probe_differential = false;
    bool save_csv_files = false;
    bool save_differential_csv = false;
    std::string protocol = "IEEE";
    std::string data_rate = "10Gbps";

    ChannelNumbers channel_numbers() const;
};

// Why no test can start with a configuration: a key under `messages` of the
// test definition file and its placeholders.
struct SettingsRefusal {
    std::string message_key;
    util::Json params = util::Json::object();
};

struct RunSettingsRead {
    RunSettings settings;
    std::optional<SettingsRefusal> refusal;
};

// Never throws; a member of the wrong type reads as absent. Refused, in this
// order: an empty or unreadable configuration ("cannot_load_config"), a pair
// chosen twice ("pair_selection_duplicate"), a channel given to two signals
// ("pair_channel_duplicate"), and D+, D- or the differential channel without
// a number ("channel_config_not_found").
RunSettingsRead read_run_settings(const util::Json& config);

// The settings alone, for readers outside a start.
RunSettings run_settings_of(const util::Json& config);

}  // namespace kesta::config
