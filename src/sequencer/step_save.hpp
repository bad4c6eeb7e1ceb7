#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_executor.hpp"
#include "results/pattern_analysis.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/disturber_control.hpp"
#include "sequencer/test_queue.hpp"
#include "sequencer/test_session.hpp"
#include "util/json_file.hpp"
#include "util/task_group.hpp"

namespace kesta::sequencer {

// What a capture recorded for its analysis: pair letter -> offline key ->
// path, the files of this run only.
struct RecordedCapture {
    util::Json analysed = util::Json::object();
    // Files the capture should have written and did not: nothing is analysed.
    std::vector<std::string> missing;
};

// Every step of a save, bound to the parts that carry them out by
// TestManager::compose_save_steps. A save does not start while one of
// them is missing.
struct SaveSteps {
    // Automatic vertical scaling of the pattern's oscilloscope channels (for
    // a grouped step: of its first pattern). A failure is only logged; an
    // oscilloscope that does not answer is a SaveStopped.
    std::function<boost::asio::awaitable<bool>(std::string pattern)> auto_adjust_vertical_settings;
    // The station-driven disturber brought to its level, running the peak
    // script on each attempt; not passed stops the save (it has told the page).
    std::function<boost::asio::awaitable<DisturberOutcome>(std::string pattern,
                                                           util::Json peak_commands)>
        adjust_interference_amplitude;
    // The operator's disturber checked once at `volts`, by the peak script;
    // not passed stops the save (it has told the page).
    std::function<boost::asio::awaitable<DisturberOutcome>(std::string pattern, double volts,
                                                           util::Json peak_commands)>
        check_interference_amplitude;
    // A script of the step by its key; a lookup, no I/O.
    std::function<util::Json(const TestStep& step, std::string_view key)> commands_for;
    // Runs a script; the files it wrote come back with its result.
    std::function<boost::asio::awaitable<instruments::ScriptRunResult>(instruments::ScriptRequest)>
        send_scpi_commands;
    // Writes the step's captured files into offline.json (for offline use)
    // and answers what the analysis reads; a write that fails is a
    // TrialNotStored.
    std::function<boost::asio::awaitable<RecordedCapture>(
        TestStep step, std::vector<instruments::capture::CapturedFile> files)>
        update_offline_paths;
    // The measurement dispatch of one analysis over an offline data record.
    std::function<results::AlgorithmRunner(const std::string& language,
                                           const util::Json& offline_data)>
        runner_for;
    // Where the trials are stored.
    results::TestResultCache* cache = nullptr;
};

// The names of the steps `steps` lacks, in save order; empty when complete.
std::vector<std::string> missing_save_steps(const SaveSteps& steps);

// The save cannot go on (an instrument that does not answer); it ends where
// it is, the step waits for another save. The text is the operator's.
class SaveStopped : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A trial whose results or file paths did not reach their files: the save
// ends without it.
class TrialNotStored : public SaveStopped {
  public:
    using SaveStopped::SaveStopped;
};

// The selected leaves of one pattern, in tree order (copies).
util::Json selected_leaves_of(config::ConfigStore& store, const std::string& pattern);

// What one trial's save works on; all on the loop.
struct SaveServices {
    TestSession* session = nullptr;
    instruments::InstrumentSessions* instruments = nullptr;
    config::ConfigStore* store = nullptr;
    const results::OverlapChoice* overlap_choice = nullptr;
    SaveSteps steps;
};

// The save of one trial of one step: scaling, disturber, capture, recording
// the files and the analysis, with the progress the page shows. Every wait is
// on the loop; the run may be stopped at each of them (TaskCancelled), and
// nothing is pushed or stored for the trial after that.
class StepSave {
  public:
    StepSave(const SaveServices& services, util::CancelState& cancel)
        : s_(services), cancel_(cancel) {}

    // True once the capture and the analysis are done, whatever the analysis
    // found; false when the save stopped early, with its reason pushed as
    // progress 0 (the step then waits for another save). A trial whose
    // results could not be stored is such an early end.
    boost::asio::awaitable<bool> run(TestStep step);
    // Station errors of a finished save the operator should see: charts the
    // station could not write. The values and verdicts stand.
    const std::vector<std::string>& notices() const { return notices_; }

  private:
    boost::asio::awaitable<bool> save_single(const TestStep& step);
    boost::asio::awaitable<bool> save_grouped(const TestStep& step);
    boost::asio::awaitable<void> adjust_vertical(const std::string& pattern);
    boost::asio::awaitable<bool> prepare_disturber(const TestStep& step, bool spectrum);
    // The step's capture script run into a folder of its own and recorded;
    // absent (with `reason` kept, `failure_key` or the instrument's text
    // pushed) when it failed or wrote too little.
    boost::asio::awaitable<std::optional<util::Json>> capture(const TestStep& step,
                                                              util::Json commands,
                                                              const std::string& reason,
                                                              const std::string& failure_key);
    // Appends the pattern's analysis of `offline_data` to its trial results:
    // always for a single-pair step, only when it succeeded for a grouped one.
    boost::asio::awaitable<void> analyse(const std::string& pattern, bool append_failures,
                                         const util::Json& offline_data);
    void note_image_errors(const util::Json& pattern_record);
    util::Json commands_for(const TestStep& step, const char* key);
    // Ends the save early: why (a progress key) and, when known, what the
    // station or instrument said (`detail`) are kept for the page; the bar
    // shows `bar`.
    void fail(const std::string& reason, const std::string& pattern, const std::string& detail,
              const std::string& bar);
    void progress(int percentage, std::string message);

    const SaveServices& s_;
    util::CancelState& cancel_;
    std::vector<std::string> notices_;
};

}  // namespace kesta::sequencer
