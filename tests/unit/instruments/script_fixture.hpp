/*
 * Builds a small installation in a temporary folder and runs instrument scripts in it against fake
 * instruments. SetUp writes the JSON files first, then creates the store, the sessions and the
 * executor on top of one another. A test sets replies on the fakes and fields on the context, then
 * starts a run with `spawn` and ends it with `drive`, or does both with `run`. The runs are
 * coroutines on `loop_`, so they move forward only while the test's own thread drives that loop.
 */
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_context.hpp"
#include "instruments/script_executor.hpp"
#include "sim_fixture.hpp"
#include "tests/unit/fake_instrument.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments::testing {

using kesta::testing::FakeInstrument;
using kesta::testing::word_block;

// The sequencer's side of a run, as plain fields a test sets.
struct FakeContext : ScriptContext {
    ChannelNumbers channels{"1", "3", "1"};
    bool csv_files = false;
    bool differential_csv = false;
    util::Json texts_value = util::Json::object();
    // A key without an entry here is answered with an empty array, so a test fills in just the
    // scripts it cares about.
    std::map<std::string, util::Json> defaults;
    std::optional<std::string> timestamp;
    // One entry for each report, in the order the reports came.
    std::vector<std::pair<int, std::string>> progress;
    bool stop = false;

    ChannelNumbers channel_numbers() const override { return channels; }
    bool save_csv_files() const override { return csv_files; }
    bool save_differential_csv() const override { return differential_csv; }
    // Handed out by reference, so a change to `texts_value` shows through a reference taken
    // earlier.
    const util::Json& texts() const override { return texts_value; }
    util::Json default_script(std::string_view key) const override {
        const auto it = defaults.find(std::string(key));
        return it == defaults.end() ? util::Json::array() : it->second;
    }
    std::optional<std::string> pattern_timestamp() const override { return timestamp; }
    void set_pattern_timestamp(std::string t) override { timestamp = std::move(t); }
    std::string run_test_text(std::string_view key) const override {
        // The prefix lets a test recognise the key that was asked for: "abc" gives "text:abc".
        return "text:" + std::string(key);
    }
    void report_progress(int percentage, std::string message) override {
        progress.emplace_back(percentage, std::move(message));
    }
    bool stop_requested() const override { return stop; }
};

// One leaf a test item tree needs for the offline records.
inline util::Json leaf(const std::string& id, const std::string& pattern, const std::string& name) {
    return {{"Id", id},
            {"IsLeaf", true},
            {"IsChecked", true},
            {"CodePattern", pattern},
            {"TestItem", name}};
}

