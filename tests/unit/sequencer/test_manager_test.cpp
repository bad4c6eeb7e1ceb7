/*
 * Exercises the manager that turns a station's stored configuration, item tree and texts into the
 * JSON the test page shows, and that sends each step's set-up script to the instruments. Tests
 * build a temporary station, put the manager in a chosen run phase and queue position through the
 * helpers below, ask for a snapshot and compare its parts. The snapshot is also what triggers the
 * set-up send, which completes on an io_context that the test has to run itself. Expected strings
 * and pictures come from the shared station fixture, so a change there changes the results here.
 */
#include "sequencer/test_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "tests/unit/sequencer/item_tree_builder.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"

namespace kesta::sequencer {
namespace {

namespace asio = boost::asio;
using testing::leaf;
using testing::RecordingExecutor;
using testing::RecordingPush;
using testing::Station;
using testing::tree_of;

const util::Json ENGLISH{{"language", "en"}};

// Fills only the first group, p11 on its first channel set and p21 on its second. With two
// different pairs the queue can merge the matching patterns of both into one step.
util::Json grouped_config(const char* p11, const char* p21) {
    return {{"language", "en"}, {"pair1_1_select", p11}, {"pair2_1_select", p21}};
}

// The tree has one pattern type on two pairs. Under ENGLISH it gives two steps, A then B; under
// grouped_config("A", "B") the same two leaves become a single step for "A,B".
util::Json two_step_tree() {
    return tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"),
                    leaf(2, "PAIR_B_TM_2_MASTER", "TX_CLOCK_FREQ")});
}

// Walks the run state to `phase` through the moves a run makes.
void move_to(RunState& run, RunPhase phase) {
    // Going through idle first lets the helper be called again from a later phase: one test calls
    // it from testing to reach finished, another from starting to get back to idle.
    run.transition(RunPhase::idle, "test");
    if (phase == RunPhase::idle) return;
    run.transition(RunPhase::starting, "test");
    if (phase == RunPhase::starting) return;
    run.transition(RunPhase::testing, "test");
    // Testing itself is the last fixed stop, so only phases that follow it, such as saving or
    // finished, need one more transition.
    if (phase != RunPhase::testing) run.transition(phase, "test");
    // The early returns above skip this check. A failed ASSERT here leaves only this helper, and
    // the calling test goes on.
    ASSERT_EQ(run.phase(), phase);
}

// Puts the manager into the testing state at `index`, as a started test does.
void enter_testing(TestManager& manager, int index) {
    // The queue has to be prepared before the phase changes, because preparation is refused once
    // the run is starting or testing. With the two lines swapped, the session would collect its
    // items from a queue that was never built.
    manager.prepare_test_items();
    move_to(manager.session().run(), RunPhase::testing);
    // The run takes its settings from the configuration as stored at this moment. A test that
    // needs another linearity method or disturber type must therefore call configure() before
    // enter_testing().
    manager.session().begin(config::run_settings_of(manager.store().load_config()),
                            manager.texts());
    manager.session()._collect_current_test_items(manager.queue());
    // The position is written directly, so any index can be tried, including one past the last
    // step, without running the steps before it.
    manager.queue().current_pattern_index = index;
}

// Changes the stored configuration, as the settings page does.
void configure(TestManager& manager, const util::Json& changes) {
    // This loads, merges and saves the whole configuration. update() replaces the named top-level
    // keys and leaves the others, so the language and the pair selections survive a change of
    // method.
    util::Json config = manager.store().load_config();
    config.update(changes);
    manager.store().save_config(config);
}

// A manager with a recording executor on its own loop.
struct Rig {
    // The member order matters: the manager is constructed from station.store(), so the station
    // has to be built first, and it is destroyed after the manager.
    Station station;
    asio::io_context loop;
    TestManager manager;
    // This is a non-owning view of the executor handed to the manager. It lets the tests read what
    // was sent and set a delay, and is valid only while the manager keeps that executor.
    RecordingExecutor* executor;

    explicit Rig(util::Json config, util::Json items, util::Json texts = testing::fixture_texts())
        : station(std::move(config), std::move(items), std::move(texts)), manager(station.store()) {
        auto recording = std::make_unique<RecordingExecutor>();
        // The raw pointer has to be taken before the move, since the unique_ptr is null
        // afterwards.
        executor = recording.get();
        manager.set_script_executor(std::move(recording));
        // The send work goes to this loop, and nothing on it progresses until the test calls
        // loop.run(). Tests use that gap to request more snapshots, or to reset, while a send is
        // still pending.
        manager.set_executor(loop.get_executor());
    }
};

std::string image_src(const util::Json& snapshot, const char* which) {
    // A hidden picture carries no "src" key, so the default turns it into an empty string that can
    // be compared.
    return snapshot["ui"]["images"][which].value("src", "");
}

