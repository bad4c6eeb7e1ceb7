#include "sequencer/test_session.hpp"

#include <algorithm>
#include <exception>

#include "sequencer/test_queue.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

void TestSession::reset(std::string store_language, bool csv_files, bool differential_csv) {
    run.transition(RunPhase::idle, "reset");
    language = std::move(store_language);
    save_csv_files = csv_files;
    save_differential_csv = differential_csv;
    config.reset();
    ch_dp_num.clear();
    ch_dn_num.clear();
    ch_diff_num.clear();
    linearity_test_method.clear();
    repeat_count = 1;
    current_pattern_repeat_index = 0;
    pattern_repeat_results = util::Json::object();
    default_setup_cmds = util::Json::array();
    default_save_cmds = util::Json::array();
    default_setup_multi_pair_cmds = util::Json::array();
    default_save_multi_pair_cmds = util::Json::array();
    open_calibration_done = false;
    short_calibration_done = false;
    load_calibration_done = false;
    current_test_item_ids.clear();
    current_test_stats = TestStats{};
    save_progress_current = 0;
    save_progress_message.clear();
    pattern_timestamp.reset();
    save_failure = nullptr;
    busy_phase.clear();
    busy_detail.clear();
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
    if (std::find(current_test_item_ids.begin(), current_test_item_ids.end(), item_id) ==
        current_test_item_ids.end()) {
        return;
    }
    if (verdict == "PASS") {
        ++current_test_stats.pass_count;
    } else if (verdict == "FAIL") {
        ++current_test_stats.fail_count;
    }
    current_test_stats.completed_items_count =
        current_test_stats.pass_count + current_test_stats.fail_count;
    current_test_stats.total_count = current_test_stats.completed_items_count;
    _notify_test_stats_updated();
}

void TestSession::_notify_test_stats_updated() const {
    emit_all("test_stats_updated", {{"test_stats", current_test_stats.to_json()}});
}

void TestSession::_collect_current_test_items(const TestQueue& queue) {
    current_test_item_ids = queue.queued_item_ids();
    current_test_stats.selected_items_total = static_cast<int>(current_test_item_ids.size());
}

void TestSession::_report_save_progress(int percentage, std::string message) {
    save_progress_message = std::move(message);
    const int clamped = std::clamp(percentage, 0, 100);
    emit_all("save_progress_update", {{"percentage", clamped}, {"message", save_progress_message}});
    save_progress_current = clamped;
}

}  // namespace kesta::sequencer
