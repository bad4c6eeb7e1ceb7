// Automatic vertical scaling and the disturber control of the station (its
// sequencer, executor and instrument sessions) against the simulated lab
// served on loopback: the oscilloscope over its raw socket, the generator
// over VXI-11, as a bench has them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "config/config_store.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/test_manager.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"

namespace kesta::sequencer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keys are the names under which the lab hands out its instruments; of the four, scope and awg
// are served on ports by the fixture.
const std::map<std::string, sim::Identity> IDENTITIES = {
    {"scope", {"KESTA", "KDS9254", "S1", "1.0"}},
    {"vna", {"KESTA", "KNA5080", "S2", "1.0"}},
    {"rsa", {"KESTA", "KSA6040", "S3", "1.0"}},
    {"awg", {"KESTA", "KFG3252", "S4", "1.0"}},
};

// Joins two event loops: the simulated lab runs on sim_'s io context, the station's coroutines on
// loop_. Once sim_ has started, lab_ is touched only inside sim_.run_on(). A test calls start()
// first, since that builds store_ and manager_, then drives the station through run() and looks at
// the bench through state() and execute(), so that what the station reports can be held against
// what the instruments hold.
class LabStation : public ::testing::Test {
  protected:
    void SetUp() override {
        lab_ = std::make_unique<sim::SimLab>(IDENTITIES, 7);
        // Port 0 lets the system choose a free port; the ones obtained are written to config.json
        // below for the station to find.
        scope_port_ = sim::serve_socket(sim_.io(), lab_->instrument("scope"), "127.0.0.1", 0);
        pm_ = sim::serve_vxi11(sim_.io(), lab_->instrument("awg"), "127.0.0.1", 0).first;
        sim_.start();

        const fs::path base = dir_.path();
        fs::create_directories(base / "Resources");
        fs::create_directories(base / "project/config");
        fs::copy_file(source_dir() / "Resources/ui_texts.json", base / "Resources/ui_texts.json");
        util::write_json_file(base / "Resources/config.json", {{"scope_port", scope_port_},
                                                               {"maker_name", "KESTA"},
                                                               {"vxi11_portmapper_port", pm_},
                                                               {"scpi_command_pause_s", 0.01}});
        cwd_.emplace(base);
    }
    void TearDown() override {
        // The station disconnects and is destroyed while the simulator still serves, so its
        // sessions close against live servers. manager_ is null when start() did not get as far as
        // building it.
        if (manager_) run(manager_->instruments()._disconnect_all_devices());
        manager_.reset();
        sim_.stop();
    }

    // The station on `pattern` as a test run shows it: its settings, the
    // step, and its set-up scripts sent.
    void start(const std::string& pattern, const std::string& awg_type) {
        // Written before the store is built on this folder. The pair's two lines sit on channels 1
        // and 3, which the scaling test expects to find adjusted.
        util::write_json_file(dir_.path() / "project/config/config.json",
                              {{"language", "zh"},
                               {"scope_ip", "127.0.0.1"},
                               {"awg_ip", "127.0.0.1"},
                               {"awg_type", awg_type},
                               {"pair1_d_plus", "CH1"},
                               {"pair1_d_minus", "CH3"},
                               {"signal_d_diff", "CH1"}});
        store_.emplace(dir_.path());
        manager_ = std::make_unique<TestManager>(*store_);
        use_instrument_scripts(*manager_);
        manager_->set_executor(loop_.get_executor());
        manager_->set_push_endpoint(&push_);
        ASSERT_FALSE(manager_->prepare_capture({pattern}));
        // The lab gets the pattern before the set-up scripts go out, so both sides work on the
        // same one.
        control("MODE " + pattern);

        ASSERT_TRUE(send("scpi_setup", pattern));
        if (pattern.find("NONLINEAR") == std::string::npos) return;
        if (awg_type == "QX") {
            ASSERT_TRUE(send("scpi_setup_awg_qx", pattern, true));
        } else {
            // The operator's own generator, at the voltage the instructions give.
            for (const char* command :
                 {":SOURce1:FREQuency 45000000", ":SOURce1:VOLTage 0.3", ":OUTPut1:STATe ON"}) {
                execute("awg", command);
            }
        }
    }

