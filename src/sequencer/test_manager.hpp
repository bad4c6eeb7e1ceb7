#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/offline_paths.hpp"
#include "instruments/script_executor.hpp"
#include "instruments/vertical_scaling.hpp"
#include "reports/pdf_conversion.hpp"
#include "results/pattern_analysis.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/disturber_control.hpp"
#include "sequencer/run_record.hpp"
#include "sequencer/step_save.hpp"
#include "sequencer/step_setup.hpp"
#include "sequencer/test_queue.hpp"
#include "sequencer/test_session.hpp"
#include "sequencer/text_values.hpp"
#include "sequencer/ui_snapshot.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"
#include "util/task_group.hpp"

namespace kesta::sequencer {

// Where a run's results go and what it does with them at the end.
struct ResultHandOff {
    results::TestResultCache* cache = nullptr;
    // The measurement dispatch of one analysis over an offline data record
    // (pair letter -> offline key -> path): a save's own capture.
    std::function<results::AlgorithmRunner(const std::string& language,
                                           const util::Json& offline_data)>
        runner_factory;
    reports::ConverterOptions converters;
    // Opens a file with the desktop's viewer; blocking, so run off the loop.
    std::function<bool(const std::string& path)> open_report;
};

// The one sequencer of the server. A coordinator: the session, the queue,
// the set-up tracker and the instrument state each own their slice of the
// state; this class ties them to the store, the texts and the page. Used on
// the loop only.
class TestManager {
  public:
    explicit TestManager(config::ConfigStore& store);
    TestManager(const TestManager&) = delete;
    TestManager& operator=(const TestManager&) = delete;

    // Closes every instrument session and sets every field of the parts back.
    void reset();

    const std::string& language() const { return session_.language(); }
    void set_language(std::string language) { session_.set_language(std::move(language)); }
    // The settings in force: the run's, as its start took them, while a test
    // runs; the configuration's now at any other time.
    config::RunSettings run_settings() const;
    // "idle", "testing" or "finished".
    std::string_view status() const { return session_.status(); }

    // Rebuilds the queue from the selected items and announces it; refused
    // (logged only) while a test runs or is starting.
    void prepare_test_items();

    // The page state now. Building it may prepare the queue (idle), finish a
    // test whose position ran past the end, and start the set-up of a step
    // shown for the first time; the set-up runs on the loop given to
    // set_executor and does not delay the answer.
    util::Json get_ui_snapshot();
    // As get_ui_snapshot, but answers only after the shown step's set-up is sent.
    boost::asio::awaitable<util::Json> get_current_ui_data();

    bool is_ui_locked() const;
    // Why the project must not change now, as a message key:
    // "test_in_progress" while a test starts or runs,
    // "analysis_in_progress" while an offline analysis runs; empty otherwise.
    std::string project_lock() const;
    // The operator's answer for items with cached results, in force for every
    // later analysis, online or offline, until replaced or cleared; a reset
    // keeps it.
    results::OverlapChoice& overlap_choice() { return overlap_choice_; }

    // Test definition texts in the sequencer's language.
    util::Json _get_text(const std::vector<std::string>& path,
                         const util::Json& params = util::Json::object()) const;
    const util::Json& texts() const { return texts_; }

    void set_push_endpoint(util::PushEndpoint* endpoint) { session_.set_push_endpoint(endpoint); }
    // The loop on which set-up scripts run.
    void set_executor(boost::asio::any_io_executor loop) { loop_ = std::move(loop); }
    // Also the runner of the oscilloscope's start-up script.
    void set_script_executor(std::unique_ptr<instruments::ScriptExecutor> executor);
    instruments::ScriptExecutor* script_executor() { return script_executor_.get(); }
    // Offline analysis running locks the test page too; the flag lives in the run state.
    RunState& run_state() { return session_.run(); }

