/*
 * Holds what one test run accumulates: settings, trial results, calibration flags, verdict
 * counters and save progress. A run's settings and fallback scripts enter through `begin`, which
 * also rewinds the trials but leaves calibrations, counters and save progress alone; `reset`
 * clears those as well. Counting works only after `_collect_current_test_items` has recorded the
 * item ids, because verdicts are checked against that list. Counter and progress updates go out
 * through `emit_all`, which uses the shared push endpoint.
 */
#include "sequencer/test_session.hpp"

#include <algorithm>
#include <exception>

#include "sequencer/test_queue.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

namespace {

constexpr const char* DEFAULT_SCRIPT_KEYS[] = {"default_scpi_setup", "default_scpi_save",
                                               "default_scpi_setup_multi_pair",
                                               "default_scpi_save_multi_pair"};

// The static array outlives the call, so `trial_results` can return a reference even when a
// pattern has no list.
const util::Json& no_trials() {
    static const util::Json empty = util::Json::array();
    return empty;
}

}  // namespace

// The push endpoint is left attached, so events can still be sent after a reset.
void TestSession::reset(std::string language) {
    run_.transition(RunPhase::idle, "reset");
    language_ = std::move(language);
    settings_ = config::RunSettings{};
    default_scripts_ = util::Json::object();
    trial_index_ = 0;
    trial_results_ = util::Json::object();
    clear_calibrations();
    current_test_item_ids_.clear();
    current_test_stats_ = TestStats{};
    clear_save_progress();
    pattern_timestamp_.reset();
    save_failure_ = nullptr;
    set_busy({});
}

void TestSession::begin(config::RunSettings settings, const util::Json& texts) {
    settings_ = std::move(settings);
    default_scripts_ = util::Json::object();
    for (const char* key : DEFAULT_SCRIPT_KEYS) {
        const auto it = texts.is_object() ? texts.find(key) : texts.end();
        // A missing or non-array text becomes an empty array, so each listed key exists after
        // `begin`.
        default_scripts_[key] = it != texts.end() && it->is_array() ? *it : util::Json::array();
    }
    trial_index_ = 0;
    trial_results_ = util::Json::object();
    pattern_timestamp_.reset();
}

util::Json TestSession::default_script(std::string_view key) const {
    const auto it = default_scripts_.find(key);
    return it != default_scripts_.end() ? *it : util::Json::array();
}

bool TestSession::advance_trial() {
    // With a repeat count of 3, the index goes 0 to 1 and 1 to 2 with true, then reaches 3,
    // returns false and falls back to 0. A count of 1 returns false at once.
    if (++trial_index_ < settings_.repeat_count) return true;
    trial_index_ = 0;
    return false;
}

void TestSession::resume_trials(int trials_done, util::Json trial_results) {
    trial_index_ = trials_done;
    // Anything but an object is replaced by an empty one, since lookups and inserts here go by
    // pattern key.
    trial_results_ = trial_results.is_object() ? std::move(trial_results) : util::Json::object();
}

const util::Json& TestSession::trial_results(const std::string& pattern) const {
    const auto it = trial_results_.find(pattern);
    return it != trial_results_.end() && it->is_array() ? *it : no_trials();
}

void TestSession::add_trial_result(const std::string& pattern, util::Json result) {
    util::Json& list = trial_results_[pattern];
    // Indexing a new pattern creates a null entry, which has to become an array before the push.
    if (!list.is_array()) list = util::Json::array();
    list.push_back(std::move(result));
}

void TestSession::drop_trial_results(const std::string& pattern) {
    trial_results_.erase(pattern);
}

void TestSession::set_calibration_done(std::string_view name) {
    // The match is exact and lower case; other names change nothing.
    if (name == "open") open_calibration_done_ = true;
    if (name == "short") short_calibration_done_ = true;
    if (name == "load") load_calibration_done_ = true;
}

void TestSession::clear_calibrations() {
    open_calibration_done_ = short_calibration_done_ = load_calibration_done_ = false;
}

std::vector<std::string> TestSession::missing_calibrations() const {
    std::vector<std::string> missing;
    if (!open_calibration_done_) missing.emplace_back("Open");
    if (!short_calibration_done_) missing.emplace_back("Short");
    if (!load_calibration_done_) missing.emplace_back("Load");
    return missing;
}

void TestSession::emit_all(std::string_view event, const util::Json& data) const {
    if (push_ == nullptr) return;
    try {
        push_->emit_all(event, data);
    } catch (const std::exception& e) {
        util::error("推送事件失败:", std::string(event), e.what());
    }
}

void TestSession::_update_test_stats(std::string_view item_id, std::string_view verdict) {
    // Verdicts for items outside this test return here, neither counted nor pushed.
    if (std::find(current_test_item_ids_.begin(), current_test_item_ids_.end(), item_id) ==
        current_test_item_ids_.end()) {
        return;
    }
    if (verdict == "PASS") {
        ++current_test_stats_.pass_count;
    } else if (verdict == "FAIL") {
        ++current_test_stats_.fail_count;
    }
    current_test_stats_.completed_items_count =
        current_test_stats_.pass_count + current_test_stats_.fail_count;
    // The total follows the completed count, not the selection: 3 passes and 1 fail give 4 for
    // both, even with 10 items selected.
    current_test_stats_.total_count = current_test_stats_.completed_items_count;
    _notify_test_stats_updated();
}

void TestSession::_notify_test_stats_updated() const {
    emit_all("test_stats_updated", {{"test_stats", current_test_stats_.to_json()}});
}

void TestSession::_collect_current_test_items(const TestQueue& queue) {
    current_test_item_ids_ = queue.queued_item_ids();
    current_test_stats_ = TestStats{};
    // Set after the counters are replaced, which would otherwise zero it.
    current_test_stats_.selected_items_total = static_cast<int>(current_test_item_ids_.size());
}

void TestSession::resume_test_stats(const TestStats& stats) {
    // Kept aside because the next assignment overwrites it. Call this after
    // `_collect_current_test_items`, which would wipe the resumed counters.
    const int selected = current_test_stats_.selected_items_total;
    current_test_stats_ = stats;
    current_test_stats_.selected_items_total = selected;
}

void TestSession::_report_save_progress(int percentage, std::string message) {
    save_progress_message_ = std::move(message);
    const int clamped = std::clamp(percentage, 0, 100);
    emit_all("save_progress_update",
             {{"percentage", clamped}, {"message", save_progress_message_}});
    // Reached even when the push throws a standard exception, as `emit_all` catches it; a
    // percentage of 120 is stored as 100.
    save_progress_current_ = clamped;
}

void TestSession::clear_save_progress() {
    save_progress_current_ = 0;
    save_progress_message_.clear();
}

}  // namespace kesta::sequencer
