#include "sequencer/step_save.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "config/code_patterns.hpp"
#include "config/item_tree.hpp"
#include "sequencer/text_values.hpp"
#include "util/logger.hpp"
#include "util/time_stamp.hpp"

namespace kesta::sequencer {

namespace asio = boost::asio;
using util::Json;

Json selected_leaves_of(config::ConfigStore& store, const std::string& pattern) {
    Json leaves = Json::array();
    for (const Json* leaf : config::get_checked_items(store.load_items())) {
        const auto it = leaf->find("CodePattern");
        if (it != leaf->end() && it->is_string() && it->get_ref<const std::string&>() == pattern) {
            leaves.push_back(*leaf);
        }
    }
    return leaves;
}

void StepSave::progress(int percentage, std::string message) {
    // Nothing of a stopped run reaches the page.
    cancel_.check();
    s_.session->_report_save_progress(percentage, std::move(message));
}

Json StepSave::commands_for(const char* key) {
    if (s_.executor == nullptr) return Json::array();
    return s_.executor->_get_commands_for_step(key);
}

asio::awaitable<instruments::ScriptRunResult> StepSave::send(Json commands,
                                                             const std::string& pattern) {
    cancel_.check();
    if (s_.executor == nullptr) {
        util::error("没有脚本执行器，无法发送码型", pattern, "的命令");
        co_return instruments::ScriptRunResult{};
    }
    instruments::ScriptRequest request;
    request.commands = std::move(commands);
    request.pattern_name = pattern;
    instruments::ScriptRunResult result =
        co_await s_.executor->_send_scpi_commands(std::move(request));
    cancel_.check();
    co_return result;
}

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
    std::string not_stored;
    try {
        captured = step.is_grouped ? co_await save_grouped(step) : co_await save_single(step);
    } catch (const util::TaskCancelled&) {
        throw;
    } catch (const TrialNotStored& e) {
        not_stored = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!not_stored.empty()) {
        util::error("码型", step.code_pattern, "的试验结果未能保存:", not_stored);
        fail("trial_not_stored", step.code_pattern, not_stored, not_stored);
        co_return false;
    }
    if (!failure.empty()) {
        util::error("保存码型", step.code_pattern, "失败:", failure);
        fail("processing_failed_", step.code_pattern, failure, "processing_failed_" + failure);
        co_return false;
    }
    co_return captured;
}

asio::awaitable<void> StepSave::adjust_vertical(const std::string& pattern) {
    progress(20, "adjusting_vertical_settings");
    if (!s_.steps.auto_adjust_vertical_settings) {
        util::info("未接入自动垂直刻度调整，跳过码型", pattern);
        co_return;
    }
    const bool adjusted = co_await s_.steps.auto_adjust_vertical_settings(pattern);
    cancel_.check();
    if (!adjusted) util::warning("码型", pattern, "的自动垂直刻度调整失败");
}

asio::awaitable<bool> StepSave::prepare_disturber(const std::string& pattern, bool spectrum) {
    Json peak = commands_for(spectrum ? "scpi_grab_peak_rsa" : "scpi_grab_peak");
    const bool station_driven = s_.instruments->_is_auto_awg(pattern);
    if (station_driven ? !s_.steps.adjust_interference_amplitude
                       : !s_.steps.check_interference_amplitude) {
        util::info("未接入干扰信号幅度调整，跳过码型", pattern);
        co_return true;
    }
    // Two statements: g++ 12 destroys an awaited result in a conditional twice.
    DisturberOutcome outcome;
    if (station_driven) {
        outcome = co_await s_.steps.adjust_interference_amplitude(pattern, std::move(peak));
    } else {
        outcome = co_await s_.steps.check_interference_amplitude(
            pattern, s_.instruments->awg_voltage, std::move(peak));
    }
    cancel_.check();
    if (!outcome.passed)
        fail("adjust_interference_amplitude", pattern, outcome.failure,
             outcome.failure.empty() ? "adjust_interference_amplitude" : outcome.failure);
    co_return outcome.passed;
}

asio::awaitable<bool> StepSave::record(const TestStep& step) {
    if (!s_.steps.update_offline_paths) {
        util::warning("未接入离线数据路径记录，码型", step.code_pattern, "的文件路径未记录");
        co_return false;
    }
    const bool recorded = co_await s_.steps.update_offline_paths(step);
    cancel_.check();
    if (!recorded) util::warning("码型", step.code_pattern, "的文件路径记录失败");
    co_return recorded;
}

