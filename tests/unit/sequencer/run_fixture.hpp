/*
 * Builds a complete station for tests of a run: simulated instruments on their own thread, a
 * result cache, a report dictionary and a measurement with preset values. The bench prepares the
 * installation and files, and wire() then points a sequencer at its event loop, recorders and
 * replaced save steps. Background work of the sequencer advances only while a test drives that
 * loop, through run() or run_until(). What happened is read afterwards from the recorders, such as
 * pushed events, sent scripts, analysed records and opened reports. The derived rig adds a
 * sequencer it owns and wires it at once.
 */
#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/item_tree.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "results/pattern_analysis.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/test_manager.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"
#include "tests/unit/sequencer/item_tree_builder.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"
#include "tests/unit/test_dir.hpp"

namespace kesta::sequencer::testing {

namespace asio = boost::asio;

// The fixture texts with what a run answers and the instruments it accepts.
inline util::Json run_texts() {
    // Placeholders such as {error} stay in the texts, to be filled when a message is looked up.
    util::Json texts = fixture_texts();
    auto& m = texts["messages"];
    const std::pair<const char*, const char*> english[] = {
        {"save_in_progress", "Saving already"},
        {"test_start_in_progress", "Starting already"},
        {"cannot_connect_device", "Cannot reach the {device_type}"},
        {"Oscilloscope", "oscilloscope"},
        {"VNA", "network analyzer"},
        {"channel_config_not_found", "No channels"},
        {"cannot_load_config", "No configuration"},
        {"test_start_failed", "Start failed: {error}"},
        {"analysis_in_progress", "Analysis running"},
        {"report_generation_failed", "Report failed: {error}"},
        {"open_calibration_success", "Open done"},
        {"calibration_failed", "{calibration} failed: {error}"},
        {"short_calibration_success", "Short done"},
        {"open_calibration_not_completed", "Open missing"},
        {"calibrations_not_completed", "Missing {calibrations}"},
        {"pair_selection_duplicate", "pairs {pairs}"},
        {"pair_channel_duplicate", "channels {channels}"},
        {"overlap_detected", "Results exist"},
        {"user_cancelled_test", "Cancelled"},
        {"trial_not_stored", "Not stored: {error} ({path})"},
        {"disk_full", "disk full"},
        {"save_steps_missing", "Save steps missing: {steps}"},
        {"capture_file_not_written", "{pattern} wrote no {files}"},
    };
    // The Chinese text is the English one with a prefix, so a test can tell from a message which
    // language was used.
    for (const auto& [key, text] : english)
        m[key] = {{"zh", std::string("中文 ") + text}, {"en", text}};
    texts["dialog_title"] = {{"info", {{"zh", "提示"}, {"en", "Notice"}}}};
    // These models must agree with the identities RunBench gives its simulated instruments,
    // KDS9254 and KNA5080.
    texts["scope"] = {{"supported_models", {"KDS9254"}}};
    texts["vna"] = {{"supported_models", {"KNA5080"}}};
    return texts;
}

// The measured value of each item id; an item not listed measures 1.0.
// With the dictionary's limit VALUE <= 5, 1.0 passes and 9.0 fails.
using ItemValues = std::map<std::string, std::string>;

// Both arguments are shared with the bench, so a test can change a value between two runs and the
// next analysis picks it up; a copy of the map would freeze the values at the time the runner was
// made.
inline results::AlgorithmRunner fixed_runner(std::shared_ptr<ItemValues> values,
                                             std::shared_ptr<int> runs) {
    return [values, runs](const util::Json& items, bool, const std::string&) {
        // Counts analyses, not items: one call with five items adds 1.
        ++*runs;
        results::AlgorithmResults out;
        for (const auto& item : items) {
            const std::string id = config::item_id_text(item);
            analysis::AlgorithmResult r;
            // With only item 3 set to 9.0, that item fails the limit of 5 and the others pass with
            // 1.0.
            const auto v = values->find(id);
            r.indicators.push_back({"Value", v == values->end() ? "1.0" : v->second, "V"});
            // Filed by pattern and then algorithm; two items that share both would leave the
            // result of the later one.
            out[item.value("CodePattern", std::string())][results::item_algorithm(item)] = r;
        }
        return out;
    };
}

// A station installation with an in-process socket oscilloscope and a
// VXI-11 network analyzer, a result cache and a measurement that answers
// ItemValues. wire() gives a sequencer a recording script executor and push
// endpoint and the bench's results.
class RunBench {
  public:
    // The servers have to be up before config.json is written, because the file carries the ports
    // they were given.
    explicit RunBench(util::Json items, util::Json config_extra = util::Json::object(),
                      std::chrono::milliseconds script_delay = std::chrono::milliseconds(2))
        : script_delay_(script_delay),
          station_(base_config(config_extra), std::move(items), run_texts()),
          cwd_(station_.path()) {
        scope_ = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S1", "V1"});
        vna_ = std::make_shared<sim::SimVna>(sim::Identity{"KESTA", "KNA5080", "S2", "V2"});
        // Port 0 lets the system choose a free one, so test processes running side by side do not
        // collide.
        const auto scope_port = sim::serve_socket(sim_.io(), scope_, "127.0.0.1", 0);
        const auto pm = sim::serve_vxi11(sim_.io(), vna_, "127.0.33.1", 0).first;
        // Started after both servers are registered, so no registration races with the running
        // thread.
        sim_.start();
        // Tells the station the ports actually in use; the instrument addresses come from
        // base_config and must match those served above.
        util::write_json_file(
            station_.path() / "Resources/config.json",
            {{"scope_port", scope_port}, {"maker_name", "KESTA"}, {"vxi11_portmapper_port", pm}});
        write_dictionary();
        std::filesystem::copy(source_dir() / "Resources/HtmlTemplate",
                              station_.path() / "Resources/HtmlTemplate",
                              std::filesystem::copy_options::recursive);

        results::CacheOptions options;
        options.file = station_.path() / "project/config/test_results_cache.json";
        options.image_dir = station_.path() / "project/report/data";
        // Asked at the time of use and not stored as a path, so it follows the store's
        // configuration.
        options.report_dict_path = [this] { return store().get_report_dict_path(); };
        cache_ = std::make_unique<results::TestResultCache>(options);
        // The cache and the sequencer push to the same recorder, which puts their events in one
        // common order.
        cache_->set_push_endpoint(&push);
    }
    // Callbacks hold this, and the cache and sequencer hold addresses of members; a copy would
    // still point into the first bench.
    RunBench(const RunBench&) = delete;
    RunBench& operator=(const RunBench&) = delete;

