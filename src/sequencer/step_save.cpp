/*
 * Carries one trial of a step from the instruments to its stored result. run picks the single or
 * the grouped path; both end in the same two stages, where capture runs the script into a fresh
 * folder and records the files, and analyse evaluates that record. An expected refusal calls fail
 * and answers false or nullopt, while an exception climbs to run, which turns it into one message
 * for the page. A stop (TaskCancelled) passes through run to its caller, and the cancel state is
 * asked again after the long waits because some of them return normally after a stop.
 */
#include "sequencer/step_save.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "config/capture_folders.hpp"
#include "config/code_patterns.hpp"
#include "config/constants.hpp"
#include "config/item_tree.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/text_values.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::sequencer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::Json;

Json selected_leaves_of(config::ConfigStore& store, const std::string& pattern) {
    Json leaves = Json::array();
    for (const Json* leaf : config::get_checked_items(store.load_items())) {
        const auto it = leaf->find("CodePattern");
        // The type is tested before get_ref, which throws on a value that is not a string; a leaf
        // without the key is passed over.
        if (it != leaf->end() && it->is_string() && it->get_ref<const std::string&>() == pattern) {
            leaves.push_back(*leaf);
        }
    }
    return leaves;
}

std::vector<std::string> missing_save_steps(const SaveSteps& steps) {
    std::vector<std::string> missing;
    // A std::function without a target converts to false, and calling it would throw
    // std::bad_function_call; listing the gaps here lets them be found before any of them is
    // called.
    const std::pair<bool, const char*> parts[] = {
        {bool(steps.auto_adjust_vertical_settings), "auto_adjust_vertical_settings"},
        {bool(steps.adjust_interference_amplitude), "adjust_interference_amplitude"},
        {bool(steps.check_interference_amplitude), "check_interference_amplitude"},
        {bool(steps.commands_for), "commands_for"},
        {bool(steps.send_scpi_commands), "send_scpi_commands"},
        {bool(steps.update_offline_paths), "update_offline_paths"},
        {bool(steps.runner_for), "runner_for"},
        {steps.cache != nullptr, "cache"},
    };
    for (const auto& [present, name] : parts)
        if (!present) missing.emplace_back(name);
    return missing;
}

namespace {

// A capture that is not a trial leaves nothing behind.
asio::awaitable<void> discard_folder(fs::path folder) {
    // Removing a folder tree can block on the disk, so it is done off the loop.
    auto job = [folder] {
        std::error_code ec;
        // The error_code overload does not throw on a file system error. Callers are already on
        // their way to report another failure, which an exception here would replace.
        fs::remove_all(folder, ec);
        if (ec) util::warning("删除采集文件夹失败:", folder, ec.message());
    };
    co_await util::offload(std::move(job));
}

}  // namespace

void StepSave::progress(int percentage, std::string message) {
    // Nothing of a stopped run reaches the page.
    cancel_.check();
    s_.session->_report_save_progress(percentage, std::move(message));
}

Json StepSave::commands_for(const TestStep& step, const char* key) {
    return s_.steps.commands_for(step, key);
}

// The reason is kept before the bar goes to 0, so it is already in the session when the push
// reaches the page. For a stopped run the check throws first, and the stop is not recorded as a
// failed save.
void StepSave::fail(const std::string& reason, const std::string& pattern,
                    const std::string& detail, const std::string& bar) {
    cancel_.check();
    s_.session->set_save_failure(
        Json{{"reason", reason}, {"pattern", pattern}, {"detail", detail}});
    progress(0, bar);
}

