/*
 * Checks how the commands of a test step are found in a JSON tree of templates and how their
 * placeholders are filled, without any instrument or file. Most lookups run against the one tree
 * from `texts()`, where each script carries a distinct text, so the expected array shows which
 * template or default supplied it. The later tests call the two multi-pair functions directly,
 * with grouped steps built in code.
 */
#include "instruments/script_lookup.hpp"

#include <gtest/gtest.h>

namespace kesta::instruments {
namespace {

using util::Json;

ScriptStep single(std::string pattern) {
    ScriptStep step;
    step.code_pattern = std::move(pattern);
    return step;
}

ScriptStep grouped(std::vector<std::string> patterns, std::vector<std::string> pairs,
                   Json mapping) {
    ScriptStep step;
    // Copied out before `patterns` is moved from below. The list must not be empty, since
    // `front()` has no element to return then.
    step.code_pattern = patterns.front();
    step.is_grouped = true;
    step.code_patterns = std::move(patterns);
    step.pairs = std::move(pairs);
    step.channel_mapping = std::move(mapping);
    return step;
}

// Default scripts name their key, so a test sees which one was taken.
Json defaults(std::string_view key) {
    return Json::array({"DEFAULT " + std::string(key)});
}

Json lookup(const Json& texts, const std::optional<ScriptStep>& step, std::string_view key,
            LookupSettings settings = {}) {
    return _get_commands_for_step(texts, step, key, defaults, settings);
}

// A pattern defined through two levels of templates, a circle, and the
// slave pattern's probe and SMA sub-templates.
const Json& texts() {
    // Parsed once, on the first call, and shared by the tests as a constant.
    static const Json t = Json::parse(R"({
      "code_pattern_ui": {
        "PAIR_B_TM_4_P3": {"template": "T_FIRST"},
        "PAIR_A_TM_5": {"scpi_setup": [], "scpi_save": "not a list"},
        "PAIR_C_TM_2_MASTER": {"template": "T_CIRCLE_1"},
        "PAIR_D_TM_3_SLAVE": {"template": "T_SLAVE"},
        "PAIR_A_TM_2_MASTER": {"template": "T_GROUP"},
        "PAIR_B_TM_2_MASTER": {"template": "T_GROUP"},
        "PAIR_A_TM_6_POSITIVE": {"template": "T_MISSING", "scpi_template": "T_EMPTY"}
      },
      "T_FIRST": {"scpi_template": "T_SECOND", "scpi_setup": ["FIRST {pair}"]},
      "T_SECOND": {"scpi_save": [":CH{pair}:TONE {dt} {data_rate}", 7, "{code_pattern}"]},
      "T_CIRCLE_1": {"template": "T_CIRCLE_2"},
      "T_CIRCLE_2": {"scpi_template": "T_CIRCLE_1", "template": "T_LEAF"},
      "T_LEAF": {"scpi_save": ["LEAF {pair}"]},
      "T_SLAVE": {"probe_template": "T_PROBE", "sma_template": "T_SMA"},
      "T_PROBE": {"scpi_save": ["PROBE"], "template": "T_SLAVE_COMMON"},
      "T_SMA": {"scpi_save": ["SMA"], "template": "T_SLAVE_COMMON"},
      "T_SLAVE_COMMON": {"probe_template": "T_PROBE_SETUP", "sma_template": "T_SMA_SETUP"},
      "T_PROBE_SETUP": {"scpi_setup": ["PROBE SETUP"]},
      "T_SMA_SETUP": {"scpi_setup": ["SMA SETUP"]},
      "T_GROUP": {"scpi_save": ["SINGLE {pair}"],
                  "scpi_save_multi_pair": ["GROUP {pair} {code_pattern} {pair2_code_pattern}"]},
      "T_EMPTY": {}
    })");
    return t;
}

TEST(ScriptLookup, TemplateChainFillsPairDualToneAndRate) {
    LookupSettings settings;
    settings.data_rate = "2.5";
    // The first template holds the key itself.
    EXPECT_EQ(lookup(texts(), single("PAIR_B_TM_4_P3"), "scpi_setup", settings),
              Json::array({"FIRST B"}));
    // Two levels: template, then its scpi_template; elements that are not text pass unchanged.
    EXPECT_EQ(lookup(texts(), single("PAIR_B_TM_4_P3"), "scpi_save", settings),
              Json::parse(R"([":CHB:TONE 3 2.5", 7, "{code_pattern}"])"));
}

TEST(ScriptLookup, WhatAPatternHoldsEndsTheSearch) {
    // An empty array means no commands, not the default script.
    EXPECT_EQ(lookup(texts(), single("PAIR_A_TM_5"), "scpi_setup"), Json::array());
    // The value's type is not checked: a text in place of an array comes back as it stands, and no
    // default replaces it.
    EXPECT_EQ(lookup(texts(), single("PAIR_A_TM_5"), "scpi_save"), Json("not a list"));
}

TEST(ScriptLookup, NothingFoundGivesTheMatchingDefault) {
    // `defaults` would answer any key, so the empty array in the last row shows that no default is
    // taken for that key.
    const std::pair<const char*, Json> cases[] = {
        {"scpi_setup", defaults("default_scpi_setup")},
        {"scpi_save", defaults("default_scpi_save")},
        {"scpi_setup_multi_pair", defaults("default_scpi_setup_multi_pair")},
        {"scpi_save_multi_pair", defaults("default_scpi_save_multi_pair")},
        {"scpi_open_calibration", Json::array()},
    };
    for (const auto& [key, expected] : cases) {
        // A missing template, then an empty one: both logged and passed over.
        EXPECT_EQ(lookup(texts(), single("PAIR_A_TM_6_POSITIVE"), key), expected) << key;
        // A pattern without an entry at all.
        EXPECT_EQ(lookup(texts(), single("PAIR_D_TM_5"), key), expected) << key;
    }
    // Without a step, or without the "code_pattern_ui" section, the result is empty even for a key
    // that has a default. That differs from the loop above, where the section exists and only the
    // pattern's entry is missing.
    EXPECT_EQ(lookup(texts(), std::nullopt, "scpi_setup"), Json::array());
    EXPECT_EQ(lookup(Json::object(), single("PAIR_A_TM_5"), "scpi_setup"), Json::array());
}

TEST(ScriptLookup, CircularReferenceIsSkippedAndTheNextKeyTried) {
    // T_CIRCLE_1 leads to T_CIRCLE_2, which points both back to T_CIRCLE_1 and on to T_LEAF. The
    // reference back must not end the search, or T_LEAF's script would be lost.
    EXPECT_EQ(lookup(texts(), single("PAIR_C_TM_2_MASTER"), "scpi_save"), Json::array({"LEAF C"}));
    // T_LEAF has no setup script, so both ways out of T_CIRCLE_2 come to nothing and the default
    // is used.
    EXPECT_EQ(lookup(texts(), single("PAIR_C_TM_2_MASTER"), "scpi_setup"),
              defaults("default_scpi_setup"));
}

TEST(ScriptLookup, SlavePatternFollowsProbeOrSmaAtEveryLevel) {
    // `sma` keeps its default settings, which choose the SMA branch.
    LookupSettings probe, sma;
    probe.slave_probe_differential = true;
    EXPECT_EQ(lookup(texts(), single("PAIR_D_TM_3_SLAVE"), "scpi_save", probe),
              Json::array({"PROBE"}));
    EXPECT_EQ(lookup(texts(), single("PAIR_D_TM_3_SLAVE"), "scpi_save", sma), Json::array({"SMA"}));
    // The choice is made twice here: T_SLAVE to T_PROBE, which has no setup script, then by its
    // template to T_SLAVE_COMMON, and from there to T_PROBE_SETUP.
    EXPECT_EQ(lookup(texts(), single("PAIR_D_TM_3_SLAVE"), "scpi_setup", probe),
              Json::array({"PROBE SETUP"}));
    EXPECT_EQ(lookup(texts(), single("PAIR_D_TM_3_SLAVE"), "scpi_setup", sma),
              Json::array({"SMA SETUP"}));
}

TEST(ScriptLookup, GroupedStepTakesTheMultiPairFormWithItsMainPattern) {
    const ScriptStep step =
        grouped({"PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"}, {"A", "B"}, Json::object());
    // The caller asks for the plain key and a grouped step gets the "_multi_pair" script, although
    // T_GROUP holds both. Here {code_pattern} is filled, while {pair2_code_pattern} is left over;
    // `_replace_multi_pair_placeholders` is the function that fills that one.
    EXPECT_EQ(lookup(texts(), step, "scpi_save"),
              Json::array({"GROUP A PAIR_A_TM_2_MASTER {pair2_code_pattern}"}));
    // No multi-pair form: the single-pair script, then the single-pair default.
    EXPECT_EQ(lookup(texts(), step, "scpi_setup"), defaults("default_scpi_setup"));
    ScriptStep other = step;
    // The step's `code_pattern` now differs from the first entry of its `code_patterns`. The
    // result, with pair B, shows that the search follows `code_pattern`.
    other.code_pattern = "PAIR_B_TM_4_P3";
    EXPECT_EQ(lookup(texts(), other, "scpi_setup"), Json::array({"FIRST B"}));
}

TEST(MultiPairPlaceholders, GroupedStepUsesItsMappingThenTheConfiguration) {
    const std::string text =
        ":CH{pair1ChDp};:CH{pair1ChDn};:CH{pair2ChDp};:CH{pair2ChDn};"
        "{pair1_code_pattern};{pair2_code_pattern}";
    // These names do not occur in the mappings, so a 5 to 8 in a result can only come from the
    // configuration.
    const ChannelSetNames configured{"CH5", "CH6", "CH7", "CH8"};
    // The text already has "CH" before each placeholder, so only the number of a mapped name is
    // put in; the lower-case "ch4" must give 4 as well.
    const Json mapping_a_only = {{"pair_A", {{"d_plus", "CH2"}, {"d_minus", "ch4"}}}};
    const Json mapping_a_empty_c = {{"pair_A", {{"d_plus", "CH2"}, {"d_minus", "CH4"}}},
                                    {"pair_C", Json::object()}};
    const ScriptStep ac = grouped({"PAIR_A_TM_5", "PAIR_C_TM_5"}, {"A", "C"}, mapping_a_only);
    const ScriptStep ac_empty =
        grouped({"PAIR_A_TM_5", "PAIR_C_TM_5"}, {"A", "C"}, mapping_a_empty_c);
    const ScriptStep one = grouped({"PAIR_A_TM_5"}, {"A"}, mapping_a_only);
    // The mapping is broken in that `d_plus` is a number instead of a text, and `d_minus` is
    // absent.
    const ScriptStep broken =
        grouped({"PAIR_A_TM_5", "PAIR_C_TM_5"}, {"A", "C"}, {{"pair_A", {{"d_plus", 3}}}});

    struct Case {
        const char* name;
        std::optional<ScriptStep> step;
        std::optional<ChannelSetNames> configured;
        bool channels;
        std::string expected;
    };
    // In the first row pair A takes 2 and 4 from the mapping, and pair C, absent there, takes 7
    // and 8 from the configuration. With only one pair in the step, the second pair's channels
    // stay as placeholders but its code pattern becomes the PAIR_X passed in. A broken mapping
    // discards the step's code patterns too, so both become PAIR_X.
    const Case cases[] = {
        {"mapping, pair C from the configuration", ac, configured, true,
         ":CH2;:CH4;:CH7;:CH8;PAIR_A_TM_5;PAIR_C_TM_5"},
        {"an empty entry counts as missing", ac_empty, configured, true,
         ":CH2;:CH4;:CH7;:CH8;PAIR_A_TM_5;PAIR_C_TM_5"},
        {"configuration defaults, as the store completes them", ac, std::nullopt, true,
         ":CH2;:CH4;:CH2;:CH4;PAIR_A_TM_5;PAIR_C_TM_5"},
        {"a pair the step lacks stays", one, configured, true,
         ":CH2;:CH4;:CH{pair2ChDp};:CH{pair2ChDn};PAIR_A_TM_5;PAIR_X"},
        {"channels not asked for", ac, configured, false,
         ":CH{pair1ChDp};:CH{pair1ChDn};:CH{pair2ChDp};:CH{pair2ChDn};PAIR_A_TM_5;PAIR_C_TM_5"},
        {"not grouped: code patterns only", single("PAIR_X"), configured, true,
         ":CH{pair1ChDp};:CH{pair1ChDn};:CH{pair2ChDp};:CH{pair2ChDn};PAIR_X;PAIR_X"},
        {"no step", std::nullopt, configured, true,
         ":CH{pair1ChDp};:CH{pair1ChDn};:CH{pair2ChDp};:CH{pair2ChDn};PAIR_X;PAIR_X"},
        {"a broken mapping falls back to the configuration", broken, configured, true,
         ":CH5;:CH6;:CH7;:CH8;PAIR_X;PAIR_X"},
        {"and to the default sets without one", broken, std::nullopt, true,
         ":CH1;:CH3;:CH2;:CH4;PAIR_X;PAIR_X"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_replace_multi_pair_placeholders(text, c.step, std::string("PAIR_X"), c.channels,
                                                   c.configured),
                  c.expected)
            << c.name;
    }
    // The fallback is the argument and not the step's own pattern: with no argument the
    // placeholder becomes empty, not "P".
    EXPECT_EQ(_replace_multi_pair_placeholders("{pair1_code_pattern}", single("P"), std::nullopt,
                                               false, configured),
              "");
    // {chDp} is not one of the multi-pair placeholders and has to survive.
    EXPECT_EQ(_replace_multi_pair_placeholders("plain {chDp}", ac, std::nullopt, true, configured),
              "plain {chDp}");
}

TEST(MultiPairCommands, MainPatternFillsEveryTextCommand) {
    ScriptStep step = grouped({"PAIR_C_TM_4_P2", "PAIR_D_TM_4_P2"}, {"C", "D"}, Json::object());
    // With `code_pattern` empty, the first of `code_patterns` serves as the main pattern.
    // PAIR_C_TM_4_P2 gives C for {pair} and 2 for {dt}, hence "C2"; the number 1 is not text and
    // passes unchanged.
    step.code_pattern.clear();
    EXPECT_EQ(_process_multi_pair_commands(
                  Json::parse(R"(["{pair}{dt} {data_rate} {code_pattern}", 1])"), step, "5"),
              Json::parse(R"(["C2 5 PAIR_C_TM_4_P2", 1])"));
    EXPECT_EQ(_process_multi_pair_commands(Json::array(), step, "5"), Json::array());
    // A value that is not an array is handed back untouched.
    EXPECT_EQ(_process_multi_pair_commands(Json("x"), step, "5"), Json("x"));
}

}  // namespace
}  // namespace kesta::instruments