    // Runs before any member is destroyed, so the servers stop while the simulated instruments
    // still exist.
    ~RunBench() { sim_.stop(); }

    // Must be called before start(), save() or manager(), which use the pointer set here. The
    // bench does not own the sequencer.
    void wire(TestManager& manager) {
        manager_ = &manager;
        auto recording = std::make_unique<RecordingExecutor>();
        // Kept before ownership moves to the sequencer, so that tests can read the recorder; the
        // pointer is good only as long as the sequencer keeps that executor.
        executor = recording.get();
        executor->delay = script_delay_;
        executor->log = &log;
        manager_->set_script_executor(std::move(recording));
        manager_->set_executor(loop.get_executor());
        manager_->set_push_endpoint(&push);

        ResultHandOff hand_off;
        hand_off.cache = cache_.get();
        // The offline record is noted when a runner is requested, and each runner shares the
        // bench's values and run counter.
        hand_off.runner_factory = [this](const std::string&, const util::Json& offline) {
            analysed.push_back(offline);
            return fixed_runner(values, analysis_runs);
        };
        // No converter can be found under this path, so the outcome does not depend on what the
        // machine has installed.
        hand_off.converters.search_path = "/nonexistent";
        // Records the path instead of launching a viewer, and reports success.
        hand_off.open_report = [this](const std::string& path) {
            opened.push_back(path);
            return true;
        };
        manager_->set_result_hand_off(std::move(hand_off));
        // The run's flow is under test here; scaling and the offline record
        // have tests of their own.
        SaveSteps& steps = manager_->save_steps();
        // Captured files are ignored; only the pattern of the step is recorded.
        steps.update_offline_paths = [this](TestStep step,
                                            std::vector<instruments::capture::CapturedFile>) {
            return record_paths(std::move(step));
        };
        steps.auto_adjust_vertical_settings = [this](std::string pattern) {
            return record_scaling(std::move(pattern));
        };
        // The fake instruments answer at once; the bench's fixed waits need not pass.
        manager_->instruments().query_waits = {std::chrono::milliseconds(0),
                                               std::chrono::milliseconds(0)};
        const std::chrono::milliseconds short_wait(1);
        // Five waits of 1 ms keep their order and code path while costing next to no time.
        manager_->set_scaling_timings({short_wait, short_wait, short_wait, short_wait, short_wait});
    }

    // Static because it is called while the bench is still being constructed. Entries of extra
    // replace defaults of the same name as a whole: {"language", "zh"} turns the station to
    // Chinese, and nested objects are not merged.
    static util::Json base_config(const util::Json& extra) {
        util::Json config{{"language", "en"},       {"scope_ip", "127.0.0.1"},
                          {"vna_ip", "127.0.33.1"}, {"pair1_d_plus", "CH1"},
                          {"pair1_d_minus", "CH3"}, {"signal_d_diff", "CH1"}};
        for (const auto& [k, v] : extra.items())
            config[k] = v;
        return config;
    }

    TestManager& manager() { return *manager_; }
    config::ConfigStore& store() { return station_.store(); }
    results::TestResultCache& cache() { return *cache_; }
    const std::filesystem::path& path() const { return station_.path(); }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_coroutine(loop, std::move(task));
    }

