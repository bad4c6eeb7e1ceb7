#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "config/config_store.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_executor.hpp"
#include "results/pattern_analysis.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/test_queue.hpp"
#include "sequencer/test_session.hpp"
#include "util/json_file.hpp"
#include "util/task_group.hpp"

namespace kesta::sequencer {

// The instrument steps of a save that other parts of the station provide.
// An absent step is skipped with a log line.
struct SaveSteps {
    // Automatic vertical scaling of the pattern's oscilloscope channels (for
    // a grouped step: of its first pattern). A failure is only logged.
    std::function<boost::asio::awaitable<bool>(std::string pattern)> auto_adjust_vertical_settings;
    // The station-driven disturber brought to its level, running the peak
    // script on each attempt; false stops the save (it has told the page).
    std::function<boost::asio::awaitable<bool>(std::string pattern, util::Json peak_commands)>
        adjust_interference_amplitude;
    // The operator's disturber checked once at `volts`, after the peak script;
    // false stops the save (it has told the page).
    std::function<boost::asio::awaitable<bool>(std::string pattern, double volts)>
        check_interference_amplitude;
    // Records the step's captured files in offline.json, where the analysis
    // finds them.
    std::function<boost::asio::awaitable<bool>(TestStep step)> update_offline_paths;
};

// The selected leaves of one pattern, in tree order (copies).
util::Json selected_leaves_of(config::ConfigStore& store, const std::string& pattern);

// What one trial's save works on; all on the loop.
struct SaveServices {
    TestSession* session = nullptr;
    instruments::InstrumentSessions* instruments = nullptr;
    instruments::ScriptExecutor* executor = nullptr;
    config::ConfigStore* store = nullptr;
    results::TestResultCache* cache = nullptr;
    const results::OverlapChoice* overlap_choice = nullptr;
    // The measurement dispatch of one analysis, made once the files are recorded.
    std::function<results::AlgorithmRunner(const std::string& language)> runner_factory;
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
    // progress 0 (the step then waits for another save).
    boost::asio::awaitable<bool> run(TestStep step);

  private:
    boost::asio::awaitable<bool> save_single(const TestStep& step);
    boost::asio::awaitable<bool> save_grouped(const TestStep& step);
    boost::asio::awaitable<void> adjust_vertical(const std::string& pattern);
    boost::asio::awaitable<bool> prepare_disturber(const std::string& pattern, bool spectrum);
    boost::asio::awaitable<bool> record(const TestStep& step);
    // Appends the pattern's analysis to its trial results: always for a
    // single-pair step, only when it succeeded for a grouped one.
    boost::asio::awaitable<void> analyse(const std::string& pattern, bool append_failures);
    boost::asio::awaitable<bool> send(util::Json commands, const std::string& pattern,
                                      bool is_awg = false);
    util::Json commands_for(const char* key);
    void progress(int percentage, std::string message);
    // Ends the save early: the reason (a progress key, `suffix` appended on
    // the bar) and what the last script run knew of its failure are kept for
    // the page.
    void fail(const std::string& key, const std::string& pattern, const std::string& suffix = "");

    const SaveServices& s_;
    util::CancelState& cancel_;
    std::optional<instruments::ScriptFailure> last_failure_;
};

}  // namespace kesta::sequencer