TEST(TestManagerIdle, FirstRequestPreparesTheQueueAndPreviewsTheFirstStep) {
    // Leaves 1 and 2 share a pattern and so make one step with two algorithms. Leaf 3 has a null
    // algorithm, which gives it no step at all.
    Station station(ENGLISH, tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"),
                                      leaf(2, "PAIR_A_TM_2_MASTER", "TX_TIMING_JITTER_MASTER"),
                                      leaf(3, "PAIR_B_TM_5", nullptr)}));
    TestManager manager(station.store());
    RecordingPush push;
    manager.set_push_endpoint(&push);

    const util::Json snapshot = manager.get_ui_snapshot();
    ASSERT_EQ(push.of("test_items_ready").size(), 1u);
    // The two counts differ on purpose: 3 ticked items are counted, including the one without an
    // algorithm, but only PAIR_A_TM_2_MASTER yields a pattern.
    EXPECT_EQ(
        push.of("test_items_ready")[0],
        (util::Json{{"message", "测试项目准备完成"}, {"items_count", 3}, {"patterns_count", 1}}));

    const util::Json& ui = snapshot["ui"];
    EXPECT_EQ(snapshot["status"], "success");
    EXPECT_EQ(ui["steps"], "Capture TM2 on pair A");
    EXPECT_EQ(ui["current_pattern"], "PAIR_A_TM_2_MASTER");
    // Alerts belong to a running step; the idle preview leaves the key out instead of sending an
    // empty list.
    EXPECT_FALSE(ui.contains("alerts"));
    EXPECT_EQ(ui["images"]["connection"], (util::Json{{"src", "/Resources/images/conn_tm2.png"},
                                                      {"caption", "Connection"},
                                                      {"visible", true}}));
    // wave_missing.png does not exist.
    EXPECT_EQ(ui["images"]["waveform"],
              (util::Json{{"src", "/Resources/images/waveform_default_en.png"},
                          {"caption", "TM2 waveform A"},
                          {"visible", true}}));
    EXPECT_EQ(ui["buttons"], (util::Json::parse(R"([{"id": "start", "text": "Start"},
                                                    {"id": "zh_only", "text": "zh_only"}])")));
    EXPECT_EQ(ui["progress"], (util::Json{{"test_progress", ""}, {"waveform_progress", ""}}));
    EXPECT_EQ(ui["ui_locked"], false);
    // Before a start the count is the coming test's (item 3 measures
    // nothing), not the last one's 0.
    EXPECT_EQ(ui["test_stats"]["selected_items_total"], 2);

    // The queue exists now: a second request does not prepare it again.
    manager.get_ui_snapshot();
    EXPECT_EQ(push.of("test_items_ready").size(), 1u);
}

TEST(TestManagerIdle, PreviewOnlyForPatternsDefinedThroughAnExistingTemplate) {
    util::Json texts = testing::fixture_texts();
    // The pattern entry stays in place and only its template reference is broken. This separates a
    // dangling template from a pattern with no usable entry, and both must end in the same
    // fallback.
    texts["code_pattern_ui"]["PAIR_B_TM_2_MASTER"]["template"] = "no_such_template";
    struct Case {
        const char* pattern;
        const char* steps;
    };
    // Without a usable template the page state's own steps text is shown, with the pair.
    for (const Case& c :
         {Case{"PAIR_A_TM_5", "Ready for pair A"}, Case{"PAIR_B_TM_2_MASTER", "Ready for pair B"},
          Case{"PAIR_C_TM_5", "Ready for pair C"}}) {
        Station station(ENGLISH, tree_of({leaf(1, c.pattern, "X")}), texts);
        TestManager manager(station.store());
        const util::Json ui = manager.get_ui_snapshot()["ui"];
        EXPECT_EQ(ui["steps"], c.steps) << c.pattern;
        // The comparison covers the whole object, so a leftover "src" or "caption" on a hidden
        // picture would fail as well.
        EXPECT_EQ(ui["images"]["connection"], (util::Json{{"visible", false}})) << c.pattern;
        EXPECT_EQ(ui["images"]["waveform"], (util::Json{{"visible", false}})) << c.pattern;
        // The pattern is reported even when there is nothing to preview for it.
        EXPECT_EQ(ui["current_pattern"], c.pattern);
    }
}

