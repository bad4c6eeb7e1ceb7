#include "instruments/script_executor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "config/config_store.hpp"
#include "config/config_values.hpp"
#include "config/constants.hpp"
#include "config/text_lookup.hpp"
#include "instruments/capture/capture_steps.hpp"
#include "instruments/differential.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/offline_paths.hpp"
#include "instruments/script_lookup.hpp"
#include "instruments/script_placeholders.hpp"
#include "instruments/visa/visa_error.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/offload.hpp"
#include "util/sleep.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::instruments {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int VNA_DONE_QUERIES = 11;
constexpr int RSA_DONE_CHECKS = 31;
constexpr double DEFAULT_COMMAND_PAUSE_S = 0.1;

std::string cut(std::string text) {
    return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

// A whole decimal number with an optional sign, surrounding blanks allowed.
std::optional<long long> whole_number(std::string_view text) {
    text = util::trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A pseudo command's file name with the run's pattern in it.
std::string with_pattern(std::string name, const std::string& pattern) {
    util::replace_all(name, "{code_pattern}", pattern);
    return name;
}

// Whether a wait for an analyzer's averaging is over: all `required` sweeps
// are done, or this was the last check (logged; the script goes on).
bool averaging_ended(const std::string& analyzer, long long done, long long required,
                     bool last_check) {
    if (done >= required) {
        util::info(analyzer + "平均完成:", done, "/", required);
        return true;
    }
    if (last_check) {
        util::warning("等待" + analyzer + "平均超时:", done, "/", required, "，继续执行");
        return true;
    }
    return false;
}

}  // namespace

// One run of a script: its target and what it has captured.
struct InstrumentScriptExecutor::Run {
    std::optional<std::string> pattern;
    std::optional<ScriptStep> step;  // the current step when the run began
    std::shared_ptr<visa::Session> session;
    std::string device_type;
    fs::path waveform_dir;  // absolute
    capture::CaptureRun captured;
    std::unique_ptr<capture::CaptureSteps> steps;
    std::chrono::milliseconds pause{100};
    std::string data_rate;
    std::optional<ChannelSetNames> channel_sets;
    std::optional<util::Json> placeholder_values;  // the caller's, filled first
    std::uint64_t cancellations = 0;               // the sessions' count when the run began
    std::optional<ScriptFailure> failure;
};

namespace {

// A stop during a wait ends the run; waits are cut into slices this long.
constexpr std::chrono::milliseconds STOP_CHECK_SLICE{50};

struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("脚本已被停止") {}
};

}  // namespace

std::string InstrumentScriptExecutor::configured_address(const std::string& device) const {
    if (device == "Oscilloscope") return sessions_.scope_ip;
    if (device == "VNA") return sessions_.vna_ip;
    if (device == "RSA") return sessions_.rsa_ip;
    if (device == "AWG") return sessions_.awg_ip;
    return "";
}

ScriptFailure InstrumentScriptExecutor::failure_at(const Run& run, const util::Json& commands,
                                                   std::size_t index, std::string detail) const {
    ScriptFailure failure;
    failure.device = run.device_type;
    failure.address =
        run.session ? run.session->resource_name() : configured_address(run.device_type);
    if (index < commands.size() && commands[index].is_string()) {
        failure.command = std::string(util::trim(commands[index].get_ref<const std::string&>()));
    }
    failure.detail = std::move(detail);
    return failure;
}

bool InstrumentScriptExecutor::stopped(const Run& run) const {
    return context_->stop_requested() || sessions_.cancellations() != run.cancellations;
}

asio::awaitable<void> InstrumentScriptExecutor::wait(Run& run,
                                                     std::chrono::steady_clock::duration duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
        if (stopped(run)) throw Stopped();
        const auto left = end - std::chrono::steady_clock::now();
        co_await util::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, STOP_CHECK_SLICE));
    } while (std::chrono::steady_clock::now() < end);
    if (stopped(run)) throw Stopped();
}

InstrumentScriptExecutor::InstrumentScriptExecutor(config::ConfigStore& store,
                                                   InstrumentSessions& sessions,
                                                   std::unique_ptr<ScriptContext> context)
    : store_(store),
      sessions_(sessions),
      context_(std::move(context)),
      offline_paths_(std::make_unique<OfflinePaths>(store_, sessions_, *context_)) {}

