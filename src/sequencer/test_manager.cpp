/*
 * Joins the session, the test queue, the instruments and the save steps, and answers the page's
 * questions about them. The save steps hold pointers to the parts in use, so a new script executor
 * or result hand-off is followed by compose_save_steps. Settings come from the session during a
 * test and from the stored configuration otherwise. Asking for the page's snapshot is more than a
 * read: it can build the queue while idle, and during a test it can start the set-up of the step
 * it shows.
 */
#include "sequencer/test_manager.hpp"

#include <exception>

#include "config/text_lookup.hpp"
#include "sequencer/scaling_channels.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/ui_snapshot.hpp"
#include "util/logger.hpp"
#include "util/sleep.hpp"

namespace kesta::sequencer {

namespace asio = boost::asio;

TestManager::TestManager(config::ConfigStore& store)
    : store_(store),
      instruments_(store, [this] { return run_settings(); }),
      disturber_(store, session_, instruments_,
                 [this](const std::vector<std::string>& path, const util::Json& params) {
                     return _get_text(path, params);
                 }) {
    text_lookup_ = [this](const std::vector<std::string>& path, const util::Json& params) {
        return _get_text(path, params);
    };
    disturber_.set_stop_check([this] { return save_stopped(); });
    // No executor exists yet, so the scaling, script lookup and sending steps stay unset here;
    // set_script_executor composes again and fills them.
    compose_save_steps();
    load_ui_texts();
    reset();
}

// The save is held only weakly: once its cancel state is gone, lock() gives null and the answer is
// false, so a stop does not outlast the save it was meant for.
bool TestManager::save_stopped() const {
    const std::shared_ptr<util::CancelState> running = running_save_.lock();
    return running && running->cancelled();
}

void TestManager::compose_save_steps() {
    // Starts from an empty set each time, so a step whose part has been taken away becomes unset
    // instead of keeping an old target.
    SaveSteps steps;
    if (scaling_) {
        steps.auto_adjust_vertical_settings = [this](std::string pattern) -> asio::awaitable<bool> {
            const instruments::ScalingOutcome outcome =
                co_await _auto_adjust_vertical_settings(pattern);
            // An instrument that does not answer ends the save through this exception; any other
            // scaling failure is answered as false, and the save goes on.
            if (!outcome.unreachable.empty()) throw SaveStopped(outcome.unreachable);
            co_return outcome.success;
        };
    }
    steps.adjust_interference_amplitude = [this](std::string pattern, util::Json commands) {
        return disturber_.adjust(std::move(pattern), std::move(commands));
    };
    steps.check_interference_amplitude = [this](std::string pattern, double volts,
                                                util::Json commands) {
        return disturber_.check_once(std::move(pattern), volts, std::move(commands));
    };
    // The lambdas below keep this raw pointer, which is good only while script_executor_ owns the
    // object; a change of executor therefore has to compose the steps again.
    if (instruments::ScriptExecutor* executor = script_executor_.get()) {
        steps.commands_for = [executor](const TestStep& step, std::string_view key) {
            return executor->_get_commands_for_step(key, script_step_of(step));
        };
        steps.send_scpi_commands = [executor](instruments::ScriptRequest request) {
            return executor->_send_scpi_commands(std::move(request));
        };
    }
    steps.update_offline_paths = [this](TestStep step,
                                        std::vector<instruments::capture::CapturedFile> files) {
        return update_offline_paths(std::move(step), std::move(files));
    };
    steps.runner_for = results_.runner_factory;
    steps.cache = results_.cache;
    save_steps_ = std::move(steps);
}

void TestManager::set_result_hand_off(ResultHandOff hand_off) {
    results_ = std::move(hand_off);
    compose_save_steps();
}

instruments::OfflinePaths::StepRecord TestManager::offline_record(
    const TestStep& step, std::span<const instruments::capture::CapturedFile> files) const {
    const instruments::OfflinePaths paths(store_, instruments_);
    const auto patterns = instruments::OfflinePaths::step_patterns(
        step.code_pattern, step.is_grouped, step.pairs, step.channel_mapping, step.code_patterns);
    // Only builds the record in memory; update_offline_paths decides whether it is saved.
    return paths.record_step(patterns, files, queue_.pattern_to_item_ids);
}

asio::awaitable<RecordedCapture> TestManager::update_offline_paths(
    TestStep step, std::vector<instruments::capture::CapturedFile> files) {
    instruments::OfflinePaths::StepRecord recorded = offline_record(step, files);
    // Moves out two members only; the flag and the data of the same record are still read below.
    RecordedCapture out{std::move(recorded.analysed), std::move(recorded.missing)};
    // Leaves before the write, so an incomplete capture does not change the saved offline data;
    // the save then discards the folder.
    if (!out.missing.empty()) co_return out;
    if (!recorded.all) util::warning("码型", step.code_pattern, "的部分文件路径没有记录");
    std::optional<util::WriteFailure> failure;
    try {
        co_await store_.save_offline_data_off_loop(std::move(recorded.data));
    } catch (const util::WriteError& e) {
        failure = e.failure();
    }
    // The trial stands only with its record: offline use would otherwise
    // find whatever the file named before.
    if (failure)
        throw TrialNotStored(write_failure_text(store_, "trial_not_stored", failure->path.string(),
                                                util::disk_full(*failure),
                                                failure->error.message()));
    co_return out;
}

asio::awaitable<instruments::ScalingOutcome> TestManager::_auto_adjust_vertical_settings(
    std::string pattern) {
    if (!scaling_) {
        util::warning("没有脚本执行器，无法自动调整码型", pattern, "的垂直刻度");
        co_return instruments::ScalingOutcome{};
    }
    const bool differential = instruments_._is_differential_probe_pattern(pattern);
    // The channels are taken from the queue's current step and not looked up by pattern, so the
    // pattern passed in has to belong to that step.
    const instruments::ScalingChannels channels =
        scaling_channels_for(queue_.current_step(), run_settings(), differential);
    co_return co_await scaling_->_auto_adjust_vertical_settings(pattern, channels);
}

void TestManager::set_scaling_timings(instruments::ScalingTimings timings) {
    // Kept as well as applied, because a new executor brings a new scaling object, which is given
    // these timings again.
    scaling_timings_ = timings;
    if (scaling_) scaling_->set_timings(timings);
}

config::RunSettings TestManager::run_settings() const {
    // A change to the stored configuration alone thus does not alter a test under way.
    if (session_.run().in_test()) return session_.settings();
    return config::run_settings_of(store_.load_config());
}

void TestManager::reset() {
    ++run_generation_;
    instruments_.release_all();
    session_.reset(store_.get_language());
    queue_.reset();
    // Clears the marks of sent set-ups, so the next run sends them again even for the same
    // patterns.
    step_setup_.reset();
}

void TestManager::set_script_executor(std::unique_ptr<instruments::ScriptExecutor> executor) {
    script_executor_ = std::move(executor);
    disturber_.set_script_executor(script_executor_.get());
    // Dropped even when the new executor is null, as the old scaling was built on the one just
    // replaced.
    scaling_.reset();
    if (script_executor_) {
        // The texts are passed as a function, so a later load_ui_texts also reaches the scaling.
        scaling_ = std::make_unique<instruments::VerticalScaling>(
            store_, instruments_, *script_executor_,
            [this]() -> const util::Json& { return texts_; });
        if (scaling_timings_) scaling_->set_timings(*scaling_timings_);
        // A stopped save ends the pass at its next wait.
        scaling_->set_sleep([this](std::chrono::milliseconds duration) -> asio::awaitable<bool> {
            const std::shared_ptr<util::CancelState> running = running_save_.lock();
            // Scaling can also run outside a save; there is then nothing to stop it, and the wait
            // runs its full time.
            if (!running) {
                co_await util::sleep_for(duration);
                co_return true;
            }
            bool finished = true;
            try {
                co_await running->sleep(duration);
            } catch (const util::TaskCancelled&) {
                // Reports the stop as a value and keeps the exception in here: the pass can end in
                // its normal way, and the save's own check raises the stop afterwards.
                finished = false;
            }
            co_return finished;
        });
    }
    instruments_.set_startup_script_runner([this](bool scope_held) -> boost::asio::awaitable<bool> {
        // Looked up at each start, so the runner uses the texts and the executor of that moment.
        // Having no executor or no commands counts as success, and the start-up is not held back
        // by an absent template.
        const auto found = texts_.find("START_TEST_SCPI_TEMPLATE");
        if (!script_executor_ || found == texts_.end() || !found->is_array() || found->empty()) {
            co_return true;
        }
        instruments::ScriptRequest request;
        request.commands = *found;
        request.target_held = scope_held;
        const instruments::ScriptRunResult result =
            co_await script_executor_->_send_scpi_commands(std::move(request));
        co_return result.success;
    });
    // Last, because the scaling step is filled only when scaling_ is already in place.
    compose_save_steps();
}

void TestManager::load_ui_texts() {
    texts_ = config::load_ui_texts(store_);
}

util::Json TestManager::_get_text(const std::vector<std::string>& path,
                                  const util::Json& params) const {
    config::TextLookupOptions options;
    options.language = session_.language();
    // Anything but an object, null for instance, counts as having no parameters.
    options.parameters = params.is_object() ? params : util::Json::object();
    options.data_rate = config::get_data_rate(store_);
    options.warn = [](const std::string& message) { util::warning(message); };
    return config::get_text(texts_, config::KeyPath(path), options);
}

void TestManager::prepare_test_items() {
    // The queue may be rebuilt only in these two phases; in any other, the current position would
    // point into a different list of steps.
    const RunPhase phase = session_.run().phase();
    if (phase != RunPhase::idle && phase != RunPhase::finished) {
        util::info("测试进行中，不重新准备测试队列");
        return;
    }
    // New items after a finished test are the next test: the page shows it
    // ready to start, not the test that ended.
    if (phase == RunPhase::finished) {
        session_.run().transition(RunPhase::idle, "测试项已更改");
        session_.clear_test_stats();
    }
    build_queue();
}

void TestManager::build_queue() {
    queue_.build(store_.load_items(), run_settings());
    util::info("测试队列已准备:", queue_.total_patterns, "个步骤,", queue_.total_items, "个测试项");
    session_.emit_all("test_items_ready", {{"message", "测试项目准备完成"},
                                           {"items_count", queue_.total_items},
                                           {"patterns_count", queue_.total_patterns}});
}

bool TestManager::is_ui_locked() const {
    return session_.run().ui_locked();
}

std::string TestManager::project_lock() const {
    const RunState& run = session_.run();
    // A test that is still starting locks the project too, and a test is named ahead of an offline
    // analysis if both hold. An empty answer means no lock.
    if (run.test_starting() || run.in_test()) return "test_in_progress";
    if (run.offline_analysis_running()) return "analysis_in_progress";
    return {};
}

util::Json TestManager::get_ui_snapshot() {
    // Fills the queue on demand for an idle page. A queue that stays empty because nothing is
    // ticked is built again at the next request.
    if (session_.run().phase() == RunPhase::idle && queue_.test_queue.empty()) prepare_test_items();
    UiSnapshotBuilder builder(session_, run_settings(), queue_, step_setup_, text_lookup_,
                              store_.base_dir(), is_ui_locked());
    const std::string_view status = session_.status();
    if (status == "idle") {
        util::Json snapshot = builder.idle();
        if (auto interrupted = interrupted_test())
            snapshot["ui"]["interrupted_test"] = interrupted->summary();
        return snapshot;
    }
    if (status == "finished") return builder.finished();
    // Only the run's advance moves past the last step; a position outside the
    // queue here is a fault, shown as the end rather than a crash.
    if (queue_.current_step() == nullptr) {
        util::error("测试位置超出测试队列:", queue_.current_pattern_index);
        return builder.finished();
    }

    std::optional<SetupPlan> plan;
    util::Json snapshot = builder.testing(plan);
    // Comes after the snapshot is built, which therefore shows the state before this send. Later
    // requests for the same step send nothing while the pattern stays marked.
    if (plan) start_setup(*plan);
    return snapshot;
}

boost::asio::awaitable<util::Json> TestManager::get_current_ui_data() {
    // Taken before the wait, because this call may itself start the set-up that is waited for. It
    // is not rebuilt afterwards, so a failure during the wait is not in the answer but reaches the
    // page as progress.
    util::Json snapshot = get_ui_snapshot();
    if (const TestStep* step = queue_.current_step(); step && session_.run().in_test()) {
        co_await step_setup_.wait_until_sent(step->code_pattern);
    }
    co_return snapshot;
}

void TestManager::start_setup(const SetupPlan& plan) {
    if (!script_executor_ || !loop_) {
        util::warning("没有脚本执行器，未发送码型", plan.pattern, "的设置命令");
        return;
    }
    // The commands come from this step and the callbacks below use the plan's pattern, so the plan
    // has to be the one for the current step.
    const TestStep* current = queue_.current_step();
    if (current == nullptr) return;
    instruments::ScriptStep step = script_step_of(*current);
    std::vector<SetupScript> scripts;
    for (const auto& [key, is_awg] : plan.scripts) {
        try {
            // All scripts are looked up before the first is sent; one whose lookup throws is
            // logged and left out, and the rest keep their order.
            scripts.push_back(
                SetupScript{script_executor_->_get_commands_for_step(key, step), is_awg});
        } catch (const std::exception& e) {
            util::error("获取码型", plan.pattern, "的命令", key, "失败:", e.what());
        }
    }
    step_setup_.send_once(
        std::move(step), std::move(scripts), *script_executor_, *loop_,
        [this, pattern = plan.pattern] {
            // The operator's disturber check reads this voltage during a save, so after a
            // completed set-up it starts from the default again.
            instruments_.awg_voltage = config::DEFAULT_AWG_VOLTAGE;
            // Counted once the send is done, so that sessions opened by the send itself are
            // included.
            step_setup_.sent_on(pattern, sessions_opened_for(pattern));
        },
        [this](const std::string& failure) { session_._report_save_progress(0, failure); });
}

}  // namespace kesta::sequencer
