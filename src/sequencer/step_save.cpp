#include "sequencer/step_save.hpp"

#include <chrono>
#include <exception>

#include "config/code_patterns.hpp"
#include "config/item_tree.hpp"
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

void StepSave::fail(const std::string& key, const std::string& pattern, const std::string& suffix) {
    Json failure{{"reason", key}, {"pattern", pattern}};
    if (last_failure_) {
        failure["device"] = last_failure_->device;
        failure["address"] = last_failure_->address;
        failure["command"] = last_failure_->command;
        failure["detail"] = last_failure_->detail;
    }
    cancel_.check();
    s_.session->save_failure = std::move(failure);
    progress(0, key + suffix);
}

Json StepSave::commands_for(const char* key) {
    if (s_.executor == nullptr) return Json::array();
    return s_.executor->_get_commands_for_step(key);
}

asio::awaitable<bool> StepSave::send(Json commands, const std::string& pattern, bool is_awg) {
    cancel_.check();
    if (s_.executor == nullptr) {
        util::error("没有脚本执行器，无法发送码型", pattern, "的命令");
        co_return false;
    }
    instruments::ScriptRequest request;
    request.commands = std::move(commands);
    request.pattern_name = pattern;
    request.is_awg = is_awg;
    instruments::ScriptRunResult result =
        co_await s_.executor->_send_scpi_commands(std::move(request));
    cancel_.check();
    last_failure_ = std::move(result.failure);
    co_return result.success;
}

asio::awaitable<bool> StepSave::run(TestStep step) {
    if (s_.session->push_endpoint() == nullptr) {
        util::warning("推送通道未就绪，不保存码型", step.code_pattern);
        co_return false;
    }
    bool captured = false;
    std::string failure;
    try {
        captured = step.is_grouped ? co_await save_grouped(step) : co_await save_single(step);
    } catch (const util::TaskCancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        util::error("保存码型", step.code_pattern, "失败:", failure);
        last_failure_.reset();
        fail("processing_failed_", step.code_pattern, failure);
        s_.session->save_failure["detail"] = failure;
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
    // The oscilloscope must run again for its spectrum to show the disturber.
    if (!spectrum) {
        Json run = Json::array();
        run.push_back(":RUN");
        if (!co_await send(std::move(run), pattern)) {
            util::warning("码型", pattern, "的 :RUN 命令发送失败");
        }
    }
    if (config::is_qx_disturber_pattern(pattern, s_.instruments->awg_type)) {
        bool ready = true;
        if (s_.steps.adjust_interference_amplitude) {
            ready = co_await s_.steps.adjust_interference_amplitude(pattern, peak);
            cancel_.check();
        } else {
            util::info("未接入干扰信号幅度调整，跳过码型", pattern);
        }
        if (!ready) {
            last_failure_.reset();
            fail("adjust_interference_amplitude", pattern);
            co_return false;
        }
        co_return true;
    }
    if (!co_await send(std::move(peak), pattern)) {
        fail("error_send_scpi_grab_peak", pattern);
        co_return false;
    }
    bool ready = true;
    if (s_.steps.check_interference_amplitude) {
        ready =
            co_await s_.steps.check_interference_amplitude(pattern, s_.instruments->awg_voltage);
        cancel_.check();
    } else {
        util::info("未接入干扰信号幅度检查，跳过码型", pattern);
    }
    if (!ready) {
        last_failure_.reset();
        fail("adjust_interference_amplitude", pattern);
    }
    co_return ready;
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
        config::is_spectrum_analyzer_pattern(pattern, s_.session->linearity_test_method);
    if (!config::is_return_loss_pattern(pattern) && !spectrum) co_await adjust_vertical(pattern);
    if (pattern.find("_NONLINEAR") != std::string::npos &&
        !co_await prepare_disturber(pattern, spectrum)) {
        co_return false;
    }

    progress(10, "start_processing");
    Json capture = commands_for(spectrum ? "scpi_save_rsa" : "scpi_save");
    progress(45, "getting_waveform_data");
    if (!co_await send(std::move(capture), pattern)) {
        fail("error_send_scpi_save_", pattern, pattern);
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
        fail("error_no_pairs", step.code_pattern);
        co_return false;
    }
    const std::string& first = step.code_patterns.front();
    co_await adjust_vertical(first);
    progress(50, "getting_waveform_data");
    Json capture = commands_for("scpi_save_multi_pair");
    if (!capture.is_array() || capture.empty()) {
        fail("error_get_save_commands", first);
        co_return false;
    }
    if (!co_await send(std::move(capture), first)) {
        fail("error_send_save_commands", first);
        co_return false;
    }
    progress(70, "saving_waveform_paths");
    co_await record(step);
    progress(80, "performing_algorithm_analysis");
    for (const std::string& pattern : step.code_patterns)
        co_await analyse(pattern, false);
    co_return true;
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
    const Json& trials = session.pattern_repeat_results.contains(pattern)
                             ? session.pattern_repeat_results[pattern]
                             : Json::array();
    results::PatternRunOptions options;
    options.is_offline = false;
    options.language = session.language;
    options.is_repeat_test = trials.is_array() && !trials.empty();
    options.report_dict_path = s_.store->get_report_dict_path();
    options.abandoned = [&cancel = cancel_] { return cancel.cancelled(); };
    if (s_.overlap_choice != nullptr) options.overlap_choice = *s_.overlap_choice;
    Json result;
    std::string failure;
    try {
        results::AlgorithmRunner runner = s_.runner_factory(session.language);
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
    const bool succeeded = result.value("status", std::string()) == "success";
    if (!succeeded) {
        util::error("码型", pattern, "分析失败:", result.value("message", std::string()));
    }
    if (succeeded || append_failures) {
        Json& list = session.pattern_repeat_results[pattern];
        if (!list.is_array()) list = Json::array();
        list.push_back(result);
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