InstrumentScriptExecutor::~InstrumentScriptExecutor() = default;

const std::vector<InstrumentScriptExecutor::PseudoCommand>&
InstrumentScriptExecutor::pseudo_commands() {
    // Tried in this order; the first prefix that matches decides.
    static const std::vector<PseudoCommand> table = {
        {"DELAY:", false, &InstrumentScriptExecutor::delay},
        {"READWAVE:", true, &InstrumentScriptExecutor::read_wave},
        {"READWAVEDATA:", false, &InstrumentScriptExecutor::read_wave_data},
        {"SAVEDIFF:", true, &InstrumentScriptExecutor::save_diff},
        {"READPICTURE:", true, &InstrumentScriptExecutor::read_picture},
        {"READVALUE:", true, &InstrumentScriptExecutor::read_value},
        {"READSDATA:", true, &InstrumentScriptExecutor::read_s_data},
        {"READXVALUES:", true, &InstrumentScriptExecutor::read_x_values},
        {"WAIT_VNA_DONE", false, &InstrumentScriptExecutor::wait_vna_done},
        {"WAIT_RSA_DONE", false, &InstrumentScriptExecutor::wait_rsa_done},
        {"READ_RSA_DATA:", true, &InstrumentScriptExecutor::read_rsa_data},
    };
    return table;
}

util::Json InstrumentScriptExecutor::_get_commands_for_step(std::string_view command_key) {
    LookupSettings settings;
    settings.data_rate = config::get_data_rate(store_);
    settings.slave_probe_differential = config::slave_probe_differential_of(store_.load_config());
    ScriptContext& context = *context_;
    return instruments::_get_commands_for_step(
        context.texts(), context.current_step(), command_key,
        [&context](std::string_view key) { return context.default_script(key); }, settings);
}