asio::awaitable<bool> StepSave::run(TestStep step) {
    if (s_.session->push_endpoint() == nullptr) {
        util::warning("推送通道未就绪，不保存码型", step.code_pattern);
        co_return false;
    }
    bool captured = false;
    std::string failure;
    std::string stopped, stop_reason;
    try {
        // The paths answer false only after they have called fail themselves, so a false result
        // needs no further message here.
        captured = step.is_grouped ? co_await save_grouped(step) : co_await save_single(step);
    } catch (const util::TaskCancelled&) {
        // Stands ahead of the general handler so that a stop is not taken for a failed save.
        throw;
    } catch (const TrialNotStored& e) {
        // TrialNotStored derives from SaveStopped, so its handler has to come first; in the other
        // order stop_reason would stay empty for it.
        stopped = e.what();
        stop_reason = "trial_not_stored";
    } catch (const SaveStopped& e) {
        stopped = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!stopped.empty()) {
        util::error("码型", step.code_pattern, "的保存未能完成:", stopped);
        fail(stop_reason, step.code_pattern, stopped, stopped);
        co_return false;
    }
    if (!failure.empty()) {
        util::error("保存码型", step.code_pattern, "失败:", failure);
        // The bar gets the key and the text in one string: a failure "no data" is pushed as
        // "processing_failed_no data", while the session keeps key and detail apart.
        fail("processing_failed_", step.code_pattern, failure, "processing_failed_" + failure);
        co_return false;
    }
    co_return captured;
}

asio::awaitable<void> StepSave::adjust_vertical(const std::string& pattern) {
    progress(20, "adjusting_vertical_settings");
    const bool adjusted = co_await s_.steps.auto_adjust_vertical_settings(pattern);
    // A stopped scaling pass can return normally, because the sleep the manager gives it answers
    // false instead of throwing. Without this check the save would go on to the next step.
    cancel_.check();
    if (!adjusted) util::warning("码型", pattern, "的自动垂直刻度调整失败");
}

asio::awaitable<bool> StepSave::prepare_disturber(const TestStep& step, bool spectrum) {
    const std::string& pattern = step.code_pattern;
    // Both branches below run this same peak script; they differ in whether the level is adjusted
    // by the station or only checked at the voltage already stored.
    Json peak = commands_for(step, spectrum ? "scpi_grab_peak_rsa" : "scpi_grab_peak");
    const bool station_driven = s_.instruments->_is_auto_awg(pattern);
    // Two statements: g++ 12 destroys an awaited result in a conditional twice.
    DisturberOutcome outcome;
    if (station_driven) {
        outcome = co_await s_.steps.adjust_interference_amplitude(pattern, std::move(peak));
    } else {
        outcome = co_await s_.steps.check_interference_amplitude(
            pattern, s_.instruments->awg_voltage, std::move(peak));
    }
    cancel_.check();
    // The outcome may carry no text; the bar then falls back to the key, while the kept detail
    // stays empty.
    if (!outcome.passed)
        fail("adjust_interference_amplitude", pattern, outcome.failure,
             outcome.failure.empty() ? "adjust_interference_amplitude" : outcome.failure);
    co_return outcome.passed;
}

