/*
 * Checks the link between the sequencer and the instrument scripts, from the step being shown to
 * the commands an instrument receives and the capture paths kept for offline use.
 * use_instrument_scripts fits the script-backed steps into a TestManager, and the tests run its
 * coroutines on a local io_context. One test talks over a loopback socket to a simulated scope,
 * one feeds the offline record with a captured path, and one reads and writes sequencer state
 * through SequencerScriptContext.
 */
#include "sequencer/script_context_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "kesta-sim/sim_instrument.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "sequencer/test_manager.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"
#include "tests/unit/sequencer/item_tree_builder.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"

namespace kesta::sequencer {
namespace {

using testing::leaf;
using testing::tree_of;
using util::Json;

Json texts_with_scripts() {
    Json texts = testing::fixture_texts();
    // The placeholders are filled when the step is shown: with pair1_d_plus on CH2, {chDp} becomes
    // 2. The DELAY:0 line does not reach the instrument, as the expected history shows.
    texts["tm2_template"]["scpi_setup"] = {":CHANnel{chDp}:DISPlay ON",
                                           ":TIMebase:SCALe {droop_time_scale}", "DELAY:0"};
    texts["START_TEST_SCPI_TEMPLATE"] = {"*CLS"};
    texts["scope"] = {{"supported_models", {"KDS9254"}}};
    texts["run_test"]["DP_waveform_file_saved"] = {{"zh", "已保存"}, {"en", "D+ saved"}};
    return texts;
}

// Showing a step for the first time sends its set-up script to the real
// oscilloscope (kesta-sim on loopback), after the start-up script that the
// first connect runs.
TEST(SequencerScripts, ShowingAStepSendsItsSetUpToTheInstrument) {
    SimThread sim;
    auto scope = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S", "V"});
    // Port 0 lets the system pick a free port, so the number is known only now and has to be
    // written to the station's Resources/config.json before the manager connects.
    const auto port = sim::serve_socket(sim.io(), scope, "127.0.0.1", 0);
    sim.start();

    testing::Station station({{"language", "en"},
                              {"scope_ip", "127.0.0.1"},
                              {"data_rate", "5Gbps"},
                              {"pair1_d_plus", "CH2"},
                              {"pair2_d_plus", "CH1"}},
                             tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ")}),
                             texts_with_scripts());
    util::write_json_file(station.path() / "Resources/config.json",
                          {{"scope_port", port}, {"scpi_command_pause_s", 0}});
    boost::asio::io_context loop;
    TestManager manager(station.store());
    use_instrument_scripts(manager);
    manager.set_executor(loop.get_executor());
    ASSERT_FALSE(manager.prepare_capture({"PAIR_A_TM_2_MASTER"}));
    // The run is moved to testing by hand, by way of starting, so that the request below finds a
    // step to show without a full start.
    manager.session().run().transition(RunPhase::starting, "test");
    manager.session().run().transition(RunPhase::testing, "test");

    // The scripts go out as part of building this snapshot, so the instrument's history can be
    // checked once it returns.
    const Json snapshot = run_coroutine(loop, manager.get_current_ui_data());
    EXPECT_EQ(snapshot["ui"]["current_pattern"], "PAIR_A_TM_2_MASTER");
    // Each command is followed by a read of the error queue.
    std::vector<std::string> sent = sim.history_of(*scope, 7);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), ":SYSTem:ERRor? STRing"), 3);
    std::erase(sent, ":SYSTem:ERRor? STRing");
    EXPECT_EQ(sent, (std::vector<std::string>{"*IDN?", "*CLS", ":CHANnel2:DISPlay ON",
                                              ":TIMebase:SCALe 4e-08"}));
    // Disconnecting needs the loop and a live peer, so it comes before the simulator stops.
    run_coroutine(loop, manager.instruments()._disconnect_all_devices());
    sim.stop();
}

// The save's offline record is written from what the capture wrote, and is
// what its analysis is handed.
TEST(SequencerScripts, TheSaveRecordsOfflinePathsFromTheCapture) {
    Json tree = tree_of({leaf(1, "PAIR_C_TM_5", "POWER_LEVEL")});
    tree[0]["children"][0]["TestItem"] = "Power Level";
    testing::Station station({{"language", "en"}}, tree, texts_with_scripts());
    boost::asio::io_context loop;
    TestManager manager(station.store());
    use_instrument_scripts(manager);
    manager.prepare_test_items();
    const TestStep step = manager.queue().test_queue.at(0);
    const auto folder =
        std::filesystem::absolute(station.path()) / "project/waveform/PAIR_C_TM_5_20250314_101500";
    // Paths are compared as text, so the expected one is made absolute and normalized to match
    // character for character. The test creates no file at this path.
    const std::string diff = (folder / "PAIR_C_TM_5_diff.bin").lexically_normal().string();
    const RecordedCapture recorded =
        run_coroutine(loop, manager.save_steps().update_offline_paths(
                                step, {instruments::capture::captured_now(
                                          folder / "PAIR_C_TM_5_diff.bin",
                                          instruments::capture::CapturedKind::waveform)}));
    EXPECT_TRUE(recorded.missing.empty());
    EXPECT_EQ(recorded.analysed, Json({{"C", {{"power_tests_psd_power_level_test", diff}}}}));
    EXPECT_EQ(station.store().load_offline_data()["C"]["power_tests_psd_power_level_test"], diff);

    // A capture that wrote no differential records nothing, so offline use
    // keeps the last capture that did.
    const RecordedCapture empty =
        run_coroutine(loop, manager.save_steps().update_offline_paths(step, {}));
    // missing holds the bare file name, without the timestamped folder.
    EXPECT_EQ(empty.missing, std::vector<std::string>{"PAIR_C_TM_5_diff.bin"});
    EXPECT_TRUE(empty.analysed.empty());
    EXPECT_EQ(station.store().load_offline_data()["C"]["power_tests_psd_power_level_test"], diff);
}

TEST(SequencerScripts, ContextReadsTheSequencersState) {
    testing::Station station({{"language", "en"}}, tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "X")}),
                             texts_with_scripts());
    TestManager manager(station.store());
    testing::RecordingPush push;
    manager.set_push_endpoint(&push);
    SequencerScriptContext context(manager);

    // The scripts handed to begin are the ones default_script reads; a key that is not among them
    // gives an empty array.
    manager.session().begin(config::RunSettings{},
                            Json{{"default_scpi_save_multi_pair", {"SAVE BOTH"}}});
    EXPECT_EQ(context.default_script("default_scpi_save_multi_pair"), Json::array({"SAVE BOTH"}));
    EXPECT_EQ(context.default_script("default_scpi_setup"), Json::array());
    EXPECT_EQ(context.run_test_text("DP_waveform_file_saved"), "D+ saved");
    // An unknown key comes back as its own text.
    EXPECT_EQ(context.run_test_text("no_such_text"), "no_such_text");

    context.set_pattern_timestamp("20250314_101500");
    EXPECT_EQ(manager.session().pattern_timestamp(), "20250314_101500");
    context.report_progress(60, "D+ saved");
    ASSERT_EQ(push.of("save_progress_update").size(), 1u);
    EXPECT_EQ(push.of("save_progress_update")[0]["percentage"], 60);
}

}  // namespace
}  // namespace kesta::sequencer
