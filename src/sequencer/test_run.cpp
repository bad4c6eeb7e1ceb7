// The run of a test: start, save of each step with its repeats and the
// automatic droop save, the end with the report, stop, the calibrations and
// the single trigger. TestManager's state lives in its parts; this file is
// the flow between them.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "config/code_patterns.hpp"
#include "config/constants.hpp"
#include "config/text_lookup.hpp"
#include "instruments/oscilloscope.hpp"
#include "sequencer/instrument_needs.hpp"
#include "sequencer/report_flow.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/test_manager.hpp"
#include "sequencer/test_plan.hpp"
#include "sequencer/trial_statistics.hpp"
#include "util/logger.hpp"
#include "util/memory.hpp"
#include "util/number_text.hpp"
#include "util/offload.hpp"
#include "util/sleep.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::sequencer {

namespace asio = boost::asio;
using util::Json;

// The result stays Json, so callers that need a plain string wrap it in as_text. run_calibration
// keeps the raw value, because it has to ask is_found_text whether the entry exists before it
// falls back to a built-in sentence.
Json TestManager::text(const std::string& key, const Json& params) const {
    return _get_text({"messages", key}, params);
}

Json TestManager::error_answer(const std::string& message) const {
    return Json{{"status", "error"}, {"message", message}};
}

// Lays the error over the full UI snapshot, so the caller gets the present state of the run
// together with the refusal. error_answer carries just the two fields, status and message.
Json TestManager::snapshot_with_error(const std::string& message) {
    Json snapshot = get_ui_snapshot();
    snapshot["status"] = "error";
    snapshot["message"] = message;
    return snapshot;
}

// Judges the queue held at this moment against the settings of the run. start_checked therefore
// asks it after the queue has been built or kept, since an earlier question would be answered for
// the previous queue.
bool TestManager::needs(config::InstrumentKind kind) const {
    const config::RunSettings settings = run_settings();
    return needs_instrument(queue_, kind, settings.linearity_test_method, settings.awg_type);
}

// Works on a local queue built from the stored configuration and items, so queue_ and the settings
// of a running test stay as they are. The plan shows what is stored now, which may differ from
// what a test under way is using.
Json TestManager::test_plan() {
    const config::RunSettings settings = config::run_settings_of(store_.load_config());
    TestQueue fresh;
    fresh.build(store_.load_items(), settings);
    return sequencer::test_plan(fresh, settings);
}

bool TestManager::is_need_scope_test() const {
    return needs(config::InstrumentKind::Oscilloscope);
}
bool TestManager::is_need_vna_test() const {
    return needs(config::InstrumentKind::NetworkAnalyzer);
}

// Does nothing for a pattern that is not return loss, so callers may pass the current pattern
// unchecked.
void TestManager::notify_calibration_dialogs(const std::string& pattern) {
    if (!config::is_return_loss_pattern(pattern)) return;
    session_.emit_all(
        "show_calibration_dialogs",
        {{"title", as_text(_get_text({"dialog_title", "info"}))}, {"pattern_name", pattern}});
}

// Returns at once; the event follows half a second later on the loop. The lambda captures nothing
// on purpose: the coroutine outlives this call and the lambda object with it, so this and the
// pattern are handed over as parameters, which live in the coroutine frame. Captures would dangle
// after the first wait.
void TestManager::_trigger_calibration_dialogs_task(std::string pattern) {
    if (!loop_) return;
    auto notice = [](TestManager* self, std::string p) -> asio::awaitable<void> {
        co_await util::sleep_for(std::chrono::milliseconds(500));
        self->notify_calibration_dialogs(p);
    };
    util::spawn(*loop_, "校准提示", notice(this, std::move(pattern)));
}

// The current step counts as remaining: with total_patterns 5 and current_pattern_index 2 the page
// is told 3. _proc_next calls this after it has moved the trial or the index on, so the numbers
// describe what comes next, not the step just saved.
void TestManager::push_current_test_completed(bool will_auto_save_next) {
    session_.emit_all("current_test_completed",
                      {{"message", "当前测试项已完成，准备进入下一个测试项"},
                       {"current_pattern", queue_.current_pattern_index},
                       {"total_patterns", queue_.total_patterns},
                       {"remaining_patterns", queue_.total_patterns - queue_.current_pattern_index},
                       {"will_auto_save_next", will_auto_save_next}});
}

// ---- start ----

asio::awaitable<Json> TestManager::start_test() {
    co_return co_await start_guarded(nullptr);
}

// Checks the settings before anything of the run is touched: a changed setting refuses the resume
// and leaves the record in place. The record lives in this coroutine's frame, so the pointer given
// to start_guarded stays valid until the start has ended.
asio::awaitable<Json> TestManager::resume_test() {
    std::optional<RunRecord> record = interrupted_test();
    if (!record) co_return error_answer(as_text(text("no_interrupted_test")));
    if (const auto changed = changed_run_settings(*record, store_.load_config());
        !changed.empty()) {
        // The keys are joined for the message, so "a" and "b" read "a, b"; the answer also carries
        // them as a list under "changed".
        std::string names;
        for (const auto& key : changed)
            names += (names.empty() ? "" : ", ") + key;
        util::warning("中断的测试无法继续, 设置已改变:", names);
        Json answer = error_answer(as_text(text("resume_settings_changed", {{"settings", names}})));
        answer["changed"] = changed;
        co_return answer;
    }
    co_return co_await start_guarded(&*record);
}