asio::awaitable<std::optional<Json>> StepSave::capture(const TestStep& step, Json commands,
                                                       const std::string& reason,
                                                       const std::string& failure_key) {
    cancel_.check();
    // Each trial writes into a folder of its own, so no trial's files are
    // another's and nothing of an earlier run can be taken for this one.
    auto make = [dir = s_.store->path_of(config::PROJECT_WAVEFORM_DIR), first = step.code_pattern] {
        return config::make_capture_folder(dir, first);
    };
    // The job holds its own copies of the directory and the pattern name, as it runs off the loop.
    const fs::path folder = co_await util::offload(std::move(make));
    instruments::ScriptRequest request;
    request.commands = std::move(commands);
    request.pattern_name = step.code_pattern;
    request.step = script_step_of(step);
    request.capture_dir = folder;
    // A run that a stop ended leaves no folder behind either.
    instruments::ScriptRunResult saved = co_await s_.steps.send_scpi_commands(std::move(request));
    // Asks cancelled() rather than check(), because the folder must be removed before the stop is
    // thrown. The check after the removal then throws for a stop, and only a real script failure
    // gets as far as fail.
    if (!saved.success || cancel_.cancelled()) {
        co_await discard_folder(folder);
        cancel_.check();
        fail(reason, step.code_pattern, saved.failure,
             saved.failure.empty() ? failure_key : saved.failure);
        co_return std::nullopt;
    }
    progress(step.is_grouped ? 70 : 80,
             step.is_grouped ? "saving_waveform_paths" : "saving_waveform_file_path");
    RecordedCapture recorded;
    std::optional<TrialNotStored> not_stored;
    try {
        recorded = co_await s_.steps.update_offline_paths(step, std::move(saved.files));
    } catch (const TrialNotStored& e) {
        // C++ does not allow co_await inside a handler, so the exception is copied out and the
        // folder removed after the try block.
        not_stored = e;
    }
    if (not_stored) {
        // Nothing names the capture then: it would only fill the disk.
        co_await discard_folder(folder);
        // Thrown again with its own type, so that run still reports it under trial_not_stored.
        throw *not_stored;
    }
    cancel_.check();
    if (!recorded.missing.empty()) {
        // The record decides: a file the run did not write is not analysed,
        // whatever lies at its path.
        co_await discard_folder(folder);
        const std::string missing = store_message(
            *s_.store, "capture_file_not_written",
            {{"pattern", step.code_pattern}, {"files", util::join(recorded.missing, ", ")}});
        fail("", step.code_pattern, missing, missing);
        co_return std::nullopt;
    }
    // Callers test only whether a value is present, so nullopt alone means that the capture ended
    // early.
    co_return recorded.analysed;
}

asio::awaitable<bool> StepSave::save_single(const TestStep& step) {
    const std::string& pattern = step.code_pattern;
    const bool spectrum =
        config::is_spectrum_analyzer_pattern(pattern, s_.session->settings().linearity_test_method);
    if (!config::is_return_loss_pattern(pattern) && !spectrum) co_await adjust_vertical(pattern);
    // The && evaluates the disturber step only for names that contain "_NONLINEAR"; other patterns
    // go straight to the capture.
    if (pattern.find("_NONLINEAR") != std::string::npos &&
        !co_await prepare_disturber(step, spectrum)) {
        co_return false;
    }

    progress(10, "start_processing");
    Json script = commands_for(step, spectrum ? "scpi_save_rsa" : "scpi_save");
    progress(45, "getting_waveform_data");
    // The kept reason is the bare key, and the fallback for the bar adds the pattern: for a
    // pattern "P1" whose script fails without a text, the page keeps "error_send_scpi_save_" and
    // the bar shows "error_send_scpi_save_P1".
    const std::optional<Json> offline = co_await capture(
        step, std::move(script), "error_send_scpi_save_", "error_send_scpi_save_" + pattern);
    if (!offline) co_return false;
    progress(90, "performing_algorithm_analysis");
    co_await analyse(pattern, true, *offline);
    co_return true;
}

asio::awaitable<bool> StepSave::save_grouped(const TestStep& step) {
    // Both lists must have entries; front() on an empty code_patterns would be undefined
    // behaviour.
    if (step.pairs.empty() || step.code_patterns.empty()) {
        fail("error_no_pairs", step.code_pattern, "", "error_no_pairs");
        co_return false;
    }
    const std::string& first = step.code_patterns.front();
    co_await adjust_vertical(first);
    progress(50, "getting_waveform_data");
    Json script = commands_for(step, "scpi_save_multi_pair");
    // Ends before capture is called, so no folder is made for a script that has nothing to run.
    if (!script.is_array() || script.empty()) {
        fail("error_get_save_commands", first, "", "error_get_save_commands");
        co_return false;
    }
    const std::optional<Json> offline = co_await capture(
        step, std::move(script), "error_send_save_commands", "error_send_save_commands");
    if (!offline) co_return false;
    progress(80, "performing_algorithm_analysis");
    // One capture serves the whole group. A pattern whose analysis fails adds no trial and the
    // next one still gets its turn, but a TrialNotStored ends the loop; patterns analysed before
    // it keep the trials they added.
    for (const std::string& pattern : step.code_patterns)
        co_await analyse(pattern, false, *offline);
    co_return true;
}

