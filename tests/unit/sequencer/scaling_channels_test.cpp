/*
 * Checks which scope channels are scaled for a step: the standard D+/D- channels, one set of
 * channels for each of the step's pairs, or the single differential channel. Each table row gives
 * a step, configuration changes and the probe kind to scaling_channels_for, and describe turns the
 * answer into a short text to compare. The configuration is first filled with the layout defaults,
 * so a row lists just what differs from them.
 */
#include "sequencer/scaling_channels.hpp"

#include <gtest/gtest.h>

namespace kesta::sequencer {
namespace {

using Case = instruments::ScalingChannels::Case;

TestStep grouped(util::Json mapping, std::vector<std::string> pairs = {"A", "C"}) {
    TestStep step;
    step.code_pattern = "PAIR_A_TM_2_MASTER";
    step.is_grouped = true;
    step.pairs = std::move(pairs);
    step.channel_mapping = std::move(mapping);
    return step;
}

// Pairs are printed whatever the case, so a differential result that also carried pairs would not
// match "diff 1".
std::string describe(const instruments::ScalingChannels& c) {
    std::string out = c.kind == Case::Standard  ? "standard"
                      : c.kind == Case::Grouped ? "grouped"
                                                : "diff";
    for (const auto& p : c.pairs)
        out += " " + p.dp + "/" + p.dn;
    if (c.kind == Case::Differential) out += " " + c.diff;
    return out;
}

TEST(ScalingChannels, CaseAndNumbersFromTheStepAndTheConfiguration) {
    const util::Json mapping = {{"pair_A", {{"d_plus", "CH1"}, {"d_minus", "CH2"}}},
                                {"pair_C", {{"d_plus", "CH3"}, {"d_minus", "CH4"}}}};
    const TestStep with_mapping = grouped(mapping);
    // CHX gives no channel number. One such entry drops the whole mapping, pair A's usable CH1/CH2
    // included, and the result is the configured 1/3.
    const TestStep no_digits = grouped({{"pair_A", {{"d_plus", "CH1"}, {"d_minus", "CH2"}}},
                                        {"pair_C", {{"d_plus", "CHX"}, {"d_minus", "CH4"}}}});
    const TestStep no_entry_for_c = grouped({{"pair_A", {{"d_plus", "CH1"}, {"d_minus", "CH2"}}}});
    const TestStep one_pair = grouped(mapping, {"A"});
    TestStep single;
    single.code_pattern = "PAIR_B_TM_5";

    // The configuration as the store completes it, with the row's changes.
    auto configured = [](util::Json changes) {
        util::Json config = util::Json::object();
        for (const auto& [key, value] : config::PAIR_LAYOUT_DEFAULTS)
            config[std::string(key)] = value;
        // The changes go in after the defaults and win. A null value is stored under its key, not
        // taken as a removal, which is how a row can describe a second set that names no channel.
        config.update(changes);
        return config::run_settings_of(config);
    };
    struct Row {
        const char* name;
        // Null stands for no current step; the other rows point at the locals above.
        const TestStep* step;
        util::Json config;
        // When true, the result is one channel even for a grouped step whose mapping is complete.
        bool differential;
        const char* expected;
    } rows[] = {
        {"standard defaults (D- on CH3)", &single, util::Json::object(), false, "standard 1/3"},
        {"standard from the configuration",
         &single,
         {{"pair1_d_plus", "CH2"}, {"pair1_d_minus", "CH4"}},
         false,
         "standard 2/4"},
        {"no current step", nullptr, util::Json::object(), false, "standard 1/3"},
        {"grouped from the step's mapping", &with_mapping, util::Json::object(), false,
         "grouped 1/2 3/4"},
        {"grouped channels without digits fall back to the standard case", &no_digits,
         util::Json::object(), false, "standard 1/3"},
        {"a pair without an entry takes the second set of the configuration",
         &no_entry_for_c,
         {{"pair2_d_plus", "CH4"}, {"pair2_d_minus", "CH3"}},
         false,
         "grouped 1/2 4/3"},
        {"second set defaults CH2/CH4, as the store completes it", &no_entry_for_c,
         util::Json::object(), false, "grouped 1/2 2/4"},
        {"a second set naming no channel falls back to the standard case",
         &no_entry_for_c,
         {{"pair2_d_plus", nullptr}},
         false,
         "standard 1/3"},
        {"a grouped step of one pair is scaled as a standard one", &one_pair, util::Json::object(),
         false, "standard 1/3"},
        // The channel the start takes for the differential signal, which the scripts capture.
        {"differential probe default CH1", &with_mapping, util::Json::object(), true, "diff 1"},
        {"differential probe from signal_d_diff",
         &single,
         {{"signal_d_diff", "CH4"}},
         true,
         "diff 4"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(
            describe(scaling_channels_for(row.step, configured(row.config), row.differential)),
            row.expected)
            << row.name;
    }
}

}  // namespace
}  // namespace kesta::sequencer