// English stations: the fall-backs are the English pictures the build makes.
TEST(TestManagerIdle, PictureFallbacks) {
    struct Case {
        const char* name;
        util::Json config;
        util::Json items;
        const char* method;
        const char* connection;
        const char* waveform;
        const char* steps;
    };
    // The rows vary three things that select the default connection picture: one pair or a grouped
    // step, the oscilloscope or the analyzer, and whether the picture named for the pattern
    // exists. For example, C and D grouped get multi_pair_connection_default_en.png, while A and B
    // grouped find conn_tm2.png and keep it. The analyzer rows also take different step texts from
    // the oscilloscope rows for the same TM4 pattern.
    const Case cases[] = {
        {"single", ENGLISH, tree_of({leaf(1, "PAIR_C_TM_2_MASTER", "X")}), "oscilloscope",
         "/Resources/images/connection_default_en.png", "/Resources/images/waveform_default_en.png",
         "Bare steps"},
        {"grouped", grouped_config("C", "D"),
         tree_of({leaf(1, "PAIR_C_TM_2_MASTER", "X"), leaf(2, "PAIR_D_TM_2_MASTER", "X")}),
         "oscilloscope", "/Resources/images/multi_pair_connection_default_en.png",
         "/Resources/images/waveform_default_en.png", "Bare steps"},
        {"grouped, existing pictures", grouped_config("A", "B"), two_step_tree(), "oscilloscope",
         "/Resources/images/conn_tm2.png", "/Resources/images/wave_multi.png",
         "Capture TM2 on pair A,B"},
        {"spectrum analyzer", ENGLISH, tree_of({leaf(1, "PAIR_C_TM_4_P2", "X")}),
         "spectrum_analyzer", "/Resources/images/rsa_connection_default_en.png",
         "/Resources/images/waveform_default_en.png", "Analyzer ready for C"},
        {"spectrum analyzer, existing picture", ENGLISH, tree_of({leaf(1, "PAIR_A_TM_4_P1", "X")}),
         "spectrum_analyzer", "/Resources/images/conn_rsa.png",
         "/Resources/images/waveform_default_en.png", "Analyzer TM4 tones 1"},
        {"oscilloscope linearity", ENGLISH, tree_of({leaf(1, "PAIR_A_TM_4_P1", "X")}),
         "oscilloscope", "/Resources/images/connection_default_en.png",
         "/Resources/images/waveform_default_en.png", "Scope TM4 tones 1"},
    };
    for (const auto& c : cases) {
        Station station(c.config, c.items);
        TestManager manager(station.store());
        // The method is stored before the first snapshot, because that request builds the queue
        // and picks the texts from the configuration it finds.
        configure(manager, {{"linearity_test_method", c.method}});
        const util::Json snapshot = manager.get_ui_snapshot();
        EXPECT_EQ(image_src(snapshot, "connection"), c.connection) << c.name;
        EXPECT_EQ(image_src(snapshot, "waveform"), c.waveform) << c.name;
        EXPECT_EQ(snapshot["ui"]["steps"], c.steps) << c.name;
    }
}

TEST(TestManagerIdle, NoItemsSelected) {
    // The last argument leaves the leaf unticked, so the tree is not empty but nothing in it is
    // selected.
    Station station(ENGLISH, tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "X", false)}));
    TestManager manager(station.store());
    const util::Json ui = manager.get_ui_snapshot()["ui"];
    EXPECT_EQ(ui["steps"], "");
    // With nothing selected the page offers a button for choosing items in place of the start
    // button.
    EXPECT_EQ(ui["buttons"], (util::Json::parse(R"([{"id": "select", "text": "Select items"}])")));
    EXPECT_EQ(ui["images"]["connection"], (util::Json{{"visible", false}}));
    EXPECT_FALSE(ui.contains("current_pattern"));
}

TEST(TestManagerQueue, PreparationRefusedWhileTestingOrStarting) {
    // Each row pairs a phase with whether a second preparation may replace the queue in it.
    struct Case {
        RunPhase phase;
        bool rebuilt;
    };
    for (const Case& c : {Case{RunPhase::testing, false}, Case{RunPhase::saving, false},
                          Case{RunPhase::starting, false}, Case{RunPhase::finished, true},
                          Case{RunPhase::idle, true}}) {
        Station station(ENGLISH, two_step_tree());
        TestManager manager(station.store());
        RecordingPush push;
        manager.set_push_endpoint(&push);
        manager.prepare_test_items();
        ASSERT_EQ(manager.queue().total_patterns, 2);

        // The file is replaced behind the store's back with a tree of one pattern. A rebuilt queue
        // then has 1 pattern and a kept one still has 2, so the count alone tells which happened.
        util::write_json_file(station.path() / "project/config/items.json",
                              tree_of({leaf(9, "PAIR_C_TM_5", "X")}));
        // Without dropping the cached items the store could answer with the old tree, and a
        // permitted rebuild would look like a refused one.
        station.store().clear_items_cache();
        move_to(manager.session().run(), c.phase);
        manager.prepare_test_items();
        EXPECT_EQ(manager.queue().total_patterns, c.rebuilt ? 1 : 2) << phase_name(c.phase);
        // A refused preparation must also stay silent: the page gets a second "test_items_ready"
        // only if the queue was really rebuilt.
        EXPECT_EQ(push.of("test_items_ready").size(), c.rebuilt ? 2u : 1u) << phase_name(c.phase);
        // The items of a finished test changed: the next test is ready to start.
        if (c.phase == RunPhase::finished) {
            EXPECT_EQ(manager.status(), "idle");
        }
    }
}

