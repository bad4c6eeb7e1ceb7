/*
 * Pins how loosely typed JSON settings are read. The text, flag and number readers take a settings
 * object and a key, and a value of the wrong type counts as absent instead of raising an error.
 * The readers for the repeat count and the slave probe take the settings object alone and supply
 * their own defaults, and the channel number is cut out of a channel name.
 */
#include "config/config_values.hpp"

#include <gtest/gtest.h>

namespace cfg = kesta::config;
using kesta::util::Json;

namespace {

TEST(ConfigValues, WrongTypesReadAsAbsent) {
    const Json config{{"awg_type", "QX"},
                      {"scope_ip", 5},
                      {"slave_probe_differential", true},
                      {"save_csv_files", "true"},
                      {"repeat_count", "12"},
                      {"n1", 7},
                      {"n2", 3.9},
                      {"n3", " 4 "},
                      {"n4", "4x"},
                      {"n5", ""},
                      {"n6", nullptr},
                      {"n7", "+8"}};
    EXPECT_EQ(cfg::text_value(config, "awg_type", "x"), "QX");
    EXPECT_EQ(cfg::text_value(config, "scope_ip", "none"), "none");
    EXPECT_EQ(cfg::text_value(config, "missing"), "");
    EXPECT_TRUE(cfg::flag_value(config, "slave_probe_differential"));
    // The text "true" is not a JSON boolean, so the reader falls back to false.
    EXPECT_FALSE(cfg::flag_value(config, "save_csv_files"));
    EXPECT_TRUE(cfg::flag_value(config, "missing", true));

    struct Case {
        const char* key;
        std::optional<double> expected;
    };
    // An expected value of {} is nullopt. Surrounding blanks and a leading plus are accepted,
    // while trailing characters, as in "4x", make the whole text no number.
    const Case cases[] = {{"repeat_count", 12}, {"n1", 7},  {"n2", 3.9}, {"n3", 4},      {"n4", {}},
                          {"n5", {}},           {"n6", {}}, {"n7", 8},   {"missing", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cfg::number_value(config, c.key), c.expected);
    }
    EXPECT_EQ(cfg::number_value(Json::array(), "x"), std::nullopt);
}

// A hand-edited text reads as the same number would: "2.5" and 2.5 both
// run two trials, "3.0" three.
TEST(ConfigValues, RepeatCountIsClamped) {
    struct Case {
        Json value;
        int trials;
    };
    // Fractions are cut, not rounded, so 2.9 gives 2. Results are held within 1 to 999: "1e3" is
    // 1000 and becomes 999, and -3 becomes 1.
    const Case cases[] = {{"0", 1},     {5000, 999}, {"7", 7},   {-3, 1},    {"many", 1},
                          {nullptr, 1}, {2.9, 2},    {"2.5", 2}, {"3.0", 3}, {" 4 ", 4},
                          {"1e3", 999}, {true, 1},   {"-2", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(cfg::repeat_count_of(Json{{"repeat_count", c.value}}), c.trials);
    }
    EXPECT_EQ(cfg::repeat_count_of(Json::object()), 1);
}

TEST(ConfigValues, SlaveProbeIsSmaUnlessSetTrue) {
    EXPECT_FALSE(cfg::slave_probe_differential_of(Json::object()));
    EXPECT_FALSE(cfg::slave_probe_differential_of(Json{{"slave_probe_differential", "true"}}));
    EXPECT_FALSE(cfg::slave_probe_differential_of(Json::array()));
    EXPECT_TRUE(cfg::slave_probe_differential_of(Json{{"slave_probe_differential", true}}));
}

TEST(ConfigValues, ChannelNumber) {
    // The first run of digits counts, wherever it starts: "ch12x4" gives "12" and "C4H5" gives
    // "4".
    const std::pair<const char*, const char*> cases[] = {
        {"CH3", "3"}, {"ch12", "12"}, {"ch12x4", "12"}, {"CH", ""}, {"", ""}, {"C4H5", "4"}};
    for (const auto& [channel, number] : cases)
        EXPECT_EQ(cfg::_extract_channel_number(channel), number) << channel;
}

}  // namespace