void StepSave::note_image_errors(const Json& pattern_record) {
    const auto outcomes = pattern_record.find("results");
    if (outcomes == pattern_record.end() || !outcomes->is_object()) return;
    for (const auto& [id, outcome] : outcomes->items()) {
        const Json* result = outcome.contains("result") ? &outcome["result"] : nullptr;
        if (result == nullptr || !result->contains("image_error")) continue;
        std::string text =
            store_message(*s_.store, "charts_not_written", {{"error", (*result)["image_error"]}});
        // Several items can fail for the same cause: three results with an equal error text give
        // one notice, not three.
        if (std::find(notices_.begin(), notices_.end(), text) == notices_.end())
            notices_.push_back(std::move(text));
    }
}

asio::awaitable<void> StepSave::analyse(const std::string& pattern, bool append_failures,
                                        const Json& offline_data) {
    TestSession& session = *s_.session;
    Json items = selected_leaves_of(*s_.store, pattern);
    // Nothing ticked is not a failure: the save still counts as done, without a trial for this
    // pattern.
    if (items.empty()) {
        util::info("码型", pattern, "没有勾选的测试项，不分析");
        co_return;
    }
    const Json& trials = session.trial_results(pattern);
    results::PatternRunOptions options;
    options.is_offline = false;
    options.language = session.language();
    // Read before this trial is added. The first trial of a pattern finds none and gets false;
    // with one entry present, even a failed one, the next gets true.
    options.is_repeat_test = trials.is_array() && !trials.empty();
    options.report_dict_path = s_.store->get_report_dict_path();
    // Binds the cancel state itself and not this object, so the analysis can ask about a stop
    // while it is under way.
    options.abandoned = [&cancel = cancel_] { return cancel.cancelled(); };
    options.describe_problem = input_problem_texts(*s_.store);
    if (s_.overlap_choice != nullptr) options.overlap_choice = *s_.overlap_choice;
    Json result;
    std::string failure;
    try {
        results::AlgorithmRunner runner = s_.steps.runner_for(session.language(), offline_data);
        result = co_await results::analyze_single_pattern(pattern, items, runner, *s_.steps.cache,
                                                          options, session.push_endpoint());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Comes before the failure is looked at, so that an exception raised during a stop ends as the
    // stop and does not become an error trial.
    cancel_.check();
    if (!failure.empty()) {
        util::error("码型", pattern, "分析失败:", failure);
        // Gives an exception the shape of an ordinary failed analysis, so the code below handles
        // both alike.
        result = Json{{"status", "error"}, {"pattern_name", pattern}, {"message", failure}};
    }
    // The throw comes before add_trial_result, so the session does not list a trial whose results
    // did not reach their file.
    if (const auto f = result.find("store_failure"); f != result.end() && f->is_object()) {
        throw TrialNotStored(
            write_failure_text(*s_.store, "trial_not_stored", f->value("path", std::string()),
                               f->value("disk_full", false), f->value("error", std::string())));
    }
    const bool succeeded = result.value("status", std::string()) == "success";
    if (succeeded) note_image_errors(result);
    if (!succeeded) {
        util::error("码型", pattern, "分析失败:", result.value("message", std::string()));
    }
    if (succeeded || append_failures) {
        session.add_trial_result(pattern, result);
    }
    if (succeeded) {
        // Seconds with their fraction, counted from the clock's epoch: 1500 ms become 1.5.
        const double seconds =
            std::chrono::duration<double>(util::Clock::now().time_since_epoch()).count();
        // Sent after the session has taken the trial, so a page that asks for data on this event
        // finds it there.
        session.emit_all("test_results_updated",
                         {{"message", "码型 " + pattern + " 分析完成，测试结果已更新"},
                          {"pattern_name", pattern},
                          {"test_results", s_.steps.cache->get_test_results()},
                          {"timestamp", seconds}});
    }
}

}  // namespace kesta::sequencer