    // Looks up the commands stored under `key` for a step made from this one pattern and runs them
    // through the station's own executor; the answer is the executor's success flag.
    bool send(const char* key, const std::string& pattern, bool is_awg = false) {
        instruments::ScriptRequest request;
        request.step = instruments::single_pattern_step(pattern);
        request.commands = manager_->script_executor()->_get_commands_for_step(key, *request.step);
        request.pattern_name = pattern;
        request.is_awg = is_awg;
        return run(manager_->script_executor()->_send_scpi_commands(std::move(request))).success;
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_coroutine(loop_, std::move(task));
    }
    std::string control(const std::string& line) {
        std::string reply;
        // The lambda writes to a local by reference, so run_on() has to return only after it has
        // run.
        sim_.run_on([&] { reply = lab_->control(line); });
        return reply;
    }
    // Talks to the simulated instrument directly, past the station's sessions, which lets a test
    // change the bench without the station knowing.
    std::optional<std::string> execute(const char* kind, const std::string& command) {
        std::optional<std::string> reply;
        sim_.run_on([&] { reply = lab_->instrument(kind)->execute(command); });
        return reply;
    }
    util::Json state() { return util::Json::parse(control("STATE?")); }
    // The amplitude as the simulator holds it, independent of the awg_voltage the station
    // remembers.
    double generator_volts() { return state()["instruments"]["awg"]["amplitude_v"].get<double>(); }
    std::vector<util::Json> dialogs() const {
        return push_.of("show_interference_amplitude_dialog");
    }

    // Members are destroyed in reverse order: manager_ goes before the push endpoint, loop and
    // store it was given, and cwd_ before the folder of dir_.
    SimThread sim_;
    std::unique_ptr<sim::SimLab> lab_;
    std::uint16_t scope_port_ = 0, pm_ = 0;
    TempDir dir_;
    std::optional<ScopedCwd> cwd_;
    std::optional<config::ConfigStore> store_;
    asio::io_context loop_;
    testing::RecordingPush push_;
    std::unique_ptr<TestManager> manager_;
};

TEST_F(LabStation, OnePassScalesAClippingScopeToFillTheScreen) {
    const std::string pattern = "PAIR_A_TM_2_MASTER";
    start(pattern, "QX");
    // The previous test left the channels far too sensitive: the signal clips.
    for (const char* ch : {"1", "3"}) {
        execute("scope", std::string(":CHANnel") + ch + ":SCALe 0.01");
        execute("scope", std::string(":CHANnel") + ch + ":OFFSet 0.3");
    }
    const instruments::ScalingOutcome outcome =
        run(manager_->_auto_adjust_vertical_settings(pattern));
    ASSERT_TRUE(outcome.success);
    // One entry for each line of the pair, channel 1 first and channel 3 second, as the two
    // comparisons below rely on.
    ASSERT_EQ(outcome.written.size(), 2u);
    const util::Json channels = state()["instruments"]["scope"]["channels"];
    EXPECT_DOUBLE_EQ(channels["1"]["scale"].get<double>(), outcome.written[0].scale);
    EXPECT_DOUBLE_EQ(channels["3"]["offset"].get<double>(), outcome.written[1].offset);

    // A capture with the new settings: nothing at the screen's edges, and the
    // signal over 7.2 of its divisions.
    sim_.run_on([&] { lab_->scope().acquire({1, 3}); });
    for (int ch : {1, 3}) {
        std::vector<std::int16_t> codes;
        double yinc = 0;
        // Both reads come from the one acquisition above, so codes and yinc belong together.
        sim_.run_on([&] {
            codes = lab_->scope().capture(ch).codes;
            yinc = lab_->scope().capture(ch).yinc;
        });
        ASSERT_FALSE(codes.empty());
        const auto [lo, hi] = std::minmax_element(codes.begin(), codes.end());
        EXPECT_GT(*lo, -32768) << "channel " << ch << " clips at the bottom";
        EXPECT_LT(*hi, 32767) << "channel " << ch << " clips at the top";
        const double scale = channels[std::to_string(ch)]["scale"].get<double>();
        // The codes are subtracted as int, so a span beyond the int16_t range is no trouble. With
        // a span of 36000, yinc 0.0001 and scale 0.5 this is 3.6 / 0.5 = 7.2.
        const double divisions = (*hi - *lo) * yinc / scale;
        EXPECT_NEAR(divisions, 7.2, 0.3) << "channel " << ch;
    }
}

