#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_settings.hpp"
#include "sequencer/run_state.hpp"
#include "sequencer/test_stats.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::sequencer {

class TestQueue;

// The state of the test in progress that is not the queue or the
// instruments: status, the settings taken at start, trials, calibrations,
// statistics and save progress, each changed only through its operations.
class TestSession {
  public:
    RunState& run() { return run_; }
    const RunState& run() const { return run_; }
    // "idle", "testing" or "finished", as the page sees it.
    std::string_view status() const { return run_.status(); }

    const std::string& language() const { return language_; }
    void set_language(std::string language) { language_ = std::move(language); }

    // Everything of the last test back to its start. The offline-analysis
    // flag is not the test's and survives.
    void reset(std::string language);

    // A run begins with `settings` and the fallback scripts of `texts`: the
    // first trial, no trial results, no picture timestamp.
    void begin(config::RunSettings settings, const util::Json& texts);
    // The run's settings as its start took them; the defaults before one.
    const config::RunSettings& settings() const { return settings_; }
    // A fallback script of steps whose pattern has none, by its resource key
    // ("default_scpi_setup", "default_scpi_save" and their multi-pair forms).
    util::Json default_script(std::string_view key) const;

    // The trial of the current step, from 0.
    int trial_index() const { return trial_index_; }
    int trials() const { return settings_.repeat_count; }
    // Counts a finished trial: true when the step has another to go, else
    // the next step begins at its first.
    bool advance_trial();
    // A resumed test goes on at trial `trials_done` of its step, with the
    // results of the trials before (pattern -> array).
    void resume_trials(int trials_done, util::Json trial_results);
    // The analysis answers of the pattern's trials so far, in order.
    const util::Json& trial_results(const std::string& pattern) const;
    void add_trial_result(const std::string& pattern, util::Json result);
    void drop_trial_results(const std::string& pattern);
    // Pattern -> its trials' results.
    const util::Json& all_trial_results() const { return trial_results_; }

    // The calibrations of a return-loss step: "open", "short", "load".
    void set_calibration_done(std::string_view name);
    void clear_calibrations();
    // The names ("Open", "Short", "Load") of those not done yet, in that order.
    std::vector<std::string> missing_calibrations() const;
    bool all_calibrations_done() const { return missing_calibrations().empty(); }

    void set_push_endpoint(util::PushEndpoint* endpoint) { push_ = endpoint; }
    util::PushEndpoint* push_endpoint() const { return push_; }
    // Sends to every page; a failure is logged and never reaches the caller.
    void emit_all(std::string_view event, const util::Json& data) const;

    TestStats _get_test_stats() const { return current_test_stats_; }
    const std::vector<std::string>& current_test_item_ids() const { return current_test_item_ids_; }
    // The items of `queue` become this test's, and the counters start over.
    void _collect_current_test_items(const TestQueue& queue);
    // The counters of no test (the next one shown before its start).
    void clear_test_stats() { current_test_stats_ = TestStats{}; }
    // A resumed test's counters as they stood; the selection is this start's.
    void resume_test_stats(const TestStats& stats);
    // Counts a verdict of an item of this test ("PASS" or "FAIL"; others
    // count nothing) and pushes the counters.
    void _update_test_stats(std::string_view item_id, std::string_view verdict);
    void _notify_test_stats_updated() const;

    // The one progress reporter of a save: clamps to 0..100, remembers and
    // pushes `save_progress_update`.
    void _report_save_progress(int percentage, std::string message);
    // Forgets the last progress without telling the page.
    void clear_save_progress();
    int save_progress() const { return save_progress_current_; }
    const std::string& save_progress_message() const { return save_progress_message_; }

    // The time stamp the captures of a step name their pictures with.
    const std::optional<std::string>& pattern_timestamp() const { return pattern_timestamp_; }
    void set_pattern_timestamp(std::string timestamp) { pattern_timestamp_ = std::move(timestamp); }

    // Why the last save of the step shown stopped early (reason key, pattern
    // and, when an instrument was involved, its device, address, command and
    // detail); null once a save starts again or the step changes.
    const util::Json& save_failure() const { return save_failure_; }
    void set_save_failure(util::Json failure) { save_failure_ = std::move(failure); }
    // Work of the station the operator waits for besides a save of theirs:
    // "auto_save" (the negative droop step saved after its positive one) or
    // "calibration" (with the calibration's name as detail); empty when none.
    const std::string& busy_phase() const { return busy_phase_; }
    const std::string& busy_detail() const { return busy_detail_; }
    void set_busy(std::string phase, std::string detail = {}) {
        busy_phase_ = std::move(phase);
        busy_detail_ = std::move(detail);
    }

  private:
    RunState run_;
    std::string language_ = "zh";
    config::RunSettings settings_;
    util::Json default_scripts_ = util::Json::object();
    int trial_index_ = 0;
    util::Json trial_results_ = util::Json::object();  // pattern -> per-trial results
    bool open_calibration_done_ = false;
    bool short_calibration_done_ = false;
    bool load_calibration_done_ = false;
    std::vector<std::string> current_test_item_ids_;
    TestStats current_test_stats_;
    int save_progress_current_ = 0;
    std::string save_progress_message_;
    std::optional<std::string> pattern_timestamp_;
    util::PushEndpoint* push_ = nullptr;
    util::Json save_failure_;
    std::string busy_phase_;
    std::string busy_detail_;
};

}  // namespace kesta::sequencer