std::chrono::milliseconds scpi_command_pause(config::ConfigStore& store) {
    const util::Json value =
        store.get_resources_config_value("scpi_command_pause_s", DEFAULT_COMMAND_PAUSE_S);
    double seconds = DEFAULT_COMMAND_PAUSE_S;
    if (value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0) {
        seconds = value.get<double>();
    } else {
        util::warning("scpi_command_pause_s 无效，使用", DEFAULT_COMMAND_PAUSE_S, "秒");
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

bool waveform_codes_signed(config::ConfigStore& store) {
    const util::Json value = store.get_resources_config_value("waveform_codes_signed", false);
    return value.is_boolean() && value.get<bool>();
}

std::chrono::milliseconds InstrumentScriptExecutor::command_pause() {
    if (timings_.command_pause) return *timings_.command_pause;
    return scpi_command_pause(store_);
}

std::string InstrumentScriptExecutor::new_timestamp() {
    std::string timestamp = util::local_time_text("%Y%m%d_%H%M%S");
    context_->set_pattern_timestamp(timestamp);
    return timestamp;
}

asio::awaitable<ScriptRunResult> InstrumentScriptExecutor::_send_scpi_commands(
    ScriptRequest request) {
    try {
        co_return co_await run_request(std::move(request));
    } catch (const std::exception& e) {
        util::error("SCPI脚本执行异常:", cut(e.what()));
    }
    co_return ScriptRunResult{};
}

asio::awaitable<ScriptRunResult> InstrumentScriptExecutor::run_request(ScriptRequest request) {
    ScriptRunResult failed;
    if (!request.commands.is_array() || request.commands.empty()) {
        co_return ScriptRunResult{true, std::nullopt, std::nullopt};
    }
    Run run;
    run.cancellations = sessions_.cancellations();
    run.pattern = request.pattern_name;
    run.placeholder_values = std::move(request.placeholder_values);
    run.device_type = sessions_._get_device_type(run.pattern, request.is_awg);

    // Every instrument the connect opens is held while it connects (the
    // oscilloscope's start-up script then runs inside this hold); only the
    // target stays held for the rest of the run.
    std::vector<std::string> devices;
    if (!request.target_held) {
        devices = sessions_._devices_for_pattern(run.pattern);
        devices.push_back(run.device_type);
    }
    std::vector<InstrumentSessions::Held> held = co_await sessions_.hold_all(devices);

    const PatternConnectResult connected =
        co_await sessions_._connect_device_for_pattern(run.pattern, true);
    if (!connected.success) {
        const std::string device = connected.failed_device.value_or(run.device_type);
        util::error("无法连接仪器", device, "，脚本未执行");
        failed.failure = ScriptFailure{device, configured_address(device), "", ""};
        co_return failed;
    }
    for (InstrumentSessions::Held& h : held) {
        if (h.device_type != run.device_type) h.guard.release();
    }
    run.session = sessions_._get_device_for_pattern(run.pattern, request.is_awg);
    if (!run.session) {
        util::error("目标仪器", run.device_type, "没有会话，脚本未执行");
        failed.failure =
            ScriptFailure{run.device_type, configured_address(run.device_type), "", ""};
        co_return failed;
    }
    util::info("执行SCPI脚本, 目标设备:", run.device_type, "码型:", run.pattern.value_or("无"),
               "命令数:", request.commands.size());

    run.step = context_->current_step();
    run.pause = command_pause();
    run.data_rate = config::get_data_rate(store_);
    const util::Json& config = store_.load_config();
    if (config.is_object()) {
        run.channel_sets = ChannelSetNames{config::text_value(config, "pair1_d_plus", "CH1"),
                                           config::text_value(config, "pair1_d_minus", "CH2"),
                                           config::text_value(config, "pair2_d_plus", "CH3"),
                                           config::text_value(config, "pair2_d_minus", "CH4")};
    }
    capture::CaptureSettings settings;
    run.waveform_dir = fs::absolute(store_.base_dir() / config::PROJECT_WAVEFORM_DIR);
    settings.waveform_dir = run.waveform_dir;
    settings.image_dir = fs::absolute(store_.base_dir() / config::PROJECT_REPORT_DATA_DIR);
    settings.rsa_parameter_file = fs::absolute(store_.path_of(config::RSA_PARAMETERS_FILE));
    settings.save_csv_files = context_->save_csv_files();
    settings.save_differential_csv = context_->save_differential_csv();
    settings.codes_signed = waveform_codes_signed(store_);
    settings.retry_wait = timings_.block_retry_wait;
    settings.after_write_wait = timings_.after_write_wait;
    capture::CaptureHooks hooks;
    ScriptContext* context = context_.get();
    hooks.progress = [context](int percentage, std::string message) {
        context->report_progress(percentage, std::move(message));
    };
    hooks.run_test_text = [context](std::string_view key) { return context->run_test_text(key); };
    InstrumentSessions* sessions = &sessions_;
    std::shared_ptr<visa::Session> session = run.session;
    hooks.query_number_with_retries = [sessions, session](std::string query,
                                                          std::string description) {
        return sessions->_safe_query_float(session, std::move(query), std::move(description));
    };
    run.steps = std::make_unique<capture::CaptureSteps>(run.session, std::move(settings),
                                                        std::move(hooks), run.captured);

    if (!co_await run_commands(run, request.commands)) {
        failed.failure = std::move(run.failure);
        co_return failed;
    }

    if (run.captured.dp && run.captured.dn) {
        if (request.return_voltage_values) {
            if (run.pattern && sessions_._is_differential_probe_pattern(*run.pattern)) {
                util::info(*run.pattern, "使用差分探头采集，不生成差分波形");
            }
        } else if (run.pattern) {
            co_await finish(run);
        }
    }
    co_await run.steps->write_touchstone();
    ScriptRunResult result{true, std::nullopt, std::nullopt};
    if (request.return_voltage_values) {
        result.dp_voltages = std::move(run.captured.dp);
        result.dn_voltages = std::move(run.captured.dn);
    }
    co_return result;
}

asio::awaitable<bool> InstrumentScriptExecutor::run_commands(Run& run, const util::Json& commands) {
    std::size_t index = 0;
    try {
        for (; index < commands.size(); ++index) {
            if (stopped(run)) {
                util::warning("脚本在第", index + 1, "条命令前被停止");
                co_return false;
            }
            const util::Json& element = commands[index];
            if (!element.is_string()) {
                util::error("脚本第", index + 1, "条命令不是文本:", cut(element.dump()),
                            "，脚本终止");
                co_return false;
            }
            std::string stored = element.get<std::string>();
            const std::string trimmed(util::trim(stored));
            const std::string upper = util::ascii_upper(trimmed);
            const PseudoCommand* pseudo = nullptr;
            for (const auto& candidate : pseudo_commands()) {
                if (upper.starts_with(candidate.prefix)) {
                    pseudo = &candidate;
                    break;
                }
            }
            if (!pseudo) {
                co_await send_plain(run, std::move(stored));
                continue;
            }
            if (pseudo->needs_pattern && !run.pattern) {
                util::warning("伪命令", trimmed, "需要码型，当前没有码型，跳过");
                continue;
            }
            const auto colon = trimmed.find(':');
            std::string argument = colon == std::string::npos
                                       ? std::string()
                                       : std::string(util::trim(trimmed.substr(colon + 1)));
            co_await (this->*pseudo->handler)(run, std::move(argument));
        }
        co_return true;
    } catch (const visa::VisaError& e) {
        util::error("脚本第", index + 1, "条命令仪器通信失败(可能超时):", cut(e.what()));
        run.failure = failure_at(run, commands, index, e.what());
    } catch (const std::exception& e) {
        util::error("脚本第", index + 1, "条命令执行失败:", cut(e.what()));
        run.failure = failure_at(run, commands, index, e.what());
    }
    co_return false;
}

asio::awaitable<void> InstrumentScriptExecutor::send_plain(Run& run, std::string stored) {
    PlainCommandValues values;
    values.placeholder_values = run.placeholder_values;
    values.data_rate = run.data_rate;
    values.channels = context_->channel_numbers();
    values.awg_voltage = sessions_.awg_voltage;
    values.code_pattern = run.pattern;
    const std::optional<ScriptStep>& step = run.step;
    const std::optional<std::string>& pattern = run.pattern;
    const std::optional<ChannelSetNames>& sets = run.channel_sets;
    std::string command = fill_plain_command(stored, values, [&](std::string text) {
        return _replace_multi_pair_placeholders(std::move(text), step, pattern, true, sets);
    });
    if (command != stored) {
        util::info("发送命令:", command, "(原始:", stored, ")");
    } else {
        util::info("发送命令:", command);
    }
    auto job = [session = run.session, command] { session->write(command); };
    co_await util::offload(std::move(job));
    co_await wait(run, run.pause);
}

std::string InstrumentScriptExecutor::code_patterns_filled(const Run& run, std::string name) const {
    return _replace_multi_pair_placeholders(std::move(name), run.step, run.pattern, false,
                                            run.channel_sets);
}

asio::awaitable<void> InstrumentScriptExecutor::delay(Run& run, std::string argument) {
    const auto seconds = util::parse_decimal(argument);
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
        util::warning("DELAY 参数无效:", argument, "，跳过");
        co_return;
    }
    util::info("等待", *seconds, "秒");
    co_await wait(run, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(*seconds)));
}