asio::awaitable<bool> StepSave::save_single(const TestStep& step) {
    const std::string& pattern = step.code_pattern;
    const bool spectrum =
        config::is_spectrum_analyzer_pattern(pattern, s_.session->settings().linearity_test_method);
    if (!config::is_return_loss_pattern(pattern) && !spectrum) co_await adjust_vertical(pattern);
    if (pattern.find("_NONLINEAR") != std::string::npos &&
        !co_await prepare_disturber(pattern, spectrum)) {
        co_return false;
    }

    progress(10, "start_processing");
    Json capture = commands_for(spectrum ? "scpi_save_rsa" : "scpi_save");
    progress(45, "getting_waveform_data");
    const instruments::ScriptRunResult saved = co_await send(std::move(capture), pattern);
    if (!saved.success) {
        fail("error_send_scpi_save_", pattern, saved.failure,
             saved.failure.empty() ? "error_send_scpi_save_" + pattern : saved.failure);
        co_return false;
    }
    progress(80, "saving_waveform_file_path");
    co_await record(step);
    progress(90, "performing_algorithm_analysis");
    co_await analyse(pattern, true);
    co_return true;
}

asio::awaitable<bool> StepSave::save_grouped(const TestStep& step) {
    if (step.pairs.empty() || step.code_patterns.empty()) {
        fail("error_no_pairs", step.code_pattern, "", "error_no_pairs");
        co_return false;
    }
    const std::string& first = step.code_patterns.front();
    co_await adjust_vertical(first);
    progress(50, "getting_waveform_data");
    Json capture = commands_for("scpi_save_multi_pair");
    if (!capture.is_array() || capture.empty()) {
        fail("error_get_save_commands", first, "", "error_get_save_commands");
        co_return false;
    }
    const instruments::ScriptRunResult saved = co_await send(std::move(capture), first);
    if (!saved.success) {
        fail("error_send_save_commands", first, saved.failure,
             saved.failure.empty() ? "error_send_save_commands" : saved.failure);
        co_return false;
    }
    progress(70, "saving_waveform_paths");
    co_await record(step);
    progress(80, "performing_algorithm_analysis");
    for (const std::string& pattern : step.code_patterns)
        co_await analyse(pattern, false);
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
        if (std::find(notices_.begin(), notices_.end(), text) == notices_.end())
            notices_.push_back(std::move(text));
    }
}

asio::awaitable<void> StepSave::analyse(const std::string& pattern, bool append_failures) {
    TestSession& session = *s_.session;
    Json items = selected_leaves_of(*s_.store, pattern);
    if (items.empty()) {
        util::info("码型", pattern, "没有勾选的测试项，不分析");
        co_return;
    }
    if (s_.cache == nullptr || !s_.runner_factory) {
        util::error("结果缓存或算法未就绪，无法分析码型", pattern);
        co_return;
    }
    const Json& trials = session.trial_results(pattern);
    results::PatternRunOptions options;
    options.is_offline = false;
    options.language = session.language();
    options.is_repeat_test = trials.is_array() && !trials.empty();
    options.report_dict_path = s_.store->get_report_dict_path();
    options.abandoned = [&cancel = cancel_] { return cancel.cancelled(); };
    options.describe_problem = input_problem_texts(*s_.store);
    if (s_.overlap_choice != nullptr) options.overlap_choice = *s_.overlap_choice;
    Json result;
    std::string failure;
    try {
        results::AlgorithmRunner runner = s_.runner_factory(session.language());
        result = co_await results::analyze_single_pattern(pattern, items, runner, *s_.cache,
                                                          options, session.push_endpoint());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    cancel_.check();
    if (!failure.empty()) {
        util::error("码型", pattern, "分析失败:", failure);
        result = Json{{"status", "error"}, {"pattern_name", pattern}, {"message", failure}};
    }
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
        const double seconds =
            std::chrono::duration<double>(util::Clock::now().time_since_epoch()).count();
        session.emit_all("test_results_updated",
                         {{"message", "码型 " + pattern + " 分析完成，测试结果已更新"},
                          {"pattern_name", pattern},
                          {"test_results", s_.cache->get_test_results()},
                          {"timestamp", seconds}});
    }
}

}  // namespace kesta::sequencer
