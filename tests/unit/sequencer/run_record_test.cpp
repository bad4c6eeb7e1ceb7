/*
 * Checks that a run in progress survives a trip through its JSON file, that a record with one
 * impossible value is refused, and that settings changed since the start are named. Both tests
 * build their settings through config::run_settings_of and recorded_settings, which turn plain
 * configuration JSON into what a record holds. The first starts from one sound record and spoils
 * it a key at a time.
 */
#include "sequencer/run_record.hpp"

#include <gtest/gtest.h>

#include "tests/unit/test_dir.hpp"

namespace kesta::sequencer {
namespace {

using util::Json;

// The indexes count from zero while summary() counts from one: step_index 1 of two steps reads as
// step 2, and two trials done out of three as trial 3.
RunRecord two_step_record() {
    RunRecord r;
    r.started_at = "2025-03-14 09:05:27";
    r.updated_at = "2025-03-14 09:07:02";
    r.settings = recorded_settings(
        config::run_settings_of(Json{{"protocol", "NBase-T"}, {"repeat_count", 3}}));
    r.steps = {{"PAIR_A_TM_5"}, {"PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"}};
    r.item_ids = {"601", "101", "102"};
    r.step_index = 1;
    r.trials_done = 2;
    r.repeat_count = 3;
    r.stats.selected_items_total = 3;
    r.stats.completed_items_count = r.stats.total_count = r.stats.fail_count = 1;
    r.trial_results = {{"PAIR_A_TM_2_MASTER", Json::array({Json{{"results", Json::object()}}})}};
    r.overlap_choice = "skip";
    r.overlapping_item_ids = {"103"};
    return r;
}

TEST(RunRecord, ReadsBackWhatItWroteAndRefusesWhatItCouldNotHaveWritten) {
    TempDir dir;
    const auto file = dir.path() / "test_in_progress.json";
    EXPECT_FALSE(read_run_record(file));
    util::write_json_file(file, two_step_record().to_json());
    auto back = read_run_record(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), two_step_record().to_json());
    EXPECT_EQ(back->summary()["code_patterns"],
              Json::array({"PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"}));
    EXPECT_EQ(back->summary()["step"], 2);
    EXPECT_EQ(back->summary()["trial"], 3);

    const Json sound = two_step_record().to_json();
    // Each row replaces one top-level key of a record that is known to load, so a refusal comes
    // from that key. Wrong types are covered as well as numbers out of range: an item id must be
    // text, and a pattern's trial results cannot be a plain string.
    const std::pair<const char*, Json> broken[] = {
        {"version", 2},
        {"step_index", 2},  // past the last step
        {"step_index", -1},
        {"trials_done", 3},  // every trial done is the next step's first
        {"repeat_count", 0},
        {"steps", Json::array()},
        {"steps", Json::array({Json::array()})},
        {"item_ids", Json::array({601})},
        {"test_stats", Json{{"pass_count", 1}}},
        {"trial_results", Json{{"PAIR_A_TM_5", "PASS"}}},
        {"overlap_choice", 1},
    };
    for (const auto& [key, value] : broken) {
        Json changed = sound;
        changed[key] = value;
        EXPECT_FALSE(RunRecord::from_json(changed)) << key << " = " << value.dump();
    }
    remove_run_record(file);
    EXPECT_FALSE(read_run_record(file));
}

TEST(RunRecord, NamesTheSettingsThatChangedSinceTheTestStarted) {
    const Json at_start{{"protocol", "IEEE"},    {"data_rate", "10Gbps"}, {"pair1_1_select", "A"},
                        {"pair2_1_select", "B"}, {"pair1_d_plus", "CH1"}, {"repeat_count", 2},
                        {"scope_ip", "10.0.0.2"}};
    RunRecord record;
    record.settings = recorded_settings(config::run_settings_of(at_start));
    EXPECT_TRUE(changed_run_settings(record, at_start).empty());

    Json now = at_start;
    now["scope_ip"] = "10.0.0.3";  // where the instrument is does not shape the test
    now["repeat_count"] = "2";     // the same count, written as text
    EXPECT_TRUE(changed_run_settings(record, now).empty());

    now["pair2_1_select"] = "";
    now["repeat_count"] = 5;
    now["linearity_test_method"] = "spectrum_analyzer";
    // The vectors are compared in order, which is neither alphabetical nor the order of the
    // assignments above. linearity_test_method was absent at the start, and setting it counts as a
    // change.
    EXPECT_EQ(
        changed_run_settings(record, now),
        (std::vector<std::string>{"pair2_1_select", "linearity_test_method", "repeat_count"}));
}

}  // namespace
}  // namespace kesta::sequencer