    // Progress of a save; dropped while a stop ends the run, so nothing of a
    // cancelled save reaches the page.
    void _report_save_progress(int percentage, std::string message) {
        if (stopping_) return;
        session_._report_save_progress(percentage, std::move(message));
    }
    // True while a stop ends the run: scripts end before their next command.
    bool stop_requested() const { return stopping_; }

    void set_result_hand_off(ResultHandOff hand_off);
    // The steps of every save, composed from this manager's parts by
    // compose_save_steps whenever a part is installed (script executor,
    // result hand-off). A part may be replaced here afterwards (a bench
    // without the real one); a save request with a step missing is refused.
    SaveSteps& save_steps() { return save_steps_; }
    const SaveSteps& save_steps() const { return save_steps_; }
    // Binds every step of a save to the part of this manager that carries
    // it out; a part not installed leaves its step empty.
    void compose_save_steps();
    // The offline data record of a capture of `step` that wrote `files`
    // (the queue's items of each pattern), for its caller to write.
    instruments::OfflinePaths::StepRecord offline_record(
        const TestStep& step, std::span<const instruments::capture::CapturedFile> files) const;

    // One automatic vertical scaling pass for `pattern` (channels from the
    // current step and the configuration); the outcome is only logged by the save.
    boost::asio::awaitable<instruments::ScalingOutcome> _auto_adjust_vertical_settings(
        std::string pattern);
    DisturberControl& disturber() { return disturber_; }
    // Shortens the scaling pass's waits (a simulated bench).
    void set_scaling_timings(instruments::ScalingTimings timings);

    // What a start takes, for a capture of `patterns` outside a test
    // (kesta-capture): the settings and fallback scripts, and a queue of
    // that one step (TestQueue::hold_only). Connects nothing. Answers why
    // the configuration is refused, as a start would refuse it.
    std::optional<config::SettingsRefusal> prepare_capture(
        const std::vector<std::string>& patterns);

    // The run. Each answers the page state, or a record with `status`
    // "error" and a `message`; none throws.
    boost::asio::awaitable<util::Json> start_test();
    // Goes on with the interrupted test at the step and trial where it
    // stopped, its stored trials kept. The queue is built again from the
    // items and settings, which must be those of the interrupted test.
    boost::asio::awaitable<util::Json> resume_test();
    boost::asio::awaitable<util::Json> stop_test();
    // The test a crash or a kill cut short, while no test runs or starts.
    std::optional<RunRecord> interrupted_test() const;
    // The interrupted test is no longer on offer (its trials are being replaced).
    boost::asio::awaitable<void> discard_interrupted_test();
    // Answered at once; the save runs as a background task of the run.
    util::Json save_waveform();
    // The operator's way on after a failed save: the step's instruments get
    // new sessions (identity checked), its set-up is sent again and it is
    // saved, on the same step. Answered as save_waveform.
    util::Json retry_step();
    boost::asio::awaitable<util::Json> open_calibration();
    boost::asio::awaitable<util::Json> short_calibration();
    boost::asio::awaitable<util::Json> load_calibration();
    boost::asio::awaitable<util::Json> single_trigger();
    bool save_task_running() const { return !save_tasks_.empty(); }

    // The test a start would run now, from the stored items and
    // configuration (test_plan.hpp); the run's own queue is not touched.
    util::Json test_plan();

    // Which instruments the queued test uses.
    bool is_need_scope_test() const;
    bool is_need_vna_test() const;

    TestSession& session() { return session_; }
    const TestSession& session() const { return session_; }
    TestQueue& queue() { return queue_; }
    const TestQueue& queue() const { return queue_; }
    StepSetup& step_setup() { return step_setup_; }
    instruments::InstrumentSessions& instruments() { return instruments_; }
    config::ConfigStore& store() { return store_; }

