#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sequencer/run_state.hpp"
#include "sequencer/test_stats.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::sequencer {

class TestQueue;

// The state of the test in progress that is not the queue or the
// instruments: status, settings taken at start, repeats, calibration,
// statistics and save progress. Every field is set by reset().
class TestSession {
  public:
    RunState run;
    std::string language = "zh";

    bool save_csv_files = false;
    bool save_differential_csv = false;
    std::optional<util::Json> config;  // taken at test start
    std::string ch_dp_num, ch_dn_num, ch_diff_num;
    std::string linearity_test_method;

    int repeat_count = 1;
    int current_pattern_repeat_index = 0;
    util::Json pattern_repeat_results = util::Json::object();  // pattern -> per-trial results

    // Fallback scripts of steps whose pattern has none, loaded at test start.
    util::Json default_setup_cmds = util::Json::array();
    util::Json default_save_cmds = util::Json::array();
    util::Json default_setup_multi_pair_cmds = util::Json::array();
    util::Json default_save_multi_pair_cmds = util::Json::array();

    bool open_calibration_done = false;
    bool short_calibration_done = false;
    bool load_calibration_done = false;

    std::vector<std::string> current_test_item_ids;
    TestStats current_test_stats;

    int save_progress_current = 0;
    std::string save_progress_message;
    std::optional<std::string> pattern_timestamp;

    // Why the last save of the step shown stopped early (reason key, pattern
    // and, when an instrument was involved, its device, address, command and
    // detail); null once a save starts again or the step changes.
    util::Json save_failure;
    // Work of the station the operator waits for besides a save of theirs:
    // "auto_save" (the negative droop step saved after its positive one) or
    // "calibration" (with the calibration's name as detail); empty when none.
    std::string busy_phase;
    std::string busy_detail;

    // "idle", "testing" or "finished", as the page sees it.
    std::string_view status() const { return run.status(); }

    // `language` and the two CSV switches come from the caller (the store).
    // The offline-analysis flag is not the test's and survives.
    void reset(std::string store_language, bool csv_files, bool differential_csv);

    void set_push_endpoint(util::PushEndpoint* endpoint) { push_ = endpoint; }
    util::PushEndpoint* push_endpoint() const { return push_; }
    // Sends to every page; a failure is logged and never reaches the caller.
    void emit_all(std::string_view event, const util::Json& data) const;

    bool all_calibrations_done() const {
        return open_calibration_done && short_calibration_done && load_calibration_done;
    }

    TestStats _get_test_stats() const { return current_test_stats; }
    // Counts a verdict of an item of this test ("PASS" or "FAIL"; others
    // count nothing) and pushes the counters.
    void _update_test_stats(std::string_view item_id, std::string_view verdict);
    void _notify_test_stats_updated() const;
    void _collect_current_test_items(const TestQueue& queue);

    // The one progress reporter of a save: clamps to 0..100, remembers and
    // pushes `save_progress_update`.
    void _report_save_progress(int percentage, std::string message);

  private:
    util::PushEndpoint* push_ = nullptr;
};

}  // namespace kesta::sequencer