// An installation in a temporary folder whose instruments are fake
// sessions, and an executor with short waits.
class ScriptRunFixture : public ::testing::Test {
  protected:
    // The virtual functions below are called from here, not from a constructor, so a derived
    // fixture's overrides take effect. Whatever an override reads must be set before this function
    // runs.
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "Resources");
        std::filesystem::create_directories(dir_.path() / "project/config");
        util::write_json_file(dir_.path() / "Resources/config.json", resources_config());
        util::write_json_file(dir_.path() / "project/config/config.json", config());
        util::write_json_file(dir_.path() / "project/config/items.json", items());
        store_ = std::make_unique<config::ConfigStore>(dir_.path());
        // The callback works out the settings at each call, so a test may still change
        // `linearity_method_` after SetUp.
        sessions_ = std::make_unique<InstrumentSessions>(*store_, [this] { return settings(); });
        sessions_->scope = scope_;
        // Matches the `scope_ip` that `config()` writes; an override of `config()` with another
        // value makes the two differ.
        sessions_->_scope_session_ip = "127.0.0.9";
        sessions_->vna = vna_;
        sessions_->rsa = rsa_;
        sessions_->awg = awg_;
        auto context = std::make_unique<FakeContext>();
        // Taken before the move, which leaves `context` null.
        context_ = context.get();
        executor_ =
            std::make_unique<InstrumentScriptExecutor>(*store_, *sessions_, std::move(context));
        ExecutorTimings timings;
        timings.command_pause = std::chrono::milliseconds(0);
        timings.block_retry_wait = std::chrono::milliseconds(5);
        timings.after_write_wait = std::chrono::milliseconds(1);
        executor_->set_timings(timings);
    }

    virtual util::Json resources_config() { return util::Json::object(); }
    virtual util::Json config() {
        return {{"scope_ip", "127.0.0.9"}, {"data_rate", "10Gbps"}, {"language", "zh"}};
    }
    virtual util::Json items() { return util::Json::array(); }

    // A run started on the loop; `drive` runs the loop until it ends.
    std::future<ScriptRunResult> spawn(
        util::Json commands, std::optional<std::string> pattern, bool return_voltage_values = false,
        bool is_awg = false, std::optional<util::Json> placeholder_values = std::nullopt) {
        // `step_` and `capture_dir_` are copied at this moment. Changing them later affects the
        // next spawn, not this run, and they stay set for later runs until a test clears them.
        ScriptRequest request;
        request.placeholder_values = std::move(placeholder_values);
        request.step = step_;
        request.capture_dir = capture_dir_;
        request.commands = std::move(commands);
        request.pattern_name = std::move(pattern);
        request.return_voltage_values = return_voltage_values;
        request.is_awg = is_awg;
        // An exception that leaves the coroutine is stored in the future and thrown again by
        // `get()`.
        return boost::asio::co_spawn(loop_, executor_->_send_scpi_commands(std::move(request)),
                                     boost::asio::use_future);
    }

    // Runs the loop until every one of `runs` has ended. A generous liveness
    // bound: a run that deadlocks fails instead of hanging.
    template <typename... Runs>
    bool drive(std::chrono::seconds limit, Runs&... runs) {
        // A wait of zero only polls. A blocking wait would never end, because the loop that
        // completes the runs is driven by this same thread.
        const auto ended = [](auto& r) {
            return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!(ended(runs) && ...)) {
            if (std::chrono::steady_clock::now() > deadline) {
                // ADD_FAILURE records the failure without leaving the function, so the return is
                // needed to end the loop.
                ADD_FAILURE() << "the script run did not end";
                return false;
            }
            // An io_context that has run out of work is stopped, and `run_for` would return at
            // once without this restart.
            loop_.restart();
            loop_.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    ScriptRunResult run(util::Json commands, std::optional<std::string> pattern,
                        bool return_voltage_values = false, bool is_awg = false,
                        std::optional<util::Json> placeholder_values = std::nullopt) {
        auto result = spawn(std::move(commands), std::move(pattern), return_voltage_values, is_awg,
                            std::move(placeholder_values));
        // After a timeout the future is not ready and `get()` would block for good, so a default
        // result is returned; the failure is already recorded by then.
        if (!drive(std::chrono::seconds(60), result)) return {};
        return result.get();
    }

    // The oscilloscope's preamble of a WORD block of `points` at 20 GS/s,
    // `yinc` volts a code about a y origin of 0 V.
    static std::string preamble(std::size_t points, const std::string& yinc = "0.001",
                                const std::string& xinc = "5E-11", const std::string& yorigin = "0",
                                const std::string& yreference = "0") {
        // `preamble(1000)` gives "2,1,1000,1,5E-11,-1E-04,0,0.001,0,0,2,2E-04,-1E-04,0.8,-0.4".
        // The time step 5E-11 s is 1 / 20E9. The text arguments go in unchecked, so a test can
        // also pass malformed numbers.
        return "2,1," + std::to_string(points) + ",1," + xinc + ",-1E-04,0," + yinc + "," +
               yorigin + "," + yreference + ",2,2E-04,-1E-04,0.8,-0.4";
    }
    // The preambles after each waveform block, in order (the last repeats).
    void answer_preambles(FakeInstrument& s, std::vector<std::string> replies) {
        std::vector<FakeInstrument::Reply> texts;
        for (auto& r : replies)
            texts.push_back(FakeInstrument::text(std::move(r)));
        s.answer(":WAVeform:PREamble?", std::move(texts));
    }

    std::filesystem::path waveform(const std::string& name) const {
        return dir_.path() / "project/waveform" / name;
    }
    util::Json offline() const { return store_->load_offline_data(); }

    TempDir dir_;
    boost::asio::io_context loop_;
    // The settings in force: the configuration's, with the test's linearity method.
    config::RunSettings settings() const {
        // Needs `store_`, so it can be called only once SetUp has created it. The method set by
        // the test replaces whatever the configuration file holds.
        config::RunSettings s = config::run_settings_of(store_->load_config());
        s.linearity_test_method = linearity_method_;
        return s;
    }
    // What the next run's request carries.
    std::optional<ScriptStep> step_;
    std::optional<std::filesystem::path> capture_dir_;
    std::string linearity_method_ = "oscilloscope";
    std::shared_ptr<FakeInstrument> scope_ = std::make_shared<FakeInstrument>();
    std::shared_ptr<FakeInstrument> vna_ = std::make_shared<FakeInstrument>();
    std::shared_ptr<FakeInstrument> rsa_ = std::make_shared<FakeInstrument>();
    std::shared_ptr<FakeInstrument> awg_ = std::make_shared<FakeInstrument>();
    std::unique_ptr<config::ConfigStore> store_;
    std::unique_ptr<InstrumentSessions> sessions_;
    // Not owned; the object went to the executor in SetUp. Tests use this pointer to set its
    // fields and read the recorded progress.
    FakeContext* context_ = nullptr;
    // Declared last and so destroyed first, while the store and the sessions it was built on still
    // exist.
    std::unique_ptr<InstrumentScriptExecutor> executor_;
};

}  // namespace kesta::instruments::testing