TEST(TestManagerTesting, SnapshotOfAStep) {
    Rig rig(ENGLISH, two_step_tree());
    // The loop is not run in this test, so the snapshot must be complete without waiting for the
    // set-up script to reach an instrument.
    enter_testing(rig.manager, 0);
    const util::Json snapshot = rig.manager.get_ui_snapshot();
    const util::Json& ui = snapshot["ui"];
    EXPECT_EQ(snapshot["status"], "success");
    EXPECT_EQ(ui["steps"], "Capture TM2 on pair A");
    EXPECT_EQ(ui["alerts"].size(), 3u);
    // Section, pair and channels tell the page which fixture area and which scope inputs to mark.
    // For a single pair, A is shown on CH1 and CH3.
    EXPECT_EQ(ui["connection_highlights"], (util::Json::parse(R"({"section": "1", "pair": "A",
                  "channels": [{"pair": "A", "d_plus": "CH1", "d_minus": "CH3"}]})")));
    EXPECT_EQ(ui["images"]["connection"]["src"], "/Resources/images/conn_tm2.png");
    EXPECT_EQ(ui["images"]["waveform"]["caption"], "TM2 waveform A");
    EXPECT_EQ(ui["images"]["waveform"]["visible"], true);
    // No result has been recorded yet, so the count starts at 0 of the 2 collected items. The
    // waveform line is a placeholder until a comparison reports something.
    EXPECT_EQ(ui["progress"], (util::Json{{"test_progress", "Item 0 of 2"},
                                          {"waveform_progress", "波形比对进度: --"}}));
    EXPECT_EQ(ui["buttons"].size(), 3u);
    EXPECT_EQ(ui["ui_locked"], true);
    EXPECT_EQ(ui["current_pattern"], "PAIR_A_TM_2_MASTER");
    EXPECT_EQ(ui["test_stats"]["selected_items_total"], 2);
    // Second step: only the pair changes.
    rig.manager.queue().current_pattern_index = 1;
    const util::Json second = rig.manager.get_ui_snapshot()["ui"];
    // The first step brings all three alerts. The second has the same test type on another pair,
    // so only the instruction to move from A to B remains.
    ASSERT_EQ(second["alerts"].size(), 1u);
    EXPECT_EQ(second["alerts"][0]["message"], "Move from pair A to B");
}

TEST(TestManagerTesting, TriggerButtonDroppedWithSpectrumAnalyzerLinearity) {
    Rig rig(ENGLISH, tree_of({leaf(1, "PAIR_A_TM_4_P1", "X")}));
    // This has to precede enter_testing(), which copies the method into the run's settings.
    configure(rig.manager, {{"linearity_test_method", "spectrum_analyzer"}});
    enter_testing(rig.manager, 0);
    const util::Json ui = rig.manager.get_ui_snapshot()["ui"];
    // The trigger button is missing although the step is otherwise a normal one; an oscilloscope
    // step lists save, trigger and stop.
    EXPECT_EQ(ui["buttons"], (util::Json::parse(R"([{"id": "save", "text": "Save"},
                                                    {"id": "stop", "text": "Stop"}])")));
    EXPECT_EQ(ui["steps"], "Analyzer TM4 tones 1");
    EXPECT_EQ(ui["images"]["connection"]["src"], "/Resources/images/conn_rsa.png");
}

TEST(TestManagerTesting, FallbacksForAPatternWithoutTexts) {
    Rig rig(ENGLISH, tree_of({leaf(1, "PAIR_B_TM_5", "X"), leaf(2, "PAIR_D_TM_3_SLAVE", "X")}));
    enter_testing(rig.manager, 0);
    util::Json ui = rig.manager.get_ui_snapshot()["ui"];
    // This fallback sentence is built in and is not translated, so it appears in Chinese on an
    // English station too. It names the pattern whose description could not be found.
    EXPECT_EQ(ui["steps"], "未找到码型 PAIR_B_TM_5 的测试步骤描述。");
    // Without a caption text the pattern name itself stands in, which still tells the operator
    // what is being measured.
    EXPECT_EQ(ui["images"]["waveform"]["caption"], "PAIR_B_TM_5");
    EXPECT_EQ(ui["images"]["connection"]["src"], "/Resources/images/connection_default_en.png");

    rig.manager.queue().current_pattern_index = 1;
    ui = rig.manager.get_ui_snapshot()["ui"];
    // The highlighted area follows the test type: the TM_3_SLAVE step points at section 2, where
    // the TM_2_MASTER step of another test points at section 1.
    EXPECT_EQ(ui["connection_highlights"]["section"], "2");
    EXPECT_EQ(ui["connection_highlights"]["pair"], "D");
}

TEST(TestManagerTesting, ReturnLossStepShowsTheDeviceAfterTheThreeCalibrations) {
    Rig rig(ENGLISH, tree_of({leaf(1, "PAIR_A_TM_5_RL", "MDI_RETURN_LOSS")}));
    enter_testing(rig.manager, 0);
    TestSession& session = rig.manager.session();
    // Left over from an earlier entry: the first showing clears them.
    for (const char* name : {"open", "short", "load"})
        session.set_calibration_done(name);
    util::Json ui = rig.manager.get_ui_snapshot()["ui"];
    // The names are set in lower case but come back capitalised, in the fixed order Open, Short,
    // Load. All three are missing again, so the flags set before this snapshot were dropped when
    // the step was first shown.
    EXPECT_EQ(session.missing_calibrations(), (std::vector<std::string>{"Open", "Short", "Load"}));
    EXPECT_EQ(ui["images"]["connection"]["src"], "/Resources/images/conn_cal.png");
    EXPECT_EQ(ui["images"]["waveform"]["caption"], "Calibration");

    session.set_calibration_done("open");
    session.set_calibration_done("short");
    // Later snapshots of the same step must keep the flags. If every request cleared them, the
    // step could never get past the calibration pictures.
    ui = rig.manager.get_ui_snapshot()["ui"];
    EXPECT_EQ(ui["images"]["connection"]["src"], "/Resources/images/conn_cal.png");

    // The third calibration tips the balance: open and short alone still show conn_cal.png, and
    // only the full set switches to conn_dut.png and the device's own waveform and caption.
    session.set_calibration_done("load");
    ui = rig.manager.get_ui_snapshot()["ui"];
    EXPECT_EQ(ui["images"]["connection"]["src"], "/Resources/images/conn_dut.png");
    EXPECT_EQ(ui["images"]["waveform"]["src"], "/Resources/images/wave_dut.png");
    EXPECT_EQ(ui["images"]["waveform"]["caption"], "DUT return loss A");
    EXPECT_TRUE(session.all_calibrations_done());
}

// The return-loss step names the fixture area its alert names and offers the
// calibrations, which no other step has.
TEST(TestManagerTesting, CalibrationsOnlyOnAReturnLossStepAtItsArea) {
    Rig rig(ENGLISH, tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"),
                              leaf(2, "PAIR_A_TM_5_RL", "MDI_RETURN_LOSS")}));
    enter_testing(rig.manager, 0);
    // Reduces the buttons to their ids in page order, so the comparison checks both which buttons
    // exist and how they are arranged.
    auto ids = [](const util::Json& ui) {
        std::vector<std::string> out;
        for (const auto& b : ui["buttons"])
            out.push_back(b["id"].get<std::string>());
        return out;
    };
    util::Json ui = rig.manager.get_ui_snapshot()["ui"];
    EXPECT_EQ(ids(ui), (std::vector<std::string>{"save", "trigger", "stop"}));
    rig.manager.queue().current_pattern_index = 1;
    ui = rig.manager.get_ui_snapshot()["ui"];
    // The calibration button is inserted before stop, so the order of the buttons shared with
    // other steps does not change.
    EXPECT_EQ(ids(ui), (std::vector<std::string>{"save", "trigger", "open_calibration", "stop"}));
    EXPECT_EQ(ui["connection_highlights"]["section"], "3");
    EXPECT_EQ(ui["connection_highlights"]["channels"], util::Json::array())
        << "the network analyzer has no oscilloscope channels";
}