asio::awaitable<void> InstrumentScriptExecutor::read_wave(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    if (run.step && run.step->is_grouped) {
        const auto& cps = run.step->code_patterns;
        util::replace_all(name, "{pair1_code_pattern}", cps.size() > 0 ? cps[0] : *run.pattern);
        util::replace_all(name, "{pair2_code_pattern}", cps.size() > 1 ? cps[1] : *run.pattern);
    }
    co_await run.steps->read_wave(std::move(name));
}

asio::awaitable<void> InstrumentScriptExecutor::read_wave_data(Run& run, std::string argument) {
    co_await run.steps->read_wave_data(std::move(argument));
}

asio::awaitable<void> InstrumentScriptExecutor::save_diff(Run& run, std::string argument) {
    // Not in the documented name rule, but a literal "{code_pattern}" file is never meant.
    std::string name = with_pattern(code_patterns_filled(run, std::move(argument)), *run.pattern);
    co_await run.steps->save_diff(std::move(name));
}

asio::awaitable<void> InstrumentScriptExecutor::read_picture(Run& run, std::string argument) {
    const bool second_of_group = argument.find("{pair2_code_pattern}") != std::string::npos;
    std::string name = with_pattern(std::move(argument), *run.pattern);
    name = code_patterns_filled(run, std::move(name));
    // The second picture of a group keeps the first one's timestamp.
    const std::optional<std::string> kept =
        second_of_group ? context_->pattern_timestamp() : std::nullopt;
    const std::string timestamp = kept ? *kept : new_timestamp();
    util::replace_all(name, "{timestamp}", timestamp);
    co_await run.steps->read_picture(std::move(name));
}