TEST_F(LabStation, TheAdjustmentBringsTheGeneratorToTheVoltageThePeakCheckProposes) {
    const std::string pattern = "PAIR_B_TM_4_P2_NONLINEAR";
    start(pattern, "QX");
    ASSERT_DOUBLE_EQ(generator_volts(), 0.3) << "the set-up writes awg_voltage";
    const util::Json peak = manager_->script_executor()->_get_commands_for_step(
        "scpi_grab_peak", instruments::single_pattern_step(pattern));
    const DisturberOutcome outcome = run(manager_->disturber().adjust(pattern, peak));
    EXPECT_TRUE(outcome.passed) << outcome.to_json().dump();
    // Two attempts at least mean the first check refused 0.3 V and the loop had to write a new
    // voltage.
    EXPECT_LE(outcome.attempts, 4);
    EXPECT_GE(outcome.attempts, 2) << "0.3 V is not right on this bench";
    EXPECT_TRUE(dialogs().empty());
    // The generator holds what the loop wrote last, which the check before proposed.
    ASSERT_TRUE(outcome.voltage_V);
    // Simulator, outcome and station must agree on the voltage; the near check after them pins the
    // figure itself, 0.325 to 0.335 V, which agreement alone would not.
    EXPECT_DOUBLE_EQ(generator_volts(), *outcome.voltage_V);
    EXPECT_DOUBLE_EQ(manager_->instruments().awg_voltage, *outcome.voltage_V);
    EXPECT_NEAR(*outcome.voltage_V, 0.33, 0.005);
}

TEST_F(LabStation, AManualGeneratorGetsTheDialogAndPassesOnceSet) {
    const std::string pattern = "PAIR_A_TM_4_P1_NONLINEAR";
    start(pattern, "manual");
    const util::Json peak = manager_->script_executor()->_get_commands_for_step(
        "scpi_grab_peak", instruments::single_pattern_step(pattern));
    EXPECT_FALSE(run(manager_->disturber().check_interference_amplitude(
        pattern, manager_->instruments().awg_voltage, peak)));
    ASSERT_EQ(dialogs().size(), 1u);
    const util::Json dialog = dialogs()[0];
    ASSERT_TRUE(dialog.contains("ideal_voltage_mV"));
    ASSERT_TRUE(dialog.contains("difference"));
    const double ideal_mV = dialog["ideal_voltage_mV"].get<double>();
    EXPECT_GT(dialog["difference"].get<double>(), 0.3) << "0.3 V is too weak here";
    EXPECT_NE(dialog["message"].get<std::string>().find(util::full_precision(ideal_mV)),
              std::string::npos);
    // The station already remembers the proposed voltage, in volts (330 mV would be 0.33),
    // although the generator has not been touched yet; the second check below starts from it.
    EXPECT_DOUBLE_EQ(manager_->instruments().awg_voltage, ideal_mV / 1000.0);

    // The operator sets the generator by hand and saves again.
    execute("awg", ":SOURce1:VOLTage " + util::full_precision(ideal_mV / 1000.0));
    EXPECT_TRUE(run(manager_->disturber().check_interference_amplitude(
        pattern, manager_->instruments().awg_voltage, peak)));
    // The recorded dialogs add up over the test, so a count still at 1 means the second check
    // raised none.
    EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(LabStation, ADisturberSwitchedOffIsReportedAsNotFound) {
    const std::string pattern = "PAIR_A_TM_4_P3_NONLINEAR";
    start(pattern, "QX");
    execute("awg", ":OUTPut1:STATe OFF");
    const util::Json peak = manager_->script_executor()->_get_commands_for_step(
        "scpi_grab_peak", instruments::single_pattern_step(pattern));
    const DisturberOutcome outcome = run(manager_->disturber().adjust(pattern, peak));
    EXPECT_FALSE(outcome.passed);
    // Without a disturber to measure, the loop gives up at once instead of trying other voltages.
    EXPECT_EQ(outcome.attempts, 1);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0]["interference_not_found"], true);
    // 300 mV is the 0.3 V of the set-up: with nothing found, no new voltage is proposed.
    EXPECT_EQ(dialogs()[0]["ideal_voltage_mV"], 300.0);
}

}  // namespace
}  // namespace kesta::sequencer