// A grouped step names both pairs and where each goes: the two-pair picture
// with the first channel set's pair on CH1/CH3 and the channel map in the
// text; the English page gets the English picture where there is one.
TEST(TestManagerTesting, GroupedStepShowsBothPairsOnTheirChannelSets) {
    util::Json texts = testing::fixture_texts();
    // The placeholders are filled with pair letters in channel-set order, {first} being the pair
    // on the first set. With B on set 1 and A on set 2 the name becomes pairs_B_A.
    texts["multi_pair_connection_image"] = "pairs_{first}_{second}";
    texts["tm2_template"]["multi_pair_steps"] = {{"zh", "两对"},
                                                 {"en", "Both {pair}: {channel_map}"}};
    // B on the first channel set, A on the second.
    Rig rig(grouped_config("B", "A"), two_step_tree(), texts);
    const auto images = rig.station.path() / "Resources/images";
    // The picture is looked up in the station's own directory, so the file has to exist there
    // before the snapshot. Its content does not matter to this test.
    util::write_text_file_atomic(images / "pairs_B_A.png", "png");
    enter_testing(rig.manager, 0);
    util::Json ui = rig.manager.get_ui_snapshot()["ui"];
    // The text lists the pairs alphabetically although B sits on the first channel set. The
    // picture name follows the channel sets and the text follows the letters, so the two orders
    // must not be mixed up.
    EXPECT_EQ(ui["steps"], "Both A,B: A on CH2/CH4; B on CH1/CH3");
    EXPECT_EQ(ui["images"]["connection"]["src"], "/Resources/images/pairs_B_A.png");
    EXPECT_EQ(ui["connection_highlights"], (util::Json::parse(R"({"section": "1", "pair": "A,B",
        "channels": [{"pair": "A", "d_plus": "CH2", "d_minus": "CH4"},
                     {"pair": "B", "d_plus": "CH1", "d_minus": "CH3"}]})")));

    // The English variant is added between two requests and the very next snapshot uses it, so
    // whether a picture exists must be checked for each snapshot and not remembered.
    util::write_text_file_atomic(images / "pairs_B_A_en.png", "png");
    EXPECT_EQ(rig.manager.get_ui_snapshot()["ui"]["images"]["connection"]["src"],
              "/Resources/images/pairs_B_A_en.png");
    // In Chinese the name without a suffix is the right one, so the English file is passed over
    // although it still exists.
    rig.manager.set_language("zh");
    EXPECT_EQ(rig.manager.get_ui_snapshot()["ui"]["images"]["connection"]["src"],
              "/Resources/images/pairs_B_A.png");
}

// Only the run's advance finishes a test; a snapshot only reads the state.
TEST(TestManagerTesting, APositionPastTheEndShowsTheEndWithoutMovingTheState) {
    Rig rig(ENGLISH, two_step_tree());
    // Two steps occupy positions 0 and 1, so 2 is the first position past the end.
    enter_testing(rig.manager, 2);
    const util::Json snapshot = rig.manager.get_ui_snapshot();
    EXPECT_EQ(rig.manager.status(), "testing");
    EXPECT_EQ(snapshot["ui"]["steps"], "All done");
    // No step is current there, so there is no script to send either.
    EXPECT_TRUE(rig.executor->sent.empty());
}

TEST(TestManagerSetup, SentOncePerStepEntry) {
    Rig rig(ENGLISH, two_step_tree());
    enter_testing(rig.manager, 0);
    // Any value other than 0.3 would do: the check below can then tell that the set-up put the
    // voltage back to 0.3.
    rig.manager.instruments().awg_voltage = 0.42;
    rig.manager.get_ui_snapshot();
    // The loop has not run yet, so the first request's send is still pending here. The second
    // request has to recognise it and not start another.
    rig.manager.get_ui_snapshot();
    rig.loop.run();
    ASSERT_EQ(rig.executor->sent.size(), 1u);
    EXPECT_EQ(rig.executor->sent[0].pattern, "PAIR_A_TM_2_MASTER");
    EXPECT_EQ(rig.executor->sent[0].commands, util::Json::array({"CMD scpi_setup"}));
    // A completed send also resets the remembered voltage, since the script has just put the
    // instrument back into its initial state.
    EXPECT_DOUBLE_EQ(rig.manager.instruments().awg_voltage, 0.3);

    rig.manager.get_ui_snapshot();
    // Once run() has returned for lack of work the io_context counts as stopped, and another run()
    // would return at once. Without restart() a wrongly repeated send would go unnoticed here.
    rig.loop.restart();
    rig.loop.run();
    EXPECT_EQ(rig.executor->sent.size(), 1u);

    // Moving to another step is what permits the next send; asking again for the same step is not
    // enough.
    rig.manager.queue().current_pattern_index = 1;
    rig.manager.get_ui_snapshot();
    rig.loop.restart();
    rig.loop.run();
    ASSERT_EQ(rig.executor->sent.size(), 2u);
    EXPECT_EQ(rig.executor->sent[1].pattern, "PAIR_B_TM_2_MASTER");
}

TEST(TestManagerSetup, PageRequestAndBackgroundTaskTogetherSendOnce) {
    Rig rig(ENGLISH, two_step_tree());
    std::vector<std::string> log;
    // The executor and the coroutines write to the same log, which gives one common order for
    // sends and answers.
    rig.executor->log = &log;
    // The delay keeps the send in flight long enough for the second coroutine to ask for the same
    // step before it finishes.
    rig.executor->delay = std::chrono::milliseconds(20);
    enter_testing(rig.manager, 0);

    std::vector<util::Json> answers;
    // The captures live in the lambda object, not in the coroutine frames, so `build` and the
    // vectors must outlive both coroutines. They do, because loop.run() returns only when the work
    // is finished. `who` is passed by value so that each frame holds its own copy.
    auto build = [&](std::string who) -> asio::awaitable<void> {
        answers.push_back(co_await rig.manager.get_current_ui_data());
        log.push_back("answered " + who);
    };
    asio::co_spawn(rig.loop, build("page"), asio::detached);
    asio::co_spawn(rig.loop, build("task"), asio::detached);
    // Both coroutines start only here, on one thread, so they interleave only where they wait.
    rig.loop.run();

    ASSERT_EQ(rig.executor->sent.size(), 1u);
    ASSERT_EQ(answers.size(), 2u);
    // The one who waits for another's send gets the same page as the one who started it.
    EXPECT_EQ(answers[0], answers[1]);
    // Neither answer went out before the set-up was on the instrument.
    EXPECT_EQ(log, (std::vector<std::string>{"sent PAIR_A_TM_2_MASTER", "answered page",
                                             "answered task"}));
}

TEST(TestManagerSetup, ScriptsByKindOfStep) {
    struct Case {
        const char* name;
        util::Json config;
        util::Json items;
        const char* method;
        const char* awg_type;
        std::vector<std::pair<std::string, bool>> expected;  // command, to the disturber
    };
    const auto nonlinear = tree_of({leaf(1, "PAIR_A_TM_4_P1_NONLINEAR", "X")});
    // Each row lists the scripts in sending order. The nonlinear step needs a second script for
    // the disturber only when the station's type is QX: then scpi_setup is followed by
    // scpi_setup_awg_qx, flagged as a disturber command. With the analyzer both names change to
    // their _rsa forms. With type OTHER the first script goes out alone.
    const Case cases[] = {
        {"plain",
         ENGLISH,
         tree_of({leaf(1, "PAIR_A_TM_5", "X")}),
         "oscilloscope",
         "QX",
         {{"CMD scpi_setup", false}}},
        {"grouped",
         grouped_config("A", "B"),
         two_step_tree(),
         "oscilloscope",
         "QX",
         {{"CMD scpi_setup_multi_pair", false}}},
        {"analyzer",
         ENGLISH,
         tree_of({leaf(1, "PAIR_A_TM_4_P1", "X")}),
         "spectrum_analyzer",
         "QX",
         {{"CMD scpi_setup_rsa", false}}},
        {"station disturber",
         ENGLISH,
         nonlinear,
         "oscilloscope",
         "QX",
         {{"CMD scpi_setup", false}, {"CMD scpi_setup_awg_qx", true}}},
        {"station disturber, analyzer",
         ENGLISH,
         nonlinear,
         "spectrum_analyzer",
         "QX",
         {{"CMD scpi_setup_rsa", false}, {"CMD scpi_setup_awg_qx_rsa", true}}},
        {"own disturber", ENGLISH, nonlinear, "oscilloscope", "OTHER", {{"CMD scpi_setup", false}}},
    };
    for (const auto& c : cases) {
        Rig rig(c.config, c.items);
        // Both keys must be stored before enter_testing() fixes the run's settings.
        configure(rig.manager, {{"linearity_test_method", c.method}, {"awg_type", c.awg_type}});
        enter_testing(rig.manager, 0);
        rig.manager.get_ui_snapshot();
        rig.loop.run();
        std::vector<std::pair<std::string, bool>> sent;
        // Only the first command of each send is compared, together with its destination. That is
        // enough here because each expected script is a single command.
        for (const auto& s : rig.executor->sent)
            sent.emplace_back(s.commands[0], s.is_awg);
        EXPECT_EQ(sent, c.expected) << c.name;
    }
}

TEST(TestManagerSetup, ResetDuringASendForgetsIt) {
    Rig rig(ENGLISH, two_step_tree());
    rig.executor->delay = std::chrono::milliseconds(10);
    enter_testing(rig.manager, 0);
    // This only starts the send. The reset comes before the loop has run, so the send ends in a
    // session that no longer belongs to it.
    rig.manager.get_ui_snapshot();
    rig.manager.reset();
    // This is set after the reset, which itself restores 0.3. If the late send still applied its
    // result, the value would drop from 0.5 to 0.3.
    rig.manager.instruments().awg_voltage = 0.5;
    rig.loop.run();
    // The send finished on the instrument but marks nothing in the new state.
    EXPECT_EQ(rig.executor->sent.size(), 1u);
    EXPECT_TRUE(rig.manager.step_setup().scpi_setup_sent.empty());
    EXPECT_DOUBLE_EQ(rig.manager.instruments().awg_voltage, 0.5);
}

TEST(TestManagerSetup, WithoutAnExecutorNothingIsMarked) {
    Station station(ENGLISH, two_step_tree());
    TestManager manager(station.store());
    enter_testing(manager, 0);
    EXPECT_EQ(manager.get_ui_snapshot()["status"], "success");
    // An unmarked step can still be sent later. Marking it here would make the manager treat a
    // script as sent that no instrument received.
    EXPECT_TRUE(manager.step_setup().scpi_setup_sent.empty());
}

TEST(TestManagerFinished, ProgressFilledAndNoPictures) {
    util::Json texts = testing::fixture_texts();
    // The order of the two passes matters: `texts` is shared, and the second pass removes the
    // progress text for good.
    for (bool with_progress_text : {true, false}) {
        if (!with_progress_text) texts["finished"].erase("progress");
        Station station(ENGLISH, two_step_tree(), texts);
        TestManager manager(station.store());
        enter_testing(manager, 0);
        // One PASS among the two collected items gives the 1/2 expected below. The result has to
        // be recorded after enter_testing(), which collects the items.
        manager.session()._update_test_stats(manager.session().current_test_item_ids().at(0),
                                             "PASS");
        move_to(manager.session().run(), RunPhase::finished);
        const util::Json ui = manager.get_ui_snapshot()["ui"];
        // Without a text in the page state a built-in English format is used with the same two
        // numbers.
        EXPECT_EQ(ui["progress"]["test_progress"],
                  with_progress_text ? "Done 1/2" : "Progress: 1/2");
        EXPECT_EQ(ui["progress"]["waveform_progress"], "");
        EXPECT_EQ(ui["alerts"], util::Json::array());
        EXPECT_EQ(ui["images"]["waveform"], (util::Json{{"visible", false}}));
        EXPECT_EQ(ui["buttons"], (util::Json::parse(R"([{"id": "restart", "text": "Again"}])")));
        EXPECT_FALSE(ui.contains("current_pattern"));
        EXPECT_EQ(ui["ui_locked"], false);
    }
}

TEST(TestManagerStatus, UiLocked) {
    Station station(ENGLISH);
    TestManager manager(station.store());
    EXPECT_FALSE(manager.is_ui_locked());
    move_to(manager.session().run(), RunPhase::starting);
    EXPECT_TRUE(manager.is_ui_locked());
    // The phase goes back to idle first, so that the lock seen next can come only from the offline
    // analysis.
    move_to(manager.session().run(), RunPhase::idle);
    manager.run_state().set_offline_analysis_running(true);
    EXPECT_TRUE(manager.is_ui_locked());
    EXPECT_EQ(manager.get_ui_snapshot()["ui"]["ui_locked"], true);
}

TEST(TestManagerReset, EveryFieldBackToItsStart) {
    Station station(util::Json{{"language", "en"}, {"save_csv_files", true}}, two_step_tree());
    TestManager manager(station.store());
    enter_testing(manager, 1);
    TestSession& s = manager.session();
    s.set_language("zh");
    // The session is begun again with settings that differ from the configuration. If reset() left
    // any of them behind, the checks below would see the analyzer or the four trials.
    config::RunSettings settings;
    settings.linearity_test_method = "spectrum_analyzer";
    settings.repeat_count = 4;
    s.begin(settings, util::Json{{"default_scpi_save", {"SAVE"}}});
    // Four repeats leave room for another trial, so the index moves off 0 and the reset has
    // something to undo.
    EXPECT_TRUE(s.advance_trial());
    s.add_trial_result("PAIR_A_TM_2_MASTER", 1);
    manager.overlap_choice().user_choice_for_overlapping_items = "skip";
    for (const char* name : {"open", "short", "load"})
        s.set_calibration_done(name);
    s._collect_current_test_items(manager.queue());
    s._update_test_stats("1", "PASS");
    s._report_save_progress(50, "x");
    s.set_pattern_timestamp("20260101_000000");
    // From here the set-up and instrument state is filled by hand, since no executor is set in
    // this test and nothing would be sent.
    manager.step_setup().scpi_setup_sent.insert("PAIR_A_TM_2_MASTER");
    manager.instruments().scope_ip = "10.0.0.1";
    manager.instruments().awg_voltage = 0.5;

    manager.reset();
    EXPECT_EQ(s.run().phase(), RunPhase::idle);
    EXPECT_EQ(s.language(), "en");
    EXPECT_EQ(s.settings().linearity_test_method, "oscilloscope");
    // The idle state counts as one trial at index 0, not as zero trials.
    EXPECT_EQ(s.trials(), 1);
    EXPECT_EQ(s.trial_index(), 0);
    EXPECT_EQ(s.default_script("default_scpi_save"), util::Json::array());
    EXPECT_TRUE(s.trial_results("PAIR_A_TM_2_MASTER").empty());
    // Outside a run the configuration's settings are in force.
    EXPECT_TRUE(manager.run_settings().save_csv_files);
    // The operator's overlap choice outlives the run it was given for.
    EXPECT_EQ(manager.overlap_choice().user_choice_for_overlapping_items, "skip");
    EXPECT_EQ(s.missing_calibrations().size(), 3u);
    EXPECT_TRUE(s.current_test_item_ids().empty());
    EXPECT_EQ(s._get_test_stats(), TestStats{});
    EXPECT_EQ(s.save_progress(), 0);
    EXPECT_EQ(s.save_progress_message(), "");
    EXPECT_FALSE(s.pattern_timestamp().has_value());
    EXPECT_TRUE(manager.queue().test_queue.empty());
    EXPECT_TRUE(manager.queue().pattern_to_item_ids.empty());
    EXPECT_EQ(manager.queue().total_items + manager.queue().total_patterns, 0);
    // An empty queue has position -1, which keeps "no step" distinct from the first step at 0.
    EXPECT_EQ(manager.queue().current_pattern_index, -1);
    EXPECT_TRUE(manager.step_setup().scpi_setup_sent.empty());
    EXPECT_EQ(manager.instruments().scope_ip, "");
    EXPECT_DOUBLE_EQ(manager.instruments().awg_voltage, 0.3);
}

}  // namespace
}  // namespace kesta::sequencer