    // Runs the loop until `done` holds or `limit` passes.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the loop runs, so one that already holds returns true
        // without running any handler.
        while (!done()) {
            // The limit is looked at between slices, so a handler that blocks can exceed it.
            if (std::chrono::steady_clock::now() > end) return false;
            // A loop that ran out of work counts as stopped, and run_for() would then return at
            // once without running handlers posted since.
            loop.restart();
            loop.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Until the save task that a save request started has ended.
    bool run_until_saved() {
        // Returns at once when no save task is running, for instance after a refused request.
        return run_until([this] { return !manager_->save_task_running(); });
    }

    util::Json start() { return run(manager_->start_test()); }
    util::Json save() {
        // The answer comes back before the waveform is saved; the loop has to run for the task to
        // finish. A timeout is recorded as a failure, and the answer is still returned.
        util::Json answer = manager_->save_waveform();
        EXPECT_TRUE(run_until_saved());
        return answer;
    }

    // Names of the events pushed since `from`, with the progress messages.
    std::vector<std::string> events_since(std::size_t from) const {
        // Take push.events.size() before an action and pass it as from to see just what the action
        // pushed; a value at or past the end gives an empty list.
        std::vector<std::string> names;
        for (std::size_t i = from; i < push.events.size(); ++i) {
            const auto& e = push.events[i];
            names.push_back(e.name == "save_progress_update"
                                ? "progress " + e.data["message"].get<std::string>()
                                : e.name);
        }
        return names;
    }
    // The commands the simulated oscilloscope received, read on its thread.
    std::vector<std::string> scope_history() {
        std::vector<std::string> copy;
        // The lambda writes into a local variable, so run_on() must have finished it before the
        // copy is returned.
        sim_.run_on([&] { copy = scope_->history(); });
        return copy;
    }
    bool asked_for(const std::string& key) const {
        return std::find(executor->keys.begin(), executor->keys.end(), key) != executor->keys.end();
    }

    // How often the executor was asked to send `key`'s commands.
    int sent(const std::string& key) const {
        int n = 0;
        // The closing quote in the search text keeps a key from matching a longer one:
        // PAIR_A_TM_4_P3 does not count PAIR_A_TM_4_P3_NONLINEAR. A script adds at most 1, however
        // often the command occurs in it.
        for (const auto& s : executor->sent)
            n += s.commands.dump().find("CMD " + key + "\"") != std::string::npos;
        return n;
    }

    // Declared first and so destroyed last of the bench's members.
    asio::io_context loop;
    RecordingPush push;
    // Null until wire() has run; asked_for() and sent() read through it.
    RecordingExecutor* executor = nullptr;
    std::vector<std::string> log;
    std::vector<std::string> recorded;  // patterns whose paths were recorded
    std::vector<util::Json> analysed;   // the offline record each analysis was given
    std::vector<std::string> scaled;    // patterns whose channels were scaled
    std::vector<std::string> opened;
    // Change entries of the map rather than the pointer: runners already handed out keep the map
    // they were given.
    std::shared_ptr<ItemValues> values = std::make_shared<ItemValues>();
    std::shared_ptr<int> analysis_runs = std::make_shared<int>(0);
    std::shared_ptr<sim::SimScope> scope_;
    std::shared_ptr<sim::SimVna> vna_;

  private:
    // The step is taken by value because a coroutine may run after its caller's arguments are
    // gone. An empty record is returned, so no offline path reaches the run.
    asio::awaitable<RecordedCapture> record_paths(TestStep step) {
        recorded.push_back(step.code_pattern);
        co_return RecordedCapture{};
    }
    asio::awaitable<bool> record_scaling(std::string pattern) {
        scaled.push_back(std::move(pattern));
        co_return true;
    }

    void write_dictionary() {
        util::Json dict = util::Json::array();
        // Covers ids 1 to 20 with the same limit; an item with a higher id would have no entry and
        // no limit.
        for (int id = 1; id <= 20; ++id) {
            dict.push_back({{"TestItemId", id},
                            {"IsLeaf", true},
                            {"TestItem", "item " + std::to_string(id)},
                            {"Indicator", {"Value"}},
                            {"PassLimits", "VALUE <= 5 V"}});
        }
        const auto file =
            station_.path() / "Resources/reportDictionary/IEEE/10Gbps/reportDict.json";
        std::filesystem::create_directories(file.parent_path());
        util::write_json_file(file, dict);
    }

    std::chrono::milliseconds script_delay_;
    SimThread sim_;
    // Must stand before cwd_, which is built from the station's path and is destroyed before the
    // station.
    Station station_;
    ScopedCwd cwd_;
    std::unique_ptr<results::TestResultCache> cache_;
    TestManager* manager_ = nullptr;
};

// The bench with a sequencer of its own.
class RunRig : public RunBench {
  public:
    // The base is complete before the sequencer is made, so store() and the cache can be used
    // here.
    explicit RunRig(util::Json items, util::Json config_extra = util::Json::object(),
                    std::chrono::milliseconds script_delay = std::chrono::milliseconds(2))
        : RunBench(std::move(items), std::move(config_extra), script_delay),
          owned_(std::make_unique<TestManager>(store())) {
        wire(*owned_);
    }

  private:
    // A member of the derived class, so the sequencer is destroyed before the cache, recorders and
    // loop it refers to in the base.
    std::unique_ptr<TestManager> owned_;
};

}  // namespace kesta::sequencer::testing