// Common entry of a fresh start (null) and a resume. The refusals come first and change nothing,
// so a second start during a save or another start cannot disturb it. start_checked does the work
// and may throw; this method turns an exception into an answer.
asio::awaitable<Json> TestManager::start_guarded(const RunRecord* resume) {
    if (session_.run().saving()) co_return snapshot_with_error(as_text(text("save_in_progress")));
    if (session_.run().test_starting()) {
        co_return error_answer(as_text(text("test_start_in_progress")));
    }
    if (session_.run().offline_analysis_running()) {
        co_return error_answer(as_text(text("analysis_in_progress")));
    }
    // The task of a finished test may still be writing its report.
    co_await save_tasks_.wait_all();
    std::string failure;
    Json answer;
    try {
        answer = co_await start_checked(resume);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A start that threw may have left the run half set up, so it is reset before the answer is
    // formed. The snapshot pushed below then shows the state after the reset.
    if (!failure.empty()) {
        util::error("开始测试失败:", failure);
        reset();
        answer = error_answer(as_text(text("test_start_failed", {{"error", failure}})));
    }
    // Every page learns how the start ended, a refused one too.
    session_.emit_all("ui_data_updated", get_ui_snapshot());
    co_return answer;
}

// Takes the run from its present phase through starting to testing. The order matters: settings
// and session first, then the queue, then the items collected from it, then the instruments the
// queue needs, and last the record and the set-up of the first step. After each wait the stop
// check must come before any further use of the session or the queue.
asio::awaitable<Json> TestManager::start_checked(const RunRecord* resume) {
    // Read before the transition below overwrites it: the phase the run came from decides whether
    // the resume is still valid and whether the queue is built again or kept.
    const RunPhase previous = session_.run().phase();
    // A test started while the resume waited has replaced the interrupted one.
    if (resume && previous != RunPhase::idle) {
        co_return error_answer(as_text(text("no_interrupted_test")));
    }
    if (!session_.run().transition(RunPhase::starting, "开始测试")) {
        co_return snapshot_with_error(as_text(text("test_start_in_progress")));
    }
    // Every page locks now, not at the first push of the run.
    session_.emit_all("ui_data_updated", get_ui_snapshot());
    // Remembered so that a stop can be noticed later: if the member differs from this copy after a
    // wait, this start no longer owns the run and must leave without changing it.
    const unsigned generation = run_generation_;
    // A stop during one of the start's waits has reset everything: give up.
    auto stopped = [&] {
        if (generation == run_generation_) return false;
        util::info("开始测试期间测试已停止");
        // The instruments are let go just while the run is idle. In another phase a newer start
        // may already be using them, and releasing them here would cut it off.
        if (session_.run().phase() == RunPhase::idle) instruments_.release_all();
        return true;
    };

    step_setup_.reset();
    // Whatever a previous test or user left, each channel is scaled before its first capture.
    if (scaling_) scaling_->forget_scaled_channels();
    load_ui_texts();
    const config::RunSettingsRead read = config::read_run_settings(store_.load_config());
    if (read.refusal) {
        reset();
        co_return error_answer(as_text(text(read.refusal->message_key, read.refusal->params)));
    }
    // A resume keeps the repeat count the test was recorded with, not the one configured now, so
    // the trials already done are counted against the same total. The recorded trials are put into
    // the session after begin has set it up with these settings.
    config::RunSettings settings = read.settings;
    if (resume) settings.repeat_count = resume->repeat_count;
    session_.begin(std::move(settings), texts_);
    if (resume) session_.resume_trials(resume->trials_done, resume->trial_results);

    // A start during a test keeps its queue and begins again at the first step.
    if (previous == RunPhase::idle || previous == RunPhase::finished) build_queue();
    // A fresh start without steps goes back to idle and answers with a plain snapshot, not an
    // error. A resume goes on instead, so a record with steps meets the comparison below and is
    // refused as changed items.
    if (queue_.test_queue.empty() && !resume) {
        session_.run().transition(RunPhase::idle, "没有测试步骤");
        co_return get_ui_snapshot();
    }
    session_._collect_current_test_items(queue_);
    // Going on elsewhere in another queue would mix its trials into the wrong steps.
    if (resume && (queue_.step_patterns() != resume->steps ||
                   session_.current_test_item_ids() != resume->item_ids)) {
        util::warning("中断的测试无法继续, 测试项目或测试队列已改变");
        reset();
        Json answer = error_answer(as_text(text("resume_items_changed")));
        answer["changed"] = Json::array({"items"});
        co_return answer;
    }
    // The recorded statistics go in after the items have been collected and found equal to the
    // record, so they are counted against the same set of items. Then the page is told once, for
    // both kinds of start.
    if (resume) session_.resume_test_stats(resume->stats);
    session_._notify_test_stats_updated();

    // A failed connection does not end the start here. The connection for the first pattern below
    // decides that, and it names the device that failed.
    if (is_need_scope_test()) {
        // Connected without the start-up script first, so it is sent once.
        if (co_await instruments_._connect_scope(true)) {
            if (stopped()) co_return get_ui_snapshot();
            co_await instruments_._configure_scope_channels();
        }
        if (stopped()) co_return get_ui_snapshot();
    }
    // A resume opens the instruments of the step it stopped at, not those of the first one. The
    // recorded index was taken from current_pattern_index, and the queue has just been found equal
    // to the recorded steps, so it points to the same step again.
    const std::size_t shown = resume ? static_cast<std::size_t>(resume->step_index) : 0;
    const std::string first = queue_.test_queue[shown].code_pattern;
    const instruments::PatternConnectResult connected =
        co_await instruments_._connect_device_for_pattern(first);
    if (stopped()) co_return get_ui_snapshot();
    if (!connected.success) {
        // The device name doubles as a text key, which gives the name in the page's language.
        // Without a named device the oscilloscope is reported.
        const std::string device = connected.failed_device.value_or("Oscilloscope");
        reset();
        co_return error_answer(
            as_text(text("cannot_connect_device", {{"device_type", as_text(text(device))}})));
    }

    session_.run().transition(RunPhase::testing, resume ? "中断的测试继续进行" : "测试已开始");
    queue_.current_pattern_index = static_cast<int>(shown);
    // The choice about overlapping items and the first start time come back from the record, so
    // the operator's earlier answer still holds and the start time survives several interruptions.
    // The log counts from one: step index 2 with one trial done reads as step 3, trial 2.
    if (resume) {
        overlap_choice_.user_choice_for_overlapping_items = resume->overlap_choice;
        overlap_choice_.global_overlapping_item_ids = resume->overlapping_item_ids;
        run_started_at_ = resume->started_at;
        util::info("继续中断的测试: 第", shown + 1, "步, 第", resume->trials_done + 1, "次试验");
    } else {
        run_started_at_ = util::local_time_text("%Y-%m-%d %H:%M:%S");
    }
    // Written before the first set-up is sent, so a test interrupted during its very first step
    // can already be offered for resuming.
    co_await save_run_record();
    if (stopped()) co_return get_ui_snapshot();
    session_._report_save_progress(0, "display_setup_complete");
    // Answered at once: the page shows the set-up under way.
    enter_step();
    co_return get_ui_snapshot();
}

std::optional<config::SettingsRefusal> TestManager::prepare_capture(
    const std::vector<std::string>& patterns) {
    // Sets up the session and a one-step queue for a capture outside a test. No value means
    // success; a refusal is returned before the session or the queue is changed. On success the
    // previous queue is replaced.
    load_ui_texts();
    const config::RunSettingsRead read = config::read_run_settings(store_.load_config());
    if (read.refusal) return read.refusal;
    session_.begin(read.settings, texts_);
    queue_.hold_only(patterns, read.settings, store_.load_items());
    return std::nullopt;
}

// ---- record of the test under way ----

std::optional<RunRecord> TestManager::interrupted_test() const {
    // The same file serves a test under way, so its record counts as interrupted just while the
    // run is idle. In the other phases it belongs to the run itself and is not offered.
    if (session_.run().phase() != RunPhase::idle) return std::nullopt;
    return read_run_record(store_.path_of(config::RUN_RECORD_FILE));
}

// The whole record is gathered before the single wait, so a change made while the file is being
// written cannot mix two states. Called after the trial or step has moved on, it names the next
// trial to take: with three repeats and the first one saved, trials_done is 1. A failed write is
// logged and the test goes on without a current record.
asio::awaitable<void> TestManager::save_run_record() {
    RunRecord record;
    record.started_at = run_started_at_;
    record.updated_at = util::local_time_text("%Y-%m-%d %H:%M:%S");
    record.settings = recorded_settings(session_.settings());
    record.steps = queue_.step_patterns();
    record.item_ids = session_.current_test_item_ids();
    record.step_index = queue_.current_pattern_index;
    record.trials_done = session_.trial_index();
    record.repeat_count = session_.trials();
    record.stats = session_._get_test_stats();
    // Each trial is reduced to its digest, so the record holds what a resumed run judges with and
    // not the complete trial.
    for (const auto& [pattern, trials] : session_.all_trial_results().items()) {
        Json kept = Json::array();
        for (const auto& trial : trials)
            kept.push_back(trial_digest(trial));
        record.trial_results[pattern] = std::move(kept);
    }
    record.overlap_choice = overlap_choice_.user_choice_for_overlapping_items;
    record.overlapping_item_ids = overlap_choice_.global_overlapping_item_ids;
    std::string failure;
    try {
        co_await store_.write_json_off_loop(store_.path_of(config::RUN_RECORD_FILE),
                                            record.to_json());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) util::error("[测试记录] 保存测试记录失败, 中断后将无法继续:", failure);
}

asio::awaitable<void> TestManager::forget_run_record() {
    // Waits for the file writer to run empty first; a record still queued for writing would
    // otherwise reappear after its removal.
    if (util::FileWriter* writer = store_.writer()) co_await writer->idle();
    remove_run_record(store_.path_of(config::RUN_RECORD_FILE));
}

asio::awaitable<void> TestManager::discard_interrupted_test() {
    // Outside the idle phase interrupted_test gives nothing, so this call cannot delete the record
    // of a running test.
    if (!interrupted_test()) co_return;
    util::info("[测试记录] 放弃中断的测试");
    co_await forget_run_record();
}

// ---- save ----

Json TestManager::save_waveform() {
    return begin_save(false);
}

// Differs from save_waveform in one point: the step's instrument sessions are closed and opened
// again before the first capture.
Json TestManager::retry_step() {
    return begin_save(true);
}

// Answers without waiting for the capture; the work runs in a task of its own. A save already
// running is refused with an error, while a call outside the testing phase gets a plain snapshot.
// Missing calibrations also answer with a plain snapshot, and the dialogs sent to the page tell
// the operator what to do.
Json TestManager::begin_save(bool reopen) {
    if (session_.run().saving()) return snapshot_with_error(as_text(text("save_in_progress")));
    if (session_.run().phase() != RunPhase::testing) return get_ui_snapshot();

    const TestStep* step = queue_.current_step();
    if (step != nullptr && config::is_return_loss_pattern(step->code_pattern) &&
        !session_.all_calibrations_done()) {
        const std::vector<std::string> missing = session_.missing_calibrations();
        _trigger_calibration_dialogs_task(step->code_pattern);
        // One missing calibration has a message of its own, whose key is built from the name:
        // "Open" gives "open_calibration_not_completed". Several share one message that lists
        // them, such as "Open, Short".
        if (missing.size() == 1) {
            util::warning(
                as_text(text(util::ascii_lower(missing[0]) + "_calibration_not_completed")));
        } else {
            std::string names;
            for (const auto& name : missing)
                names += (names.empty() ? "" : ", ") + name;
            util::warning(as_text(text("calibrations_not_completed", {{"calibrations", names}})));
        }
        return get_ui_snapshot();
    }
    if (session_.push_endpoint() == nullptr) {
        return snapshot_with_error("WebSocket未初始化，无法启动异步任务");
    }
    if (!loop_) return snapshot_with_error("启动异步任务失败: 没有事件循环");
    // A save missing a step would capture and skip it, or judge without it.
    if (const std::vector<std::string> missing = missing_save_steps(save_steps_);
        !missing.empty()) {
        const std::string steps = util::join(missing, ", ");
        util::error("保存步骤不全，不启动保存:", steps);
        return snapshot_with_error(as_text(text("save_steps_missing", {{"steps", steps}})));
    }

    // The reason of the last failed save is cleared before the new one begins, so the page does
    // not show an old failure beside a running save.
    session_.set_save_failure(nullptr);
    session_._report_save_progress(5, "WebSocket连接测试");
    session_._report_save_progress(0, "start_processing");
    try {
        // The run turns to saving before the task exists, so a second request arriving meanwhile
        // is refused at the top of this method. If the task cannot be created, the catch block
        // takes both the progress and the phase back.
        session_.run().transition(RunPhase::saving, "保存请求");
        begin_save_progress(false);
        // The page shows a retry as such while it opens the sessions again.
        if (reopen) session_.set_busy("retry");
        // One cancel state is shared between the task and save_tasks_, so cancelling the task list
        // reaches every check and wait inside the save.
        auto cancel = std::make_shared<util::CancelState>();
        std::string name = "保存码型 " + (step ? step->code_pattern : std::string());
        save_tasks_.spawn(*loop_, std::move(name), run_save_task(cancel, reopen), cancel);
    } catch (const std::exception& e) {
        session_.progress().end(false, SaveProgress::Clock::now());
        session_.run().transition(RunPhase::testing, "保存任务未启动");
        return snapshot_with_error(std::string("启动异步任务失败: ") + e.what());
    }
    return get_ui_snapshot();
}

// Outermost frame of a save: other exceptions end here and are reported, while a cancellation
// passes on. A save that stop_save ended does not throw; it returns normally with its reason
// already stored, so that reason is not overwritten here.
asio::awaitable<void> TestManager::run_save_task(std::shared_ptr<util::CancelState> cancel,
                                                 bool reopen) {
    std::string failure;
    try {
        co_await save_steps_in_turn(cancel, reopen);
    } catch (const util::TaskCancelled&) {
        // The stop that cancelled the task resets the run once it has ended.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // However the task ended, nothing of it is under way any more.
    session_.progress().end(false, SaveProgress::Clock::now());
    if (!failure.empty()) {
        util::error("保存任务失败:", failure);
        session_.set_save_failure(Json{{"reason", "processing_failed_"}, {"detail", failure}});
        session_._report_save_progress(0, "processing_failed_" + failure);
    }
    session_.set_busy({});
    // However the task ended, a run still saving waits for the operator
    // again; the page learns it, with the reason the save stopped.
    if (session_.run().saving()) {
        session_.run().transition(RunPhase::testing, "保存结束");
        session_.emit_all("ui_data_updated", get_ui_snapshot());
    }
    // The capture buffers of the save are free now: their pages go back.
    auto trim = [] { util::release_free_memory(); };
    co_await util::offload(std::move(trim));
}

// Return loss and spectrum analyzer patterns have no scaling. A single pattern containing
// "_NONLINEAR" gets the disturber between scaling and capture, but a grouped step does not, even
// if its pattern has that text. The set-up is not planned; wait_for_setup enters it when one is in
// flight.
std::vector<SaveProgress::Activity> TestManager::planned_activities(const TestStep& step) const {
    using A = SaveProgress::Activity;
    const std::string& pattern = step.code_pattern;
    if (config::is_return_loss_pattern(pattern) ||
        config::is_spectrum_analyzer_pattern(pattern, session_.settings().linearity_test_method)) {
        return {A::capture, A::analysis};
    }
    if (!step.is_grouped && pattern.find("_NONLINEAR") != std::string::npos)
        return {A::scaling, A::disturber, A::capture, A::analysis};
    return {A::scaling, A::capture, A::analysis};
}

void TestManager::begin_save_progress(bool automatic) {
    const TestStep* step = queue_.current_step();
    if (step == nullptr) return;
    session_.clear_save_progress();
    session_.progress().begin(test_type_kind(step->code_pattern, step->is_grouped),
                              planned_activities(*step), automatic, SaveProgress::Clock::now());
    // The saves after this one: the step's other trials, then every trial of the later steps.
    std::vector<std::string> remaining;
    // Example: with three trials, the first one under way and one later step, the list holds two
    // entries for this step and three for the later one, five in all. The order is the order in
    // which the saves will run.
    for (int i = session_.trial_index() + 1; i < session_.trials(); ++i)
        remaining.push_back(test_type_kind(step->code_pattern, step->is_grouped));
    for (std::size_t i = static_cast<std::size_t>(queue_.current_pattern_index) + 1;
         i < queue_.test_queue.size(); ++i) {
        const TestStep& later = queue_.test_queue[i];
        for (int t = 0; t < session_.trials(); ++t)
            remaining.push_back(test_type_kind(later.code_pattern, later.is_grouped));
    }
    session_.progress().set_remaining(std::move(remaining));
}

// Ends the progress as failed and leaves the reason for the page, but does not touch the phase.
// The caller must return false afterwards; run_save_task then puts the run back to testing.
void TestManager::stop_save(const std::string& pattern, const std::string& why) {
    session_.progress().end(false, SaveProgress::Clock::now());
    session_.set_save_failure(Json{{"reason", ""}, {"pattern", pattern}, {"detail", why}});
    session_._report_save_progress(0, why);
}

// The sum over the pattern's devices acts as a stamp of their sessions. If two devices stand at 1
// each, the sum is 2; one of them opened again makes it 3, which no longer equals the value kept
// with the set-up, and the set-up is sent again.
std::uint64_t TestManager::sessions_opened_for(const std::string& pattern) const {
    std::uint64_t opened = 0;
    for (const std::string& device : instruments_._devices_for_pattern(pattern))
        opened += instruments_.opened(device);
    return opened;
}

// Brings the step to the point where it can be captured: instruments connected, set-up sent on the
// sessions now open, calibrations present. False means the save has been stopped and its reason
// reported, so the caller just returns. A cancellation leaves by exception instead.
asio::awaitable<bool> TestManager::prepare_step_instruments(const TestStep& step, bool reopen,
                                                            util::CancelState& cancel) {
    const std::string& pattern = step.code_pattern;
    {
        // All instruments of the pattern are held for this block, so nobody uses a session while
        // it is closed and opened again. The hold ends with the block, before the set-up is waited
        // for, so that wait does not keep them locked.
        const std::vector<std::string> devices = instruments_._devices_for_pattern(pattern);
        std::vector<instruments::InstrumentSessions::Held> held =
            co_await instruments_.hold_all(devices);
        cancel.check();
        if (reopen) {
            util::info("重新连接码型", pattern, "的仪器后重试");
            for (const std::string& device : devices)
                co_await instruments_.disconnect(device);
        }
        const instruments::PatternConnectResult connected =
            co_await instruments_._connect_device_for_pattern(pattern, true);
        cancel.check();
        if (!connected.success) {
            const std::string device = connected.failed_device.value_or("Oscilloscope");
            const Json name = as_text(text(device));
            // Where it was looked for and why it did not open, when known.
            stop_save(pattern, connected.address.empty()
                                   ? as_text(text("cannot_connect_device", {{"device_type", name}}))
                                   : as_text(text("cannot_connect_device_at",
                                                  {{"device_type", name},
                                                   {"address", connected.address},
                                                   {"reason", connected.reason}})));
            co_return false;
        }
    }
    // A set-up under way runs on the sessions open now: it is waited for
    // first, and one that fails now stops the save.
    if (step_setup_.in_flight(pattern) && !co_await wait_for_setup(pattern, cancel))
        co_return false;
    // An instrument opened since the set-up (it restarted) has not had it.
    if (step_setup_.is_sent(pattern) &&
        step_setup_.sessions_of(pattern) != sessions_opened_for(pattern)) {
        util::warning("码型", pattern, "的仪器已重新连接，重新发送设置命令");
        // Forgetting the set-up here makes the next check find it unsent, so a restarted
        // instrument takes the same path as a failed set-up.
        step_setup_.scpi_setup_sent.erase(pattern);
    }
    // A set-up that failed is sent again first; failing again, it stops the save.
    if (!step_setup_.is_sent(pattern)) {
        // The failed state is cleared first, then enter_step starts the set-up again. It takes no
        // argument and works on the queue's current step, so this method must be called for that
        // step.
        step_setup_.retry(pattern);
        enter_step();
    }
    if (!co_await wait_for_setup(pattern, cancel)) co_return false;
    // A network analyzer set up again has lost its calibration.
    if (config::is_return_loss_pattern(pattern) && !session_.all_calibrations_done()) {
        _trigger_calibration_dialogs_task(pattern);
        stop_save(pattern, as_text(text("calibrations_not_completed",
                                        {{"calibrations", "Open, Short, Load"}})));
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> TestManager::wait_for_setup(const std::string& pattern,
                                                  util::CancelState& cancel) {
    if (step_setup_.in_flight(pattern)) {
        session_.progress().enter(SaveProgress::Activity::setup, SaveProgress::Clock::now());
        session_._report_save_progress(5, "waiting_for_setup");
    }
    // The stop check follows the wait directly, so a cancelled save leaves before it reads a
    // failure that the stop itself may have caused.
    co_await step_setup_.wait_until_sent(pattern);
    cancel.check();
    if (const auto failure = step_setup_.failure(pattern)) {
        stop_save(pattern, *failure);
        co_return false;
    }
    co_return true;
}

// One round saves one trial of the current step. A second round follows when _proc_next asks for
// the automatic droop save; otherwise the task ends and the operator starts the next save.
asio::awaitable<void> TestManager::save_steps_in_turn(std::shared_ptr<util::CancelState> cancel,
                                                      bool reopen) {
    for (;;) {
        const TestStep* current = queue_.current_step();
        if (current == nullptr) {
            session_._report_save_progress(0, "error_get_pattern_name");
            co_return;
        }
        // A copy, because the save waits many times and the queue may be rebuilt in the meantime;
        // a pointer into its vector would then dangle.
        TestStep step = *current;
        // Normally begin_save or, for the automatic save, _proc_next has already begun the
        // progress. Beginning it again would lose its marking as automatic. The retry flag below
        // is dropped after the first step, so a droop step that follows reuses its open sessions.
        if (!session_.progress().active()) begin_save_progress(false);
        if (!co_await prepare_step_instruments(step, reopen, *cancel)) co_return;
        reopen = false;

        running_save_ = cancel;
        SaveServices services;
        services.session = &session_;
        services.instruments = &instruments_;
        services.store = &store_;
        services.overlap_choice = &overlap_choice_;
        services.steps = save_steps_;
        StepSave save(services, *cancel);
        const bool saved = co_await save.run(step);
        session_.progress().end(saved, SaveProgress::Clock::now());
        if (!saved) co_return;
        const bool auto_save = co_await _proc_next(step, *cancel);
        // The trial stands; what the station could not write is said last.
        for (const auto& notice : save.notices())
            session_._report_save_progress(100, notice);
        if (!auto_save) co_return;

        // The negative droop step follows its positive one without the operator.
        co_await cancel->sleep(std::chrono::seconds(1));
        session_._report_save_progress(0, "start_processing");
    }
}

// Moves the verdicts of a finished step into the test statistics, for every pattern of a grouped
// step. The trials are dropped right after they are counted, so a second call finds none and adds
// nothing twice. A step whose first pattern has no trials is left uncounted.
void TestManager::take_final_statistics(const TestStep& step) {
    const std::string& first = step.code_pattern;
    auto has_trials = [this](const std::string& pattern) {
        return !session_.trial_results(pattern).empty();
    };
    if (!has_trials(first)) return;
    std::vector<std::string> patterns = step.is_grouped && !step.code_patterns.empty()
                                            ? step.code_patterns
                                            : std::vector<std::string>{first};
    // Without a cache, an entry or an object there is no status at all; an object lacking the
    // field gives an empty text. final_item_verdicts can thus tell the two cases apart.
    auto cached_status = [this](const std::string& id) -> std::optional<std::string> {
        if (results_.cache == nullptr) return std::nullopt;
        const Json* entry = results_.cache->get_test_result(id);
        if (entry == nullptr || !entry->is_object()) return std::nullopt;
        return entry->value("status", std::string());
    };
    for (const std::string& pattern : patterns) {
        if (!has_trials(pattern)) continue;
        const auto verdicts = final_item_verdicts(selected_leaves_of(store_, pattern),
                                                  session_.trial_results(pattern),
                                                  session_.current_test_item_ids(), cached_status);
        for (const auto& v : verdicts)
            session_._update_test_stats(v.id, v.verdict);
        session_.drop_trial_results(pattern);
    }
    session_._notify_test_stats_updated();
}

// Decides what follows a saved trial: another trial of the same step, the next step, or the end of
// the test. True is returned when the next step is to be saved at once. The step comes by value,
// because the pattern reference taken from it must last through the waits.
asio::awaitable<bool> TestManager::_proc_next(TestStep done, util::CancelState& cancel) {
    cancel.check();
    const std::string& pattern = done.code_pattern;
    if (session_.advance_trial()) {
        // Every trial sends its set-up again; a return-loss trial needs its
        // three calibrations again.
        step_setup_.scpi_setup_sent.erase(pattern);
        co_await save_run_record();
        cancel.check();
        session_.set_busy({});
        session_.run().transition(RunPhase::testing, "下一次试验");
        enter_step();
        session_._report_save_progress(100, "processing_complete");
        push_current_test_completed(false);
        session_.clear_save_progress();
        session_.emit_all("ui_data_updated", get_ui_snapshot());
        co_return false;
    }

    take_final_statistics(done);
    // The statistics are taken before the index moves. From here on current_step gives the next
    // step, and the bounds check below must come before it is used.
    ++queue_.current_pattern_index;
    if (queue_.current_pattern_index >= queue_.total_patterns) {
        co_await finish_test(cancel);
        co_return false;
    }

    co_await save_run_record();
    cancel.check();
    bool auto_save = false;
    try {
        // Compares the step just saved with the one now current. If the judgement throws, the
        // automatic save is dropped and the operator starts the next save as usual.
        auto_save = config::is_droop_pair(pattern, queue_.current_step()->code_pattern);
    } catch (const std::exception& e) {
        util::warning("自动保存判断失败:", e.what());
    }
    // The automatic save of the next step is the station's own work: the
    // page shows it as such while the run stays saving.
    session_.set_busy(auto_save ? "auto_save" : "");
    if (!auto_save) session_.run().transition(RunPhase::testing, "下一步");
    enter_step();
    // The station's own save of the next step shows as busy from now on.
    if (auto_save) begin_save_progress(true);
    session_.emit_all("ui_data_updated", get_ui_snapshot());
    if (!auto_save) push_current_test_completed(false);
    session_._report_save_progress(100, "processing_complete");
    co_return auto_save;
}

// The run is finished before the report exists, so the page can show the end at once. The record
// goes first, since a completed test must not be offered for resuming. Each cancel check after a
// wait lets a stop skip the rest, and a new start waits for this task through save_tasks_.
asio::awaitable<void> TestManager::finish_test(util::CancelState& cancel) {
    session_.set_busy({});
    session_.run().transition(RunPhase::finished, "最后一步完成");
    co_await forget_run_record();
    co_await instruments_._disconnect_all_devices();
    cancel.check();
    session_.emit_all("test_completed", {{"message", "所有测试步骤已完成"},
                                         {"status", "finished"},
                                         {"total_patterns", queue_.total_patterns},
                                         {"completed_patterns", queue_.total_patterns}});
    session_.emit_all("ui_data_updated", get_ui_snapshot());
    // The save is done; the report that follows takes a while of its own.
    session_._report_save_progress(100, "processing_complete");
    const Json report = co_await write_report();
    cancel.check();
    // A client without the page learns here that the reports are there.
    session_.emit_all("report_generated", report);
    // Opens the report on full success; a partial success, where the PDF failed, leaves it closed.
    // The job owns copies of the callback and the path, since it runs off the loop. A report that
    // does not open is logged and does not fail the test.
    if (report.value("status", std::string()) == "success" && results_.open_report) {
        const std::string path = store_.path_of(config::REPORT_HTML_FILE).string();
        auto job = [open = results_.open_report, path] { return open(path); };
        bool opened = false;
        try {
            opened = co_await util::offload(std::move(job));
        } catch (const std::exception& e) {
            util::warning("打开报告失败:", e.what());
        }
        if (!opened) util::warning("没有可打开报告的程序:", path);
    }
}

// Turns each outcome of the generation, an exception included, into an answer with a status, so
// finish_test and stop_test need no handling of their own. An error without a message gets a
// stand-by text in place of an empty reason.
asio::awaitable<Json> TestManager::write_report() {
    if (results_.cache == nullptr) co_return error_answer("报告生成失败: 结果缓存未就绪");
    Json generated;
    std::string failure;
    try {
        generated = co_await generate_reports(store_, *results_.cache, results_.converters);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    Json answer;
    if (!failure.empty()) {
        answer = error_answer(as_text(text("report_generation_failed", {{"error", failure}})));
    } else {
        const std::string status = generated.value("status", std::string());
        if (status == "success") {
            answer = Json{{"status", "success"}, {"message", "HTML和PDF报告生成成功"}};
        } else if (status == "partial_success") {
            answer = Json{{"status", "partial_success"},
                          {"message", "HTML报告生成成功，PDF报告生成失败"}};
        } else {
            std::string why = generated.value("message", std::string());
            answer = error_answer("报告生成失败: " + (why.empty() ? std::string("未知错误") : why));
        }
    }
    if (answer["status"] == "error") {
        util::error(answer.value("message", std::string()));
    } else {
        util::info(answer.value("message", std::string()));
    }
    co_return answer;
}

// ---- stop ----

asio::awaitable<Json> TestManager::stop_test() {
    // Only a test under way has a record of its own; an interrupted one stays on offer.
    const bool under_way = session_.run().in_test();
    // The phase was read above, before the waits, because the save task may still change it while
    // it ends. The flag covers the cancelling and disconnecting and is cleared before the report
    // is written.
    stopping_ = true;
    if (!save_tasks_.empty()) {
        save_tasks_.cancel_all();
        // A capture in flight ends now instead of at its time-out.
        instruments_.cancel_in_flight();
        co_await save_tasks_.wait_all();
    }
    // Comes after the tasks have ended, since a save still running could write the record again
    // behind the removal.
    if (under_way) co_await forget_run_record();
    co_await instruments_._disconnect_all_devices();
    stopping_ = false;
    // The report covers the results gathered up to the stop. It is written before reset() clears
    // the run.
    co_await write_report();
    reset();
    session_._report_save_progress(0, "stopped");
    co_return get_ui_snapshot();
}

// ---- calibrations and single trigger ----

asio::awaitable<Json> TestManager::run_calibration(std::string name) {
    // "open" becomes "Open" for messages, while the lower-case name builds the keys, as in
    // "scpi_open_calibration". The name must not be empty, as its first character is read; the
    // three callers below pass fixed words.
    const std::string title =
        std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1);
    std::string failure;
    try {
        // The checks throw instead of returning, so each refusal passes through the shared ending
        // below and reaches the operator as a calibration_failed answer with its reason.
        const TestStep* step = queue_.current_step();
        if (!session_.run().in_test() || step == nullptr) {
            throw std::runtime_error(session_.language() == "zh" ? "没有正在进行的测试步骤"
                                                                 : "no test step is running");
        }
        const std::string pattern = step->code_pattern;
        if (!script_executor_) throw std::runtime_error("没有脚本执行器");
        instruments::ScriptRequest request;
        request.step = script_step_of(*step);
        request.commands = script_executor_->_get_commands_for_step("scpi_" + name + "_calibration",
                                                                    *request.step);
        request.pattern_name = pattern;
        // Nothing sent calibrates nothing.
        if (!request.commands.is_array() || request.commands.empty())
            throw std::runtime_error(
                as_text(text("calibration_script_missing", {{"pattern", pattern}})));
        // Shown as busy once there are commands to send, so a refusal before this point does not
        // flash a calibration on the page.
        session_.set_busy("calibration", name);
        session_.emit_all("ui_data_updated", get_ui_snapshot());
        const instruments::ScriptRunResult result =
            co_await script_executor_->_send_scpi_commands(std::move(request));
        // A standard the analyzer did not take, or did not answer for, is no
        // calibration: the step would be measured uncalibrated.
        if (!result.success) {
            throw std::runtime_error(result.failure.empty()
                                         ? as_text(text("calibration_script_failed"))
                                         : result.failure);
        }
        session_.set_calibration_done(name);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Clears the busy mark just if it is still this one. A refusal before it was set, or a reset
    // during the wait, must not wipe the mark of other work.
    if (session_.busy_phase() == "calibration") {
        session_.set_busy({});
        session_.emit_all("ui_data_updated", get_ui_snapshot());
    }
    if (!failure.empty()) {
        util::error(title, "校准失败:", failure);
        co_return error_answer(
            as_text(text("calibration_failed", {{"calibration", title}, {"error", failure}})));
    }
    // When the texts have no entry for this calibration, a sentence is put together from the title
    // in the run's language.
    Json message = text(name + "_calibration_success");
    if (!is_found_text(message)) {
        message =
            session_.language() == "zh" ? title + "校准已执行" : title + " calibration completed";
    }
    co_return Json{{"status", "success"}, {"message", message}};
}

asio::awaitable<Json> TestManager::open_calibration() {
    co_return co_await run_calibration("open");
}
asio::awaitable<Json> TestManager::short_calibration() {
    co_return co_await run_calibration("short");
}
asio::awaitable<Json> TestManager::load_calibration() {
    co_return co_await run_calibration("load");
}

asio::awaitable<Json> TestManager::single_trigger() {
    if (!co_await instruments_._connect_scope()) {
        co_return error_answer(as_text(
            text("cannot_connect_device", {{"device_type", as_text(text("Oscilloscope"))}})));
    }
    std::string failure;
    try {
        // The hold lasts to the end of the try block, through the offloaded command, so no other
        // holder sends to the oscilloscope in between.
        util::AsyncMutex::Guard hold = co_await instruments_.hold("Oscilloscope");
        // The session is read again under the hold, because it may have been closed between the
        // connection and this point. The job takes a shared pointer of its own, which keeps the
        // session alive while the command runs off the loop.
        std::shared_ptr<instruments::visa::Session> scope = instruments_.scope;
        if (!scope) throw std::runtime_error("oscilloscope session closed");
        auto job = [scope] {
            instruments::Oscilloscope(scope).single();
            return true;
        };
        co_await util::offload(std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        util::error("单次触发失败:", failure);
        co_return error_answer("发送命令失败: " + failure);
    }
    co_return get_ui_snapshot();
}

}  // namespace kesta::sequencer
