/*
 * Checks how a JSON configuration is read into run settings, and which configurations are refused
 * instead. Inputs mostly come from stored(), which overlays chosen changes on a completed
 * configuration. One test compares the values run_settings_of returns for defaults and for
 * overrides; the other runs a table through read_run_settings and compares the refusal's message
 * key and parameters.
 */
#include "config/run_settings.hpp"

#include <gtest/gtest.h>

namespace cfg = kesta::config;
using kesta::util::Json;

namespace {

// A configuration as the store hands it out: the pair layout completed.
Json stored(Json changes = Json::object()) {
    Json config{{"language", "en"}, {"protocol", "IEEE"}, {"data_rate", "10Gbps"}};
    for (const auto& [key, value] : cfg::PAIR_LAYOUT_DEFAULTS)
        config[std::string(key)] = value;
    // Merged last so that a change wins over the layout default of the same key.
    config.update(changes);
    return config;
}

TEST(RunSettings, MembersWithTheirDefaults) {
    const cfg::RunSettings plain = cfg::run_settings_of(stored());
    EXPECT_EQ(plain.pair1_1_select, "A/B/C/D");
    EXPECT_EQ(plain.channel_sets[0].d_plus + plain.channel_sets[0].d_minus, "CH1CH3");
    EXPECT_EQ(plain.channel_sets[1].d_plus + plain.channel_sets[1].d_minus, "CH2CH4");
    const cfg::ChannelNumbers numbers = plain.channel_numbers();
    // The numbers are strings, so + joins them: "1" for D+, "3" for D- and "1" for the
    // differential channel give "131".
    EXPECT_EQ(numbers.dp + numbers.dn + numbers.diff, "131");
    EXPECT_EQ(plain.repeat_count, 1);
    EXPECT_EQ(plain.linearity_test_method, "oscilloscope");
    EXPECT_EQ(plain.awg_type, "QX");
    EXPECT_FALSE(plain.slave_probe_differential || plain.save_csv_files ||
                 plain.save_differential_csv);

    // Padded text is trimmed, and the repeat count arrives as the string "3" but is read as a
    // number. pair1_d_plus now equals the second set's CH2, yet run_settings_of still returns
    // settings.
    const cfg::RunSettings set = cfg::run_settings_of(stored({{"pair2_1_select", " B "},
                                                              {"pair1_d_plus", " CH2 "},
                                                              {"signal_d_diff", "CH4"},
                                                              {"repeat_count", "3"},
                                                              {"linearity_test_method", " "},
                                                              {"awg_type", "manual"},
                                                              {"slave_probe_differential", true},
                                                              {"save_csv_files", true},
                                                              {"data_rate", "5Gbps"}}));
    EXPECT_EQ(set.pair2_1_select, "B");
    EXPECT_EQ(set.channel_sets[0].d_plus, "CH2");
    EXPECT_EQ(set.channel_numbers().diff, "4");
    EXPECT_EQ(set.repeat_count, 3);
    // An empty method is the oscilloscope's, as for the analysis.
    EXPECT_EQ(set.linearity_test_method, "oscilloscope");
    EXPECT_EQ(set.awg_type, "manual");
    EXPECT_TRUE(set.slave_probe_differential && set.save_csv_files);
    EXPECT_EQ(set.data_rate, "5Gbps");
}

TEST(RunSettings, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        Json config;
        const char* refusal;  // "" when the start may go on
        // Left out, this is an empty object, so such a refusal must carry no parameters.
        Json params = Json::object();
    };
    // Duplicates are found after trimming: " B" in pair1_2 matches "B" in pair2_1. Giving pair 2
    // CH3 and CH1 repeats pair 1's default CH1 and CH3, reported as "CH1, CH3".
    const Case cases[] = {
        {"the shipped layout", stored(), ""},
        {"no configuration", Json::object(), "cannot_load_config"},
        {"not an object", Json::array(), "cannot_load_config"},
        {"a differential channel left out is CH1",
         [] {
             // stored() can only add or replace members, so a missing one has to be erased
             // afterwards.
             Json c = stored();
             c.erase("signal_d_diff");
             return c;
         }(),
         ""},
        {"an absent D+ reads as the store completes it",
         [] {
             // Absent differs from null: this start may go on, while the null D+ below is refused.
             Json c = stored();
             c.erase("pair1_d_plus");
             return c;
         }(),
         ""},
        {"a null D+ names no channel", stored({{"pair1_d_plus", nullptr}}),
         "channel_config_not_found"},
        {"a D+ of another type names none", stored({{"pair1_d_plus", 1}}),
         "channel_config_not_found"},
        {"an empty D-", stored({{"pair1_d_minus", "  "}}), "channel_config_not_found"},
        {"a channel without digits", stored({{"signal_d_diff", "CHX"}}),
         "channel_config_not_found"},
        {"a pair chosen twice, spaces aside",
         stored({{"pair1_1_select", "A"}, {"pair2_1_select", "B"}, {"pair1_2_select", " B"}}),
         "pair_selection_duplicate", Json{{"pairs", "B"}}},
        {"channels given twice, sorted",
         stored({{"pair2_d_plus", "CH3"}, {"pair2_d_minus", "CH1"}}), "pair_channel_duplicate",
         Json{{"channels", "CH1, CH3"}}},
        {"the duplicate pair is told before the channel",
         stored({{"pair1_1_select", "A"}, {"pair2_1_select", "A"}, {"pair1_d_plus", nullptr}}),
         "pair_selection_duplicate", Json{{"pairs", "A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cfg::RunSettingsRead read = cfg::read_run_settings(c.config);
        if (std::string(c.refusal).empty()) {
            // The streamed message is evaluated only when the expectation fails, that is, when
            // there is a refusal to dereference.
            EXPECT_FALSE(read.refusal) << read.refusal->message_key;
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference the refusal; a failure
        // here also skips the remaining rows.
        ASSERT_TRUE(read.refusal);
        EXPECT_EQ(read.refusal->message_key, c.refusal);
        EXPECT_EQ(read.refusal->params, c.params);
    }
}

}  // namespace
