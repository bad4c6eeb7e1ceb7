/*
 * Runs the test manager through start, save, retry, stop and trigger on a bench that records the
 * scripts sent, the events pushed and the analyses run, and checks those records. Each test builds
 * its own rig from a tree of items, station settings where needed and a script delay where timing
 * matters. A save goes through set-up, scaling, capture, analysis, result cache and advance in
 * turn, and a failure at one stage must leave the later ones untouched and the step in place. Much
 * of the work goes on after a call has answered, so tests wait on a condition or for the save to
 * end before they look. Where order matters, a mark taken just before an action limits the
 * comparison to the events that follow it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/capture_folders.hpp"
#include "config/device_store.hpp"
#include "formats/kesta_bin.hpp"
#include "tests/unit/sequencer/run_fixture.hpp"
#include "tests/unit/small_disk.hpp"

namespace kesta::sequencer {
namespace {

using namespace std::chrono_literals;
using testing::leaf;
using testing::RunBench;
using testing::RunRig;
using testing::tree_of;

// Two patterns of the same pair cannot be captured together, so this tree gives two steps. The ids
// 1 and 2 are the keys "1" and "2" under which the cache holds the results.
util::Json two_items_a() {
    return tree_of(
        {leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"), leaf(2, "PAIR_A_TM_5", "POWER_LEVEL")});
}

// std::count gives a signed difference; the cast lets callers compare it with unsigned literals
// such as 0u without a signedness mismatch.
std::size_t count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST(TestRunStart, StartsAtTheFirstStepWithItsSetUpAndResetCounters) {
    // Scripts that take the instrument a while: the start answers before the step's set-up is out.
    RunRig rig(two_items_a(), util::Json::object(), 200ms);
    const util::Json answer = rig.start();
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(rig.manager().status(), "testing");
    const util::Json& ui = answer["ui"];
    EXPECT_EQ(ui["current_pattern"], "PAIR_A_TM_2_MASTER");
    // Step and trial are counted from 1 for the page, while the queue's current_pattern_index
    // counts from 0: step 1 here is index 0.
    EXPECT_EQ(ui["current_step"], (util::Json{{"code_patterns", {"PAIR_A_TM_2_MASTER"}},
                                              {"pairs", {"A"}},
                                              {"fixture_area", "TC1"},
                                              {"step", 1},
                                              {"steps", 2},
                                              {"trial", 1},
                                              {"trials", 1},
                                              {"saving", false}}));
    // This holds only because of the 200 ms given to the rig. With scripts that take no time, the
    // set-up could be out before this line and the check would depend on timing.
    EXPECT_EQ(rig.sent("scpi_setup"), 0);
    EXPECT_EQ(
        ui["busy"],
        (util::Json{{"phase", "setup"}, {"activity", "setup"}, {"pattern", "PAIR_A_TM_2_MASTER"}}));
    ASSERT_TRUE(rig.run_until([&] { return rig.sent("scpi_setup") == 1; }));
    // Once the set-up is out the busy key is gone from the snapshot, not set to null, so a reader
    // has to test for its presence.
    EXPECT_FALSE(rig.manager().get_ui_snapshot()["ui"].contains("busy"));
    const auto stats = rig.push.of("test_stats_updated");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back()["test_stats"]["selected_items_total"], 2);
    EXPECT_EQ(stats.back()["test_stats"]["pass_count"], 0);
    EXPECT_EQ(rig.push.of("save_progress_update").back(),
              (util::Json{{"percentage", 0}, {"message", "display_setup_complete"}}));
    // The queue needs the oscilloscope: its identity is known now.
    EXPECT_EQ(config::load_device_info(rig.store())["scope_model"], "KDS9254");
    EXPECT_TRUE(rig.manager().is_ui_locked());
}

TEST(TestRunStart, RefusalsLeaveTheStationIdle) {
    struct Case {
        const char* name;
        util::Json config;
        const char* message;
    };
    // Each case changes one thing that the start depends on, and the message tells which check
    // refused it.
    const Case cases[] = {
        {"unreachable oscilloscope", {{"scope_ip", "127.0.0.2"}}, "Cannot reach the oscilloscope"},
        {"no channels", {{"pair1_d_plus", "none"}}, "No channels"},
    };
    for (const auto& c : cases) {
        RunRig rig(two_items_a(), c.config);
        // Only this case needs its port changed too. The store keeps the resources file it has
        // read, so the new port counts only after the cache is invalidated.
        if (std::string(c.name) == "unreachable oscilloscope") {
            // Nothing listens on the oscilloscope's port at this address.
            util::write_json_file(rig.path() / "Resources/config.json",
                                  {{"scope_port", 1}, {"maker_name", "KESTA"}});
            rig.store().invalidate_resources_config_cache();
        }
        const util::Json answer = rig.start();
        // The whole object is compared, so a refusal must carry a status and a message and nothing
        // else, no ui part either.
        EXPECT_EQ(answer, (util::Json{{"status", "error"}, {"message", c.message}})) << c.name;
        EXPECT_EQ(rig.manager().status(), "idle") << c.name;
        EXPECT_FALSE(rig.manager().is_ui_locked()) << c.name;
    }
}

TEST(TestRunStart, NoSelectedItemsAnswersTheIdleState) {
    // The last argument leaves the only item unselected, so the queue is empty. That is no error:
    // the start answers success, stays idle and sends no script.
    RunRig rig(tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "X", false)}));
    const util::Json answer = rig.start();
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(rig.manager().status(), "idle");
    EXPECT_TRUE(rig.executor->sent.empty());
}

// Which instruments a start needs follows from the queue's patterns. With return loss alone the
// oscilloscope flag stays off, and the network analyzer is the one whose model gets stored.
TEST(TestRunStart, AReturnLossQueueDoesNotNeedTheOscilloscope) {
    RunRig rig(tree_of({leaf(1, "PAIR_A_TM_5_RL", "MDI_RETURN_LOSS")}), {{"scope_ip", ""}});
    const util::Json answer = rig.start();
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_FALSE(rig.manager().is_need_scope_test());
    EXPECT_TRUE(rig.manager().is_need_vna_test());
    EXPECT_EQ(config::load_device_info(rig.store())["vna_model"], "KNA5080");
}

// A whole small test: every step saved, every trial analysed and counted,
// the end pushed in order, the report written and opened.
TEST(TestRunSave, AWholeTestFromStartToReport) {
    RunRig rig(two_items_a());
    (*rig.values)["2"] = "9.0";  // item 2 fails
    ASSERT_EQ(rig.start()["status"], "success");
    // The set-up pushes progress of its own when it is done. It has to be over before the mark is
    // taken, or its event would land among the save's and break the exact list below.
    ASSERT_TRUE(rig.run_until_set_up());

    // Events are compared by position: the number pushed so far is the index of the first one that
    // belongs to the save.
    std::size_t mark = rig.push.events.size();
    util::Json answer = rig.save();
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["ui"]["current_step"]["saving"], true);
    EXPECT_EQ(answer["ui"]["busy"],
              (util::Json{{"phase", "saving"}, {"pattern", "PAIR_A_TM_2_MASTER"}}));
    // The save tells what it is doing; the first one of the server has nothing to estimate from.
    auto busy_since = [&](std::size_t from) {
        std::vector<util::Json> out;
        for (std::size_t i = from; i < rig.push.events.size(); ++i) {
            const auto& e = rig.push.events[i];
            // Not every progress event carries a busy part, and other events are of no interest
            // here, so both are passed over and only the busy objects are returned, in order.
            if (e.name == "save_progress_update" && e.data.contains("busy"))
                out.push_back(e.data["busy"]);
        }
        return out;
    };
    std::vector<std::string> activities;
    for (const util::Json& b : busy_since(mark)) {
        EXPECT_EQ(b["phase"], "saving");
        EXPECT_FALSE(b.contains("time_left_s"));
        // Repeats in a row are folded, so scaling, scaling, capture becomes scaling, capture. A
        // return to an earlier activity would still add an entry and fail the comparison.
        if (activities.empty() || activities.back() != b["activity"])
            activities.push_back(b["activity"]);
    }
    EXPECT_EQ(activities, (std::vector<std::string>{"scaling", "capture", "analysis"}));
    // The whole sequence is fixed. Results and statistics reach the page before the step moves on,
    // the new ui state comes before current_test_completed, and processing_complete closes the
    // save.
    EXPECT_EQ(rig.events_since(mark),
              (std::vector<std::string>{
                  "progress WebSocket连接测试", "progress start_processing",
                  "progress adjusting_vertical_settings", "progress start_processing",
                  "progress getting_waveform_data", "progress saving_waveform_file_path",
                  "progress performing_algorithm_analysis", "test_results_updated",
                  "test_results_updated", "test_stats_updated", "test_stats_updated",
                  "ui_data_updated", "current_test_completed", "progress processing_complete"}));
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 1);
    // The event carries the index to work on next, not the one just finished: the step at index 0
    // was saved, so it says 1, which the page shows as step 2.
    EXPECT_EQ(rig.push.of("current_test_completed").back()["current_pattern"], 1);
    EXPECT_EQ(rig.push.of("ui_data_updated").back()["ui"]["current_step"]["saving"], false);
    EXPECT_EQ(rig.push.of("ui_data_updated").back()["ui"]["current_step"]["step"], 2);
    EXPECT_EQ(rig.recorded, (std::vector<std::string>{"PAIR_A_TM_2_MASTER"}));
    EXPECT_EQ(rig.scaled, (std::vector<std::string>{"PAIR_A_TM_2_MASTER"}));

    // This is the last step of the queue, so the same save also ends the test: completion, report
    // and release of the instruments follow without another call.
    mark = rig.push.events.size();
    rig.save();
    // The last save is estimated from the first: its time left is the test's.
    const auto last = busy_since(mark);
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(last.back().contains("time_left_s"));
    EXPECT_EQ(last.back()["time_left_s"], last.back()["test_time_left_s"]);
    const auto tail = rig.events_since(mark);
    // Only the last four events are compared; those before them belong to the ordinary course of a
    // save. The report is announced last, after processing_complete.
    const std::vector<std::string> end{"test_completed", "ui_data_updated",
                                       "progress processing_complete", "report_generated"};
    EXPECT_TRUE(std::equal(end.begin(), end.end(), tail.end() - 4))
        << ::testing::PrintToString(tail);
    EXPECT_EQ(rig.push.of("report_generated").back()["status"], "success");
    EXPECT_EQ(rig.manager().status(), "finished");
    EXPECT_FALSE(rig.manager().is_ui_locked());
    const util::Json stats = rig.push.of("test_stats_updated").back()["test_stats"];
    // A failed item is completed as well: item 1 passes and item 2 fails on its 9.0, so 1 + 1
    // gives 2 for both the completed and the total count.
    EXPECT_EQ(stats, (util::Json{{"selected_items_total", 2},
                                 {"completed_items_count", 2},
                                 {"pass_count", 1},
                                 {"fail_count", 1},
                                 {"total_count", 2}}));
    EXPECT_EQ(rig.cache().get_test_result("1")->value("status", ""), "PASS");
    EXPECT_EQ(rig.cache().get_test_result("2")->value("status", ""), "FAIL");
    EXPECT_TRUE(std::filesystem::exists(rig.path() / "project/report/Report.html"));
    EXPECT_TRUE(std::filesystem::exists(rig.path() / "project/report/Report.pdf"));
    // Both report files are written, but just the HTML one is opened, and once.
    EXPECT_EQ(rig.opened,
              (std::vector<std::string>{(rig.path() / "project/report/Report.html").string()}));
    EXPECT_EQ(rig.push.of("ui_data_updated").back()["ui"]["steps"], "All done");
    // The instruments are released at the end.
    EXPECT_EQ(rig.manager().instruments().scope, nullptr);
}

TEST(TestRunSave, RepeatsResendTheSetUpAndCountOnceAfterTheLastTrial) {
    // The repeat count is given as a string here and as a number in a later test, so both forms
    // have to be read. The two items are of different pairs and stay separate steps under these
    // settings.
    RunRig rig(tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"),
                        leaf(2, "PAIR_B_TM_2_MASTER", "TX_CLOCK_FREQ")}),
               {{"repeat_count", "3"}});
    ASSERT_EQ(rig.start()["status"], "success");
    for (int trial = 1; trial <= 3; ++trial) {
        // The answer comes at the beginning of the save, so it shows the trial being saved: 1, 2,
        // 3. The advance to the next trial or step happens afterwards.
        const util::Json answer = rig.save();
        EXPECT_EQ(answer["ui"]["current_step"]["trial"], trial);
        EXPECT_EQ(answer["ui"]["current_step"]["trials"], 3);
        // The set-up for the next trial goes out in the background once the save is over. Waiting
        // for it here keeps a resend from overlapping the next save. After the third trial nothing
        // is in flight for this pattern and the wait ends at once.
        rig.run_until([&] { return !rig.manager().step_setup().in_flight("PAIR_A_TM_2_MASTER"); });
    }
    rig.run_until([&] { return !rig.manager().step_setup().in_flight("PAIR_B_TM_2_MASTER"); });
    const auto completed = rig.push.of("current_test_completed");
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0]["current_pattern"], 0);
    EXPECT_EQ(completed[1]["current_pattern"], 0);
    EXPECT_EQ(completed[2]["current_pattern"], 1) << "the third trial moves on";
    // Sent at the start and before trials 2 and 3; then the second step's.
    EXPECT_EQ(rig.sent("scpi_setup"), 4);
    // The cache counts trials and the statistics count items: three saves give a test_count of 3
    // here but a pass_count of 1 below.
    EXPECT_EQ(rig.cache().get_test_result("1")->value("test_count", 0), 3);
    // Only the statistics after the third trial counted item 1, once.
    const util::Json stats = rig.push.of("test_stats_updated").back()["test_stats"];
    EXPECT_EQ(stats["pass_count"], 1);
    EXPECT_EQ(stats["completed_items_count"], 1);
    // The trial index starts again from 0 with the new step. Left at 2, the second step would be
    // taken for its last trial at its first save.
    EXPECT_EQ(rig.manager().session().trial_index(), 0);
}

// The project's config folder on a small disk of its own, its files moved over.
std::unique_ptr<SmallDisk> config_on_small_disk(const std::filesystem::path& project) {
    const auto config = project / "config";
    // The files are read into memory before the disk exists, because mounting it on the folder
    // hides what was there. Writing them back afterwards puts the same names and texts on the
    // small disk. A file that cannot be read is carried over as empty.
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    for (const auto& f : std::filesystem::directory_iterator(config))
        files.emplace_back(f.path(), util::read_text_file(f.path()).value_or(""));
    // The caller owns the disk and has to hold it for as long as the folder is in use, even when
    // it only calls it now and then.
    auto disk = std::make_unique<SmallDisk>(config);
    for (const auto& [path, text] : files)
        util::write_text_file_atomic(path, text);
    return disk;
}

TEST(TestRunSave, ATrialTheCacheCannotStoreFailsTheSaveAndTheNextSaveStoresIt) {
    RunRig rig(two_items_a());
    const auto disk = config_on_small_disk(rig.path() / "project");
    // Mounting is not possible on every machine. Without the mount there is no small disk to fill,
    // so the test is skipped rather than failed.
    if (!disk->mounted()) GTEST_SKIP() << SmallDisk::SKIPPED;
    ASSERT_EQ(rig.start()["status"], "success");

    // The disk is filled only after the start, so that whatever the start has to write still fits
    // and the save is the first to run out of room.
    disk->fill();
    std::size_t mark = rig.push.events.size();
    rig.save();
    const auto failed = rig.events_since(mark);
    // The message names the full path of the cache file, so the operator can see which disk is
    // full. It must be the last progress shown, with only the ui update after it.
    const std::string told = "progress Not stored: disk full (" +
                             (rig.path() / "project/config/test_results_cache.json").string() + ")";
    ASSERT_GE(failed.size(), 2u);
    EXPECT_EQ(failed[failed.size() - 2], told) << ::testing::PrintToString(failed);
    EXPECT_EQ(failed.back(), "ui_data_updated") << "the step is the operator's again";
    EXPECT_EQ(rig.push.of("save_progress_update").back()["percentage"], 0);
    EXPECT_EQ(count(failed, "test_results_updated"), 0u);
    EXPECT_EQ(count(failed, "current_test_completed"), 0u);
    // Nothing of the trial is kept, and the step waits for another save.
    EXPECT_EQ(rig.cache().get_test_result("1"), nullptr);
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 0);
    EXPECT_EQ(rig.manager().status(), "testing");

    disk->free();
    mark = rig.push.events.size();
    rig.save();
    EXPECT_EQ(rig.events_since(mark).back(), "progress processing_complete");
    // A count of 1 proves that the failed trial left no trace. Had it been kept in memory when the
    // write failed, this save would make it 2.
    EXPECT_EQ(rig.cache().get_test_result("1")->value("test_count", 0), 1);
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 1);
}

TEST(TestRunSave, AChartTheStationCouldNotWriteIsToldAndTheTrialStands) {
    RunRig rig(two_items_a());
    // runner_for hands out the function that analyses a step, so replacing it before the save
    // decides the outcome. This one returns a usable value together with an image problem, a mix
    // in which the measurement is good and just its chart is lost.
    rig.manager().save_steps().runner_for = [](const std::string&, const util::Json&) {
        return [](const util::Json&, bool, const std::string&) {
            results::AlgorithmResults out;
            analysis::AlgorithmResult r;
            r.indicators = {{"Value", "1.0", "V"}};
            r.image_problem = analysis::InputProblem{"image_not_written", "/p/report/data", "full"};
            out["PAIR_A_TM_2_MASTER"]["TX_CLOCK_FREQ"] = r;
            return out;
        };
    };
    ASSERT_EQ(rig.start()["status"], "success");
    const std::size_t mark = rig.push.events.size();
    rig.save();
    const auto told = rig.events_since(mark);
    // after the step's own end, the chart is named
    EXPECT_EQ(told.back(), "progress charts_not_written") << ::testing::PrintToString(told);
    // A lost chart does not undo the save: progress stays at 100, the item passes and the queue
    // advances. The problem is kept with the result as image_error, including the folder that
    // could not be written.
    EXPECT_EQ(rig.push.of("save_progress_update").back()["percentage"], 100);
    EXPECT_EQ(rig.cache().get_test_result("1")->value("status", ""), "PASS");
    EXPECT_NE((*rig.cache().get_test_result("1"))["test_results"][0]
                  .value("image_error", "")
                  .find("/p/report/data"),
              std::string::npos);
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 1);
}

// One operator save covers both polarities. After the positive step the sequencer waits a second
// and saves the negative one by itself; the operator gets the station back only for the third
// item.
TEST(TestRunSave, NegativeDroopIsSavedOneSecondAfterThePositiveWithoutTheOperator) {
    RunRig rig(tree_of({leaf(1, "PAIR_B_TM_6_POSITIVE", "MAXIMUM_OUTPUT_DROOP"),
                        leaf(2, "PAIR_B_TM_6_NEGATIVE", "MAXIMUM_OUTPUT_DROOP"),
                        leaf(3, "PAIR_B_TM_5", "POWER_LEVEL")}));
    ASSERT_EQ(rig.start()["status"], "success");
    const std::size_t mark = rig.push.events.size();
    const auto started = std::chrono::steady_clock::now();
    // The call returns after the negative step is done too, so the time measured around it
    // includes the pause, and both patterns are already recorded.
    rig.save();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(rig.recorded,
              (std::vector<std::string>{"PAIR_B_TM_6_POSITIVE", "PAIR_B_TM_6_NEGATIVE"}));
    EXPECT_GE(took, 1s);
    const auto names = rig.events_since(mark);
    // One operator hand-over, after the negative step.
    EXPECT_EQ(count(names, "current_test_completed"), 1u);
    // The negative step is shown busy with the station's own save, then the
    // next step free for the operator.
    const auto shown = rig.push.of("ui_data_updated");
    // The events are taken from the whole run, so the two of interest are found from the end: the
    // last shows the next step and the one before it shows the negative step.
    ASSERT_GE(shown.size(), 2u);
    const util::Json& negative = shown[shown.size() - 2]["ui"];
    EXPECT_EQ(negative["current_pattern"], "PAIR_B_TM_6_NEGATIVE");
    EXPECT_EQ(negative["busy"]["phase"], "auto_save");
    EXPECT_EQ(negative["busy"]["pattern"], "PAIR_B_TM_6_NEGATIVE");
    // Its set-up may still be going out; no save is shown.
    EXPECT_EQ(shown.back()["ui"].value("busy", util::Json::object()).value("phase", "setup"),
              "setup");
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 2);
    EXPECT_EQ(rig.manager().status(), "testing");
    EXPECT_EQ(rig.push.of("test_stats_updated").back()["test_stats"]["pass_count"], 2);
}

TEST(TestRunSave, AGroupedStepCountsEachItemOnce) {
    // Pairs A and B have the same test and are given channels of their own, so items 1 to 4 form
    // one step with two patterns. Item 5 belongs to another test and stays a second step, which is
    // never saved here.
    RunRig rig(tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"),
                        leaf(2, "PAIR_A_TM_2_MASTER", "TX_TIMING_JITTER_MASTER"),
                        leaf(3, "PAIR_B_TM_2_MASTER", "TX_CLOCK_FREQ"),
                        leaf(4, "PAIR_B_TM_2_MASTER", "TX_TIMING_JITTER_MASTER"),
                        leaf(5, "PAIR_A_TM_5", "POWER_LEVEL")}),
               {{"pair1_1_select", "A"},
                {"pair2_1_select", "B"},
                {"pair2_d_plus", "CH2"},
                {"pair2_d_minus", "CH4"}});
    (*rig.values)["4"] = "9.0";
    const util::Json start = rig.start();
    ASSERT_EQ(start["ui"]["current_step"]["code_patterns"],
              (util::Json{"PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"}));
    ASSERT_EQ(start["ui"]["current_step"]["pairs"], (util::Json{"A", "B"}));
    rig.save();
    // One script captures both pairs at once, in place of one scpi_save for each pattern.
    EXPECT_EQ(rig.sent("scpi_save_multi_pair"), 1);
    EXPECT_EQ(rig.scaled, (std::vector<std::string>{"PAIR_A_TM_2_MASTER"}))
        << "a grouped step scales by its first pattern";
    const util::Json stats = rig.push.of("test_stats_updated").back()["test_stats"];
    // Two items on each of two pairs make 4. Item 4 has the value 9.0 and fails, which leaves 3
    // passes; counting per pattern run would give other numbers.
    EXPECT_EQ(stats["completed_items_count"], 4);
    EXPECT_EQ(stats["pass_count"], 3);
    EXPECT_EQ(stats["fail_count"], 1);
    EXPECT_EQ(*rig.analysis_runs, 2) << "one analysis per pattern of the step";
}

TEST(TestRunSave, ReturnLossWaitsForTheThreeCalibrations) {
    RunRig rig(tree_of({leaf(1, "PAIR_A_TM_5_RL", "MDI_RETURN_LOSS")}), {{"scope_ip", ""}});
    // Outside a test a calibration is refused and does not count as done, so Open is still the
    // first one missing afterwards.
    EXPECT_EQ(rig.run(rig.manager().open_calibration())["status"], "error") << "no test is running";
    EXPECT_EQ(rig.manager().session().missing_calibrations().front(), "Open");
    ASSERT_EQ(rig.start()["status"], "success");

    const auto asked = std::chrono::steady_clock::now();
    // With calibrations missing the answer is still success, but no save task begins. The operator
    // is asked for them by a pushed event instead.
    const util::Json answer = rig.manager().save_waveform();
    EXPECT_EQ(answer["status"], "success");
    EXPECT_FALSE(rig.manager().save_task_running());
    ASSERT_TRUE(rig.run_until([&] { return !rig.push.of("show_calibration_dialogs").empty(); }));
    // The dialogs follow the answer after a delay of about half a second. The bound is set a
    // little lower so that timer tolerance does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
    EXPECT_EQ(rig.push.of("show_calibration_dialogs")[0],
              (util::Json{{"title", "Notice"}, {"pattern_name", "PAIR_A_TM_5_RL"}}));
    EXPECT_EQ(rig.sent("scpi_save"), 0) << "nothing captured";

    EXPECT_EQ(rig.run(rig.manager().open_calibration()),
              (util::Json{{"status", "success"}, {"message", "Open done"}}));
    EXPECT_EQ(rig.run(rig.manager().short_calibration())["message"], "Short done");
    // A load the analyzer did not take (its correction stayed off) is no
    // calibration: the operator reads why, and the step still waits for it.
    rig.executor->failure = "The network analyzer failed on CHECK_VNA_CORRECTION";
    rig.executor->succeed = false;
    const util::Json refused = rig.run(rig.manager().load_calibration());
    EXPECT_EQ(refused["status"], "error");
    EXPECT_NE(refused["message"].get<std::string>().find(rig.executor->failure), std::string::npos);
    EXPECT_EQ(rig.manager().session().missing_calibrations(), std::vector<std::string>{"Load"});
    // A run that failed without saying why (stopped, no session) is no calibration either.
    rig.executor->failure.clear();
    EXPECT_EQ(rig.run(rig.manager().load_calibration())["status"], "error");
    EXPECT_EQ(rig.manager().session().missing_calibrations(), std::vector<std::string>{"Load"});
    rig.executor->succeed = true;
    // Without its text the load answer falls back to a fixed one.
    EXPECT_EQ(rig.run(rig.manager().load_calibration())["message"], "Load calibration completed");
    // Refused runs were sent too: one open, one short and three loads, of which two failed, make
    // 5. The open asked for before the start sent nothing.
    EXPECT_EQ(rig.sent("scpi_open_calibration") + rig.sent("scpi_short_calibration") +
                  rig.sent("scpi_load_calibration"),
              5);
    // With all three calibrations done the same step can be captured. It is the only one in the
    // queue, so this save finishes the test.
    rig.save();
    EXPECT_EQ(rig.sent("scpi_save"), 1);
    EXPECT_TRUE(rig.scaled.empty()) << "the network analyzer has no vertical scale";
    EXPECT_EQ(rig.manager().status(), "finished");
}

TEST(TestRunSave, ASaveWhileASaveRunsStartsNothing) {
    RunRig rig(two_items_a(), util::Json::object(), 50ms);
    ASSERT_EQ(rig.start()["status"], "success");
    // Scripts of 50 ms keep this save running while the next calls arrive. Its answer is not
    // needed; what counts is that the save is under way when the call returns.
    rig.manager().save_waveform();
    const util::Json second = rig.manager().save_waveform();
    EXPECT_EQ(second["status"], "error");
    EXPECT_EQ(second["message"], "Saving already");
    // The refusal still carries the ui state, so the page can go on showing the step that is being
    // saved. A start is turned away with the same message.
    EXPECT_EQ(second["ui"]["current_pattern"], "PAIR_A_TM_2_MASTER");
    EXPECT_EQ(rig.run(rig.manager().start_test())["message"], "Saving already");
    ASSERT_TRUE(rig.run_until_saved());
    EXPECT_EQ(rig.sent("scpi_save"), 1);
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 1) << "one step advanced, not two";
}

TEST(TestRunSave, ASaveOutsideATestAnswersTheStateOnly) {
    RunRig rig(two_items_a());
    // No test is running, so there is no step to save. The call answers with the present state,
    // and neither a task nor a progress event comes of it.
    const util::Json answer = rig.manager().save_waveform();
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(rig.manager().status(), "idle");
    EXPECT_FALSE(rig.manager().save_task_running());
    EXPECT_TRUE(rig.push.of("save_progress_update").empty());
}

// The page learns that the save stopped and what failed: which instrument,
// where, at which command and in its own words; the next save clears it.
TEST(TestRunSave, AFailedCaptureLeavesTheStepForAnotherSave) {
    RunRig rig(two_items_a());
    ASSERT_EQ(rig.start()["status"], "success");
    // The set-up has to go through before the executor is told to fail. Otherwise the set-up would
    // be what fails, and the save would stop before its capture.
    ASSERT_TRUE(rig.run_until_set_up());
    rig.executor->succeed = false;
    const std::string said =
        "The oscilloscope at TCPIP0::10.0.0.5::5025::SOCKET failed on :WAVeform:DATA?: "
        "communication failed (connection is closed)";
    rig.executor->failure = said;
    rig.save();
    EXPECT_EQ(rig.push.of("save_progress_update").back(),
              (util::Json{{"percentage", 0}, {"message", said}}));
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 0);
    EXPECT_EQ(rig.manager().status(), "testing");
    EXPECT_EQ(*rig.analysis_runs, 0);
    const util::Json pushed = rig.push.of("ui_data_updated").back()["ui"];
    // The failure has a fixed reason key, the pattern it belongs to and the instrument's own text
    // unchanged. Progress is reset to 0 with the same text.
    EXPECT_EQ(pushed["save_failure"], (util::Json{{"reason", "error_send_scpi_save_"},
                                                  {"pattern", "PAIR_A_TM_2_MASTER"},
                                                  {"detail", said}}));
    EXPECT_FALSE(pushed.contains("busy")) << "the step waits for the operator again";
    EXPECT_EQ(pushed["current_step"]["saving"], false);

    rig.executor->succeed = true;
    rig.save();
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 1);
    EXPECT_FALSE(rig.manager().get_ui_snapshot()["ui"].contains("save_failure"));
}

// A save whose composition lacks a step would skip it silently (judge an
// earlier capture, or store nothing): it does not start, and says which.
TEST(TestRunSave, ASaveWithAStepMissingDoesNotStart) {
    using Clear = void (*)(SaveSteps&);
    // Each entry pairs the name expected in the message with a function that empties just that
    // step. The lambdas capture nothing, which is what lets them convert to plain function
    // pointers.
    const std::pair<const char*, Clear> cases[] = {
        {"auto_adjust_vertical_settings",
         [](SaveSteps& s) { s.auto_adjust_vertical_settings = {}; }},
        {"adjust_interference_amplitude",
         [](SaveSteps& s) { s.adjust_interference_amplitude = {}; }},
        {"check_interference_amplitude", [](SaveSteps& s) { s.check_interference_amplitude = {}; }},
        {"commands_for", [](SaveSteps& s) { s.commands_for = {}; }},
        {"send_scpi_commands", [](SaveSteps& s) { s.send_scpi_commands = {}; }},
        {"update_offline_paths", [](SaveSteps& s) { s.update_offline_paths = {}; }},
        {"runner_for", [](SaveSteps& s) { s.runner_for = {}; }},
        {"cache", [](SaveSteps& s) { s.cache = nullptr; }},
    };
    for (const auto& [name, clear] : cases) {
        SCOPED_TRACE(name);
        RunRig rig(two_items_a());
        ASSERT_EQ(rig.start()["status"], "success");
        // The step is removed after the start, which therefore succeeds; the check has to be made
        // at the save itself.
        clear(rig.manager().save_steps());
        const util::Json answer = rig.manager().save_waveform();
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], std::string("Save steps missing: ") + name);
        EXPECT_FALSE(rig.manager().save_task_running());
        // No save should be running, but the wait gives one started by mistake the time to reach
        // its capture, so that the count of 0 below means something.
        rig.run_until_saved();
        EXPECT_EQ(rig.sent("scpi_save"), 0);
        EXPECT_EQ(rig.manager().status(), "testing");
    }
    // A manager without a script executor lacks the instrument steps.
    RunBench bench(two_items_a());
    TestManager bare(bench.store());
    // The names come in a fixed order. The two interference steps and update_offline_paths are not
    // listed: they are composed even without an executor.
    EXPECT_EQ(missing_save_steps(bare.save_steps()),
              (std::vector<std::string>{"auto_adjust_vertical_settings", "commands_for",
                                        "send_scpi_commands", "runner_for", "cache"}));
}

// Only what this save's capture wrote is analysed: a capture that wrote
// nothing fails the step, whatever an earlier test left at the usual path.
TEST(TestRunSave, TheCapturesRecordNotThePathOnDiskDecidesWhatIsAnalysed) {
    util::Json tree = tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ")});
    tree[0]["children"][0]["TestItem"] = "Transmit Clock Frequency";
    RunRig rig(tree);
    // The station's own offline record, not the bench's.
    rig.manager().compose_save_steps();
    const auto waveform = rig.path() / "project/waveform";
    std::filesystem::create_directories(waveform);
    // This is a valid file under the very name the capture should write. A save that only looked
    // for the path would find it and analyse old data, so its presence is what gives the test its
    // force.
    const auto old = waveform / "PAIR_A_TM_2_MASTER_diff.bin";
    ASSERT_TRUE(formats::save_voltage_data_to_bin(std::vector<double>(10, 0.5), old, 5e-11));
    ASSERT_EQ(rig.start()["status"], "success");

    // The capture script succeeds here but reports no files. Success of the script alone is not
    // enough: the save fails by naming the pattern and the file it did not get.
    rig.save();
    EXPECT_EQ(rig.push.of("save_progress_update").back(),
              (util::Json{{"percentage", 0},
                          {"message", "PAIR_A_TM_2_MASTER wrote no PAIR_A_TM_2_MASTER_diff.bin"}}));
    EXPECT_EQ(*rig.analysis_runs, 0);
    EXPECT_EQ(rig.cache().get_test_result("1"), nullptr);
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 0);
    EXPECT_FALSE(rig.store().load_offline_data()["A"].contains(
        "transmitter_timing_jitter_transmit_clock_frequency"));
    // The failed capture's folder went with it; the earlier file stays.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(waveform))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"PAIR_A_TM_2_MASTER_diff.bin"});

    // A capture that writes its differential is analysed from that file.
    rig.executor->files_of = [](const testing::RecordingExecutor::Sent& sent) {
        std::vector<instruments::capture::CapturedFile> files;
        // The hook is asked about scripts other than captures too. Those have no capture folder,
        // so they report no files.
        if (!sent.capture_dir) return files;
        const auto diff = *sent.capture_dir / "PAIR_A_TM_2_MASTER_diff.bin";
        EXPECT_TRUE(formats::save_voltage_data_to_bin(std::vector<double>(10, 0.1), diff, 5e-11));
        files.push_back(instruments::capture::captured_now(
            diff, instruments::capture::CapturedKind::waveform, 10));
        return files;
    };
    rig.save();
    ASSERT_EQ(*rig.analysis_runs, 1);
    const std::string recorded =
        rig.analysed.back()["A"]["transmitter_timing_jitter_transmit_clock_frequency"];
    // The path given to the analysis lies in a folder made for this capture, not at the usual
    // place where the old file still is. The offline record in the store must name the same path.
    EXPECT_NE(recorded, old.string());
    EXPECT_TRUE(config::is_capture_folder_name(
        std::filesystem::path(recorded).parent_path().filename().string()))
        << recorded;
    EXPECT_EQ(
        rig.store().load_offline_data()["A"]["transmitter_timing_jitter_transmit_clock_frequency"],
        recorded);
    EXPECT_EQ(rig.manager().status(), "finished");
}

// A set-up the instrument refused is shown with its reason; the save sends
// it again and captures only once it went through.
TEST(TestRunSave, AFailedSetUpIsShownAndSentAgainBeforeTheSaveCaptures) {
    RunRig rig(two_items_a());
    // The first step's set-ups only: the advance sends the next step's.
    auto setups_of_first = [&rig] {
        int n = 0;
        for (const auto& sent : rig.executor->sent) {
            // The closing quote in the search text ends the script's name, so a longer name that
            // merely begins with scpi_setup is not counted. The comparison yields 0 or 1, which is
            // added to the count.
            n += sent.pattern == "PAIR_A_TM_2_MASTER" &&
                 sent.commands.dump().find("CMD scpi_setup\"") != std::string::npos;
        }
        return n;
    };
    const std::string refused = "The oscilloscope at X failed on :ACQuire:POINts:AUTO OFF: -113";
    rig.executor->failure = refused;
    // Only set-up scripts are refused; a capture would succeed. The absence of scpi_save below
    // therefore shows that the save stopped at the set-up, not that its capture failed.
    rig.executor->refuses = [](const testing::RecordingExecutor::Sent& sent) {
        return sent.commands.dump().find("CMD scpi_setup") != std::string::npos;
    };
    ASSERT_EQ(rig.start()["status"], "success");
    ASSERT_TRUE(rig.run_until([&] { return setups_of_first() == 1; }));
    // The set-up runs in the background, and having been sent does not mean its refusal has
    // reached the page. The save waits for the reason to be shown first.
    ASSERT_TRUE(rig.run_until([&] {
        const auto progress = rig.push.of("save_progress_update");
        return !progress.empty() && progress.back()["message"] == refused;
    }));
    rig.save();
    // One set-up from the start and one from this save make 2. The second is refused as well, so
    // nothing is captured and the step stays; the next save sends the third.
    EXPECT_EQ(setups_of_first(), 2);
    EXPECT_EQ(rig.sent("scpi_save"), 0);
    EXPECT_EQ(rig.push.of("save_progress_update").back(),
              (util::Json{{"percentage", 0}, {"message", refused}}));
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 0);

    rig.executor->refuses = nullptr;
    rig.save();
    EXPECT_EQ(setups_of_first(), 3);
    EXPECT_EQ(rig.sent("scpi_save"), 1);
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 1);
}

// An oscilloscope whose connection closed (it restarted) is connected again
// at the save, and the step's set-up goes to it again before its capture; a
// retry opens new sessions even for an instrument that seems well.
TEST(TestRunSave, AnInstrumentOpenedAgainGetsTheStepsSetUpBeforeTheCapture) {
    // Two trials keep the queue on the same step after the first save, which leaves trial 2 for
    // the retry to work on.
    RunRig rig(two_items_a(), {{"repeat_count", 2}});
    auto setups = [&rig] {
        int n = 0;
        for (const auto& sent : rig.executor->sent) {
            n += sent.pattern == "PAIR_A_TM_2_MASTER" &&
                 sent.commands.dump().find("CMD scpi_setup\"") != std::string::npos;
        }
        return n;
    };
    ASSERT_EQ(rig.start()["status"], "success");
    ASSERT_TRUE(rig.run_until([&] { return setups() == 1; }));
    auto& instruments = rig.manager().instruments();
    // The session is kept so that it can be told apart from the one the save opens. Closing it
    // stands for an instrument that has dropped its connection.
    const auto first = instruments.scope;
    first->close();
    rig.save();
    EXPECT_NE(instruments.scope, first);
    // The start opened the first session and this save the second. The retry below adds a third
    // although nothing is wrong with the second.
    EXPECT_EQ(instruments.opened("Oscilloscope"), 2u);
    // Once more before the capture, and once for trial 2 (sent in the background).
    ASSERT_TRUE(rig.run_until([&] { return setups() == 3; }));
    EXPECT_EQ(rig.sent("scpi_save"), 1);
    ASSERT_GE(rig.executor->sent.size(), 3u);
    EXPECT_NE(rig.executor->sent[1].commands.dump().find("scpi_setup"), std::string::npos)
        << "the set-up before the capture";

    // Trial 2 by the operator's retry: a new session, the set-up again, the capture.
    const auto second = instruments.scope;
    EXPECT_EQ(rig.manager().retry_step()["ui"]["busy"]["phase"], "retry");
    ASSERT_TRUE(rig.run_until_saved());
    EXPECT_NE(instruments.scope, second);
    EXPECT_EQ(instruments.opened("Oscilloscope"), 3u);
    // The three set-ups so far plus the one the retry sends to its new session make 4. A new
    // session never goes straight to a capture, since the instrument may have lost the step's
    // settings.
    EXPECT_EQ(setups(), 4);
    EXPECT_EQ(rig.sent("scpi_save"), 2);
    EXPECT_EQ(rig.manager().queue().current_pattern_index, 1);
}

TEST(TestRunStop, StopDuringACaptureCancelsTheSaveAndWritesTheReport) {
    // Scripts that take a second leave the capture unfinished when the stop comes, which is the
    // case under test.
    RunRig rig(two_items_a(), util::Json::object(), 1000ms);
    ASSERT_EQ(rig.start()["status"], "success");
    // Item 1 has a result from an earlier test, so the stop's report has a row.
    rig.cache().update_test_result("1", {{"name", "item 1"}, {"status", "PASS"}});
    rig.manager().save_waveform();
    // Waiting until the capture has been asked for places the stop in the middle of it. Stopping
    // earlier would cancel a save that had not yet reached the instrument.
    ASSERT_TRUE(rig.run_until([&] { return rig.asked_for("scpi_save"); }));
    const std::size_t mark = rig.push.events.size();
    const util::Json answer = rig.run(rig.manager().stop_test());
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(rig.manager().status(), "idle");
    EXPECT_FALSE(rig.manager().save_task_running());
    // After the stop only its own notice (and the idle state's queue):
    // nothing of the cancelled save.
    const std::vector<std::string> after_stop{"progress stopped", "test_items_ready"};
    EXPECT_EQ(rig.events_since(mark), after_stop);
    // The condition is never true, so this just keeps events flowing for 100 ms. A late one from
    // the cancelled save would show up in the second comparison.
    rig.run_until([] { return false; }, 100ms);
    EXPECT_EQ(rig.events_since(mark), after_stop);
    EXPECT_EQ(*rig.analysis_runs, 0);
    // The 1 comes from the result stored by hand above. A trial kept from the cancelled save would
    // have raised it to 2.
    EXPECT_EQ(rig.cache().get_test_result("1")->value("test_count", 0), 1);
    EXPECT_TRUE(std::filesystem::exists(rig.path() / "project/report/Report.html"));
    EXPECT_EQ(rig.manager().instruments().scope, nullptr);
    EXPECT_TRUE(rig.opened.empty()) << "only the end of a test opens the report";
}

TEST(TestRunTrigger, SingleTriggerWritesToTheOscilloscope) {
    RunRig rig(two_items_a());
    // No test is started first: the trigger works on an idle station too. The command is looked
    // for in the history of what the oscilloscope received, and polled because it may arrive after
    // the answer.
    const util::Json answer = rig.run(rig.manager().single_trigger());
    EXPECT_EQ(answer["status"], "success");
    ASSERT_TRUE(rig.run_until([&] {
        const auto h = rig.scope_history();
        return std::find(h.begin(), h.end(), ":SINGle") != h.end();
    }));
}

}  // namespace
}  // namespace kesta::sequencer