asio::awaitable<void> InstrumentScriptExecutor::read_value(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    name = code_patterns_filled(run, std::move(name));
    co_await run.steps->read_value(std::move(name));
}

asio::awaitable<void> InstrumentScriptExecutor::read_s_data(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    if (!co_await run.steps->read_s_data(std::move(name))) co_return;
    const std::string timestamp = new_timestamp();
    run.captured.touchstone_path = run.waveform_dir / (*run.pattern + "_" + timestamp + ".s2p");
}

asio::awaitable<void> InstrumentScriptExecutor::read_x_values(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    if (!co_await run.steps->read_x_values(std::move(name))) co_return;
    run.captured.touchstone_path = run.waveform_dir / (*run.pattern + ".s2p");
}

asio::awaitable<void> InstrumentScriptExecutor::read_rsa_data(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    co_await run.steps->read_rsa_data(std::move(name));
}

asio::awaitable<long long> InstrumentScriptExecutor::query_whole_number(Run& run,
                                                                        std::string query) {
    auto job = [session = run.session, query] { return session->query(query); };
    const std::string reply = co_await util::offload(std::move(job));
    const auto value = whole_number(reply);
    if (!value) {
        throw std::runtime_error(
            query + " 的应答不是整数: " + std::string(util::trim(reply)).substr(0, 80));
    }
    co_return *value;
}

asio::awaitable<void> InstrumentScriptExecutor::wait_vna_done(Run& run, std::string) {
    const long long required = co_await query_whole_number(run, ":SENSe1:AVERage:COUNt?");
    co_await wait(run, timings_.vna_first_wait);
    for (int attempt = 1;; ++attempt) {
        const long long done = co_await query_whole_number(run, ":SENSe1:AVERage:CURR:COUNt?");
        if (averaging_ended("网络分析仪", done, required, attempt >= VNA_DONE_QUERIES)) co_return;
        co_await wait(run, timings_.vna_poll);
    }
}

asio::awaitable<void> InstrumentScriptExecutor::wait_rsa_done(Run& run, std::string) {
    for (int attempt = 1;; ++attempt) {
        const long long done = co_await query_whole_number(run, ":AVER:COUN:CURR?");
        const long long required = co_await query_whole_number(run, ":AVER:COUN?");
        if (averaging_ended("频谱仪", done, required, attempt >= RSA_DONE_CHECKS)) co_return;
        co_await wait(run, timings_.rsa_poll);
    }
}

asio::awaitable<void> InstrumentScriptExecutor::finish(Run& run) {
    const std::string pattern = *run.pattern;
    const bool probe = sessions_._is_differential_probe_pattern(pattern);
    const fs::path waveform_dir = run.waveform_dir;
    const bool diff_csv = context_->save_differential_csv();
    auto job = [pattern, dp = std::move(*run.captured.dp), dn = std::move(*run.captured.dn),
                waveform_dir, diff_csv, probe] {
        return _generate_differential_csv_from_cache(pattern, dp, dn, waveform_dir, diff_csv,
                                                     probe);
    };
    run.captured.dp.reset();
    run.captured.dn.reset();
    if (co_await util::offload(std::move(job))) {
        if (!probe) {
            offline_paths_->record(
                pattern, std::string(config::PROJECT_WAVEFORM_DIR) + "/" + pattern + "_diff.bin");
        }
        co_return;
    }
    auto fallback = [pattern, waveform_dir, diff_csv, probe] {
        return _generate_differential_csv_file(pattern, waveform_dir, diff_csv, probe);
    };
    if (const auto written = co_await util::offload(std::move(fallback))) {
        offline_paths_->record(pattern, written->string());
    }
}

}  // namespace kesta::instruments
