/*
 * Turns a project configuration into the settings of a test run and decides whether a run may
 * start with them. read_run_settings first builds the settings, reading each member by its own
 * rule for missing or blank input, and then checks them for conflicts. The first conflict found
 * becomes the refusal, and the settings stay filled in beside it. Nothing is kept between calls.
 */
#include "config/run_settings.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "config/config_values.hpp"
#include "util/text.hpp"

namespace kesta::config {

namespace {

// Text that is blank after trimming takes the fallback too, so a value of two spaces reads like a
// missing key.
std::string trimmed(const util::Json& config, std::string_view key, std::string_view fallback) {
    std::string value(util::trim(text_value(config, key)));
    return value.empty() ? std::string(fallback) : value;
}

std::string layout_default(std::string_view key) {
    for (const auto& [name, value] : PAIR_LAYOUT_DEFAULTS)
        if (name == key) return std::string(value);
    return {};
}

// The default goes in before trimming, so a text of blanks stays empty and means that no pair is
// chosen.
std::string selected_pair(const util::Json& config, std::string_view key) {
    return std::string(util::trim(text_value(config, key, layout_default(key))));
}

std::string channel_text(const util::Json& config, std::string_view key) {
    // A missing key must be told apart first: without pair2_d_minus the answer is CH4, while a
    // blank one stays empty and names no channel.
    if (!config.is_object() || !config.contains(key)) return layout_default(key);
    return std::string(util::trim(text_value(config, key)));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Values that occur more than once, in the order in which they first repeat.
std::vector<std::string> repeated(const std::vector<std::string>& values) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& v : values) {
        // A, B, A, A gives just A: the third value fails the insert and is noted, the fourth is
        // already in the list.
        if (!seen.insert(v).second && std::find(out.begin(), out.end(), v) == out.end())
            out.push_back(v);
    }
    return out;
}

// The raw configuration is needed beside the settings, since an empty one would read as complete,
// valid defaults.
std::optional<SettingsRefusal> refusal_of(const util::Json& config, const RunSettings& s) {
    if (!config.is_object() || config.empty()) return SettingsRefusal{"cannot_load_config"};

    std::vector<std::string> pairs;
    // A/B/C/D runs the pairs one at a time, so it is not a choice that could clash with another.
    if (!s.pair1_1_select.empty() && s.pair1_1_select != "A/B/C/D")
        pairs.push_back(s.pair1_1_select);
    for (const std::string* pair : {&s.pair1_2_select, &s.pair2_1_select, &s.pair2_2_select})
        if (!pair->empty()) pairs.push_back(*pair);
    if (const auto twice = repeated(pairs); !twice.empty())
        return SettingsRefusal{"pair_selection_duplicate", {{"pairs", joined(twice)}}};

    // The differential channel is left out: it defaults to CH1, as pair1_d_plus does, and would
    // make the default layout a duplicate.
    std::vector<std::string> channels;
    for (const ChannelSet& set : s.channel_sets) {
        for (const std::string* channel : {&set.d_plus, &set.d_minus})
            if (!channel->empty()) channels.push_back(*channel);
    }
    if (auto twice = repeated(channels); !twice.empty()) {
        // Sorted as text, so CH10 comes before CH2.
        std::sort(twice.begin(), twice.end());
        return SettingsRefusal{"pair_channel_duplicate", {{"channels", joined(twice)}}};
    }

    // Covers set 1 and the differential channel; set 2 may name no channel.
    const ChannelNumbers numbers = s.channel_numbers();
    if (numbers.dp.empty() || numbers.dn.empty() || numbers.diff.empty())
        return SettingsRefusal{"channel_config_not_found"};
    return std::nullopt;
}

}  // namespace

ChannelNumbers RunSettings::channel_numbers() const {
    return {_extract_channel_number(channel_sets[0].d_plus),
            _extract_channel_number(channel_sets[0].d_minus),
            _extract_channel_number(diff_channel)};
}

RunSettings run_settings_of(const util::Json& config) {
    RunSettings s;
    s.pair1_1_select = selected_pair(config, "pair1_1_select");
    s.pair2_1_select = selected_pair(config, "pair2_1_select");
    s.pair1_2_select = selected_pair(config, "pair1_2_select");
    s.pair2_2_select = selected_pair(config, "pair2_2_select");
    s.channel_sets = {
        ChannelSet{channel_text(config, "pair1_d_plus"), channel_text(config, "pair1_d_minus")},
        ChannelSet{channel_text(config, "pair2_d_plus"), channel_text(config, "pair2_d_minus")}};
    s.diff_channel = trimmed(config, "signal_d_diff", "CH1");
    s.repeat_count = repeat_count_of(config);
    s.linearity_test_method = trimmed(config, "linearity_test_method", "oscilloscope");
    s.awg_type = trimmed(config, "awg_type", "QX");
    s.slave_probe_differential = slave_probe_differential_of(config);
    s.save_csv_files = flag_value(config, "save_csv_files");
    s.save_differential_csv = flag_value(config, "save_differential_csv");
    s.protocol = trimmed(config, "protocol", "IEEE");
    s.data_rate = trimmed(config, "data_rate", "10Gbps");
    return s;
}

RunSettingsRead read_run_settings(const util::Json& config) {
    RunSettingsRead read{run_settings_of(config), std::nullopt};
    read.refusal = refusal_of(config, read.settings);
    return read;
}

}  // namespace kesta::config