  private:
    void load_ui_texts();
    // Asks the page, 0.5 s later, for the open, short and load calibrations
    // of a return-loss pattern.
    void _trigger_calibration_dialogs_task(std::string pattern);
    void notify_calibration_dialogs(const std::string& pattern);
    void start_setup(const SetupPlan& plan);
    // The save's offline record: the step's captured files written into
    // offline.json (off the loop) and answered for its analysis.
    boost::asio::awaitable<RecordedCapture> update_offline_paths(
        TestStep step, std::vector<instruments::capture::CapturedFile> files);
    bool save_stopped() const;
    // The queue rebuilt without the guard of prepare_test_items (the start's own).
    void build_queue();
    bool needs(config::InstrumentKind kind) const;
    util::Json text(const std::string& key, const util::Json& params = util::Json::object()) const;
    util::Json error_answer(const std::string& message) const;
    util::Json snapshot_with_error(const std::string& message);
    // `resume` is the record of the interrupted test to go on with, or null.
    boost::asio::awaitable<util::Json> start_guarded(const RunRecord* resume);
    boost::asio::awaitable<util::Json> start_checked(const RunRecord* resume);
    // The record of the test under way, written as it advances; a failed
    // write is logged and costs only the resume after a crash.
    boost::asio::awaitable<void> save_run_record();
    // Once no write is pending, so no write of the record outlives its removal.
    boost::asio::awaitable<void> forget_run_record();
    boost::asio::awaitable<util::Json> run_calibration(std::string name);

    // The background task of a save request: the trial of the current step,
    // then the advance, repeated for an automatic save of the next step.
    util::Json begin_save(bool reopen);
    boost::asio::awaitable<void> run_save_task(std::shared_ptr<util::CancelState> cancel,
                                               bool reopen);
    boost::asio::awaitable<void> save_steps_in_turn(std::shared_ptr<util::CancelState> cancel,
                                                    bool reopen);
    // The step's instruments connected for its save, opened anew when one
    // closed its connection (or, with `reopen`, in any case); when one was
    // opened since the step's set-up, the set-up is sent again. False, with
    // the reason shown, when the step cannot be saved now.
    boost::asio::awaitable<bool> prepare_step_instruments(const TestStep& step, bool reopen,
                                                          util::CancelState& cancel);
    // Ends a save before its capture, for the reason `why` the page shows.
    void stop_save(const std::string& pattern, const std::string& why);
    // How many sessions were opened for the instruments of `pattern` so far.
    std::uint64_t sessions_opened_for(const std::string& pattern) const;
    // After a trial: another trial, the next step or the end. True when the
    // next step is saved without the operator.
    boost::asio::awaitable<bool> _proc_next(TestStep done, util::CancelState& cancel);
    void take_final_statistics(const TestStep& step);
    boost::asio::awaitable<void> finish_test(util::CancelState& cancel);
    boost::asio::awaitable<util::Json> write_report();
    void push_current_test_completed(bool will_auto_save_next);

    config::ConfigStore& store_;
    util::Json texts_ = util::Json::object();
    TextLookup text_lookup_;
    TestSession session_;
    results::OverlapChoice overlap_choice_;
    TestQueue queue_;
    StepSetup step_setup_;
    instruments::InstrumentSessions instruments_;
    std::unique_ptr<instruments::ScriptExecutor> script_executor_;
    std::optional<boost::asio::any_io_executor> loop_;
    ResultHandOff results_;
    DisturberControl disturber_;
    std::unique_ptr<instruments::VerticalScaling> scaling_;
    std::optional<instruments::ScalingTimings> scaling_timings_;
    SaveSteps save_steps_;
    util::TaskGroup save_tasks_;
    // The stop state of the save task running now, which the scaling and
    // disturber waits follow.
    std::weak_ptr<util::CancelState> running_save_;
    // When the test under way started; a resumed test keeps its own.
    std::string run_started_at_;
    // Moves on at every reset, so a start that waited through a stop gives up.
    unsigned run_generation_ = 0;
    bool stopping_ = false;
};

}  // namespace kesta::sequencer
