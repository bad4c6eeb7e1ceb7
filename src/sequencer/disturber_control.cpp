/*
 * Measures how far the interference signal from the AWG lies from its wanted level, and corrects
 * or reports the deviation. check_once() evaluates one capture and, on a deviation, pushes a
 * prompt with a proposed voltage; adjust() repeats read, capture, check and write until a check
 * passes or the attempts run out. Both obtain a capture from grab_peaks(), hand it to
 * run_peak_check() and collect the result in a DisturberOutcome. They test stopped() after these
 * waits, since a stop can arrive while the coroutine is suspended. Scripts go out through
 * executor_, while instruments_ keeps the voltage last requested.
 */
#include "sequencer/disturber_control.hpp"

#include <cmath>
#include <exception>
#include <filesystem>

#include "analysis/peak_list.hpp"
#include "config/code_patterns.hpp"
#include "config/text_lookup.hpp"
#include "instruments/instrument_fault.hpp"
#include "sequencer/test_queue.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/offload.hpp"

namespace kesta::sequencer {

namespace asio = boost::asio;
using util::Json;

namespace {

// Reasons shown in the adjustment-failed notice when no more specific error text is at hand.
constexpr const char* READ_FAILED = "读取AWG QX的电压失败";
constexpr const char* STILL_WRONG = "经过多次尝试后，干扰信号幅度仍不符合要求";
constexpr const char* UNKNOWN_ERROR = "未知错误";

// Rounds volts to whole millivolts: 0.1236 V becomes 123.6, then 124, and returns as 0.124 V.
double round_mV(double volts) {
    return std::nearbyint(volts * 1000.0) / 1000.0;
}

// 0 stands for a name without a DT part and for one whose digits std::stoi rejects or cannot fit
// into an int, so callers never see an exception from the conversion.
int dt_number_of(const std::string& pattern) {
    const auto dt = config::extract_dt_from_pattern_name(pattern);
    if (!dt) return 0;
    try {
        return std::stoi(*dt);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

// `voltage_V` is always present and null when no voltage is known, whereas the other optional
// values are left out entirely when unset. `attempts` counts passes begun and `checks` only the
// captures that were evaluated, so the two differ after a failed read or capture.
Json DisturberOutcome::to_json() const {
    Json j = {{"passed", passed}, {"attempts", attempts}, {"checks", checks}};
    j["voltage_V"] = voltage_V ? Json(*voltage_V) : Json(nullptr);
    if (proposed_voltage_V) j["proposed_voltage_V"] = *proposed_voltage_V;
    if (last_check) j["check"] = last_check->to_json();
    if (notice) j["notice"] = *notice;
    if (!failure.empty()) j["failure"] = failure;
    return j;
}

// `texts` may be empty; text() then falls back to its keys. No executor is handed over here, which
// is why the methods that use executor_ test it for null first.
DisturberControl::DisturberControl(config::ConfigStore& store, TestSession& session,
                                   instruments::InstrumentSessions& instruments, TextLookup texts)
    : store_(store), session_(session), instruments_(instruments), texts_(std::move(texts)) {}

// Read from the session settings at each call. It chooses only the AWG voltage commands; whether a
// capture is a trace or a waveform is decided per pattern by _is_rsa_pattern().
bool DisturberControl::spectrum_analyzer() const {
    return session_.settings().linearity_test_method == SPECTRUM_ANALYZER_METHOD;
}

// Without a lookup function the last path element serves as the text, so {"dialog_title", "error"}
// yields "error". Parameters that are not an object are replaced by an empty one before the
// lookup.
std::string DisturberControl::text(const std::vector<std::string>& path, const Json& params) {
    if (!texts_) return path.empty() ? std::string() : path.back();
    return as_text(texts_(path, params.is_object() ? params : Json::object()));
}

// Records the level and logs it, but sends nothing to the instrument; write_awg_qx_voltage() does
// the sending. awg_voltage is therefore the requested level, not a confirmed one.
bool DisturberControl::set_awg_voltage(double voltage_V) {
    instruments_.awg_voltage = voltage_V;
    util::info("干扰信号幅度设置为", voltage_V, "V");
    return true;
}

// Absent when there is no executor, command or connection, or when the query fails. The name is
// taken by value because a coroutine keeps its parameters in its frame, so it stays valid across
// the waits.
asio::awaitable<std::optional<double>> DisturberControl::read_awg_qx_voltage(
    std::string pattern_name) {
    try {
        if (executor_ == nullptr) {
            util::error("没有脚本执行器，无法读取AWG电压");
            co_return std::nullopt;
        }
        // The command set depends on the test method, and only its first entry is used, as the
        // query.
        const Json commands = executor_->_get_commands_for_step(
            spectrum_analyzer() ? "scpi_awg_qx_read_voltage_rsa" : "scpi_awg_qx_read_voltage",
            instruments::single_pattern_step(pattern_name));
        if (!commands.is_array() || commands.empty() || !commands[0].is_string()) {
            util::error("没有读取AWG电压的命令");
            co_return std::nullopt;
        }
        const std::string query = commands[0].get<std::string>();
        // Held until the coroutine returns, so that connecting and querying form one unit for
        // everyone who takes the "AWG" hold. It must come before the test of instruments_.awg,
        // which may change during the wait.
        util::AsyncMutex::Guard held = co_await instruments_.hold("AWG");
        if (!instruments_.awg && !co_await instruments_._connect_awg()) {
            util::error("AWG未连接，无法读取电压");
            co_return std::nullopt;
        }
        // The local shared_ptr keeps this session alive during the query, even if instruments_.awg
        // is replaced meanwhile.
        std::shared_ptr<instruments::visa::Session> awg = instruments_.awg;
        const std::string description = "AWG QX电压";
        co_return co_await instruments_._safe_query_float(awg, query, description);
    } catch (const instruments::InstrumentUnreachable&) {
        // Passed on rather than turned into an absent value: adjust() retries after an absent
        // value but ends at once on this exception.
        throw;
    } catch (const std::exception& e) {
        util::error("读取AWG电压失败:", e.what());
    }
    co_return std::nullopt;
}

// Answers whether the write script ran successfully; it does not read the voltage back. In
// adjust() the next attempt does that with its own read.
asio::awaitable<bool> DisturberControl::write_awg_qx_voltage(double voltage_V,
                                                             std::string pattern_name) {
    try {
        if (executor_ == nullptr) {
            util::error("没有脚本执行器，无法设置AWG电压");
            co_return false;
        }
        instruments::ScriptRequest request;
        // Must be set before the commands, which are built by dereferencing request.step.
        request.step = instruments::single_pattern_step(pattern_name);
        request.commands = executor_->_get_commands_for_step(
            spectrum_analyzer() ? "scpi_awg_qx_write_voltage_rsa" : "scpi_awg_qx_write_voltage",
            *request.step);
        request.pattern_name = pattern_name;
        request.is_awg = true;
        // Recorded before the script runs and not taken back if the run fails.
        set_awg_voltage(voltage_V);
        const instruments::ScriptRunResult result =
            co_await executor_->_send_scpi_commands(std::move(request));
        if (!result.success) util::error("设置AWG电压", voltage_V, "V 失败");
        co_return result.success;
    } catch (const std::exception& e) {
        util::error("设置AWG电压失败:", e.what());
    }
    co_return false;
}

// Runs the peak script and picks the one capture to evaluate. Three results are possible: a file;
// no file with a failure text from the run; or no file and an empty failure, when the script
// succeeded but captured nothing suitable. The name is a reference, so the caller must keep it
// alive until the wait ends.
asio::awaitable<DisturberControl::PeakCapture> DisturberControl::grab_peaks(
    const std::string& pattern_name, Json commands) {
    PeakCapture capture;
    if (executor_ == nullptr) {
        capture.failure = "没有脚本执行器";
        co_return capture;
    }
    instruments::ScriptRequest request;
    request.commands = std::move(commands);
    request.pattern_name = pattern_name;
    request.step = instruments::single_pattern_step(pattern_name);
    const instruments::ScriptRunResult run =
        co_await executor_->_send_scpi_commands(std::move(request));
    if (!run.success) {
        capture.failure = run.failure;
        capture.unreachable = run.unreachable;
        co_return capture;
    }
    // The peaks come from what this run captured: the differential waveform,
    // or the analyzer's trace.
    const bool rsa = instruments_._is_rsa_pattern(pattern_name);
    // Searched from the end so that the latest match wins: of a_diff.bin followed by b_diff.bin,
    // the second is taken. For an analyzer pattern a trace is enough; otherwise the capture must
    // be a waveform and also carry the differential suffix.
    for (auto it = run.files.rbegin(); it != run.files.rend(); ++it) {
        const std::string name = it->path.filename().string();
        if (rsa ? it->kind == instruments::capture::CapturedKind::trace
                : it->kind == instruments::capture::CapturedKind::waveform &&
                      name.ends_with("_diff.bin")) {
            capture.file = it->path;
            break;
        }
    }
    if (!capture.file) util::error("码型", pattern_name, "的峰值脚本没有采集波形或迹线");
    co_return capture;
}

// Turns the capture into a peak file and evaluates that file on another thread, leaving the event
// loop free during the file work.
asio::awaitable<analysis::InterferenceCheck> DisturberControl::run_peak_check(
    std::string pattern_name, double voltage_V, std::filesystem::path capture) {
    const std::filesystem::path dir =
        std::filesystem::absolute(store_.base_dir() / config::PROJECT_WAVEFORM_DIR);
    const int dt = dt_number_of(pattern_name);
    const bool rsa = instruments_._is_rsa_pattern(pattern_name);
    const std::string data_rate = config::get_data_rate(store_);
    // The data rate relative to 10: "5" gives 0.5 and "10" gives 1.0. Text that cannot be parsed
    // counts as 10 and so leaves the scale at 1.0.
    const double scale = util::parse_decimal(data_rate).value_or(10.0) / 10.0;
    // Everything is captured by value and `this` is not, so the job touches neither the store nor
    // the instruments. Values needed from them have to be read before this point.
    auto job = [pattern_name, dt, dir, voltage_V, rsa, data_rate, scale, capture] {
        const std::filesystem::path peak_file = dir / (pattern_name + "_peak.txt");
        // The peak file must be written first, because the check below finds it through the folder
        // and pattern name. A failed write skips the check, which could otherwise read a file left
        // by an earlier run; its error text travels in the result.
        if (const auto failed = analysis::write_peak_file(capture, peak_file, dt, scale, rsa)) {
            analysis::InterferenceCheck check;
            check.error_message = *failed;
            return check;
        }
        return analysis::check_peak_file_for_pattern(pattern_name, dt, dir, voltage_V, rsa,
                                                     data_rate);
    };
    co_return co_await util::offload(std::move(job));
}

// Reduces check_once() to its verdict; the notice and the recorded proposal still take place.
asio::awaitable<bool> DisturberControl::check_interference_amplitude(std::string pattern_name,
                                                                     double current_voltage_V,
                                                                     Json grab_peak_commands) {
    const DisturberOutcome outcome =
        co_await check_once(pattern_name, current_voltage_V, std::move(grab_peak_commands));
    co_return outcome.passed;
}

// One capture and one check, without writing to the AWG. The voltage is the caller's figure and is
// not read from the instrument. An exception is logged and the outcome returned as far as it was
// filled.
asio::awaitable<DisturberOutcome> DisturberControl::check_once(std::string pattern_name,
                                                               double current_voltage_V,
                                                               Json grab_peak_commands) {
    DisturberOutcome outcome;
    outcome.attempts = 1;
    outcome.voltage_V = current_voltage_V;
    try {
        const PeakCapture capture =
            co_await grab_peaks(pattern_name, std::move(grab_peak_commands));
        // Tested before the missing file, so that a stopped run is not reported as a capture
        // failure.
        if (stopped()) co_return outcome;
        if (!capture.file) {
            outcome.failure = capture.failure;
            co_return outcome;
        }
        const analysis::InterferenceCheck check =
            co_await run_peak_check(pattern_name, current_voltage_V, *capture.file);
        outcome.checks = 1;
        outcome.last_check = check;
        if (stopped()) co_return outcome;
        if (check.check_passed) {
            util::info("码型", pattern_name, "的干扰信号幅度符合要求");
            outcome.passed = true;
            co_return outcome;
        }
        util::warning("码型", pattern_name,
                      "的干扰信号幅度检查未通过:", check.error_message.value_or("幅度偏差过大"));
        // A missing signal has its own notice, which replaces the adjustment prompt.
        if (notify_missing_signal(pattern_name, check, outcome)) co_return outcome;
        // Without an ideal level there is nothing to propose, so the outcome ends as not passed
        // and without a notice.
        if (!check.ideal_voltage_mV) co_return outcome;

        // The proposal comes from the volt field, while the prompt shows the separate millivolt
        // field. If only the latter is set, the default voltage is proposed.
        const double ideal_V =
            check.ideal_voltage_V ? round_mV(*check.ideal_voltage_V) : config::DEFAULT_AWG_VOLTAGE;
        const double difference = check.difference.value_or(0.0);
        // The prompt shows the deviation as an operator reads a level; the
        // payload keeps the number as computed.
        const Json params = {{"ideal_voltage_mV", *check.ideal_voltage_mV},
                             {"difference", util::format_fixed(difference, 2)}};
        Json payload = {
            {"title", text({"dialog_title", "error"})},
            {"message", text({"messages", "interference_amplitude_adjust_prompt"}, params)},
            {"ideal_voltage_mV", *check.ideal_voltage_mV},
            {"difference", difference},
            {"pattern_name", pattern_name}};
        // Only recorded, not sent; outcome.voltage_V keeps the level that was actually checked.
        set_awg_voltage(ideal_V);
        outcome.proposed_voltage_V = ideal_V;
        outcome.notice = "adjust_prompt";
        send_notice(pattern_name, std::move(payload));
    } catch (const std::exception& e) {
        util::error("检查干扰信号幅度失败:", e.what());
    }
    co_return outcome;
}

asio::awaitable<bool> DisturberControl::adjust_interference_amplitude(std::string pattern_name,
                                                                      Json grab_peak_commands) {
    const DisturberOutcome outcome = co_await adjust(pattern_name, grab_peak_commands);
    co_return outcome.passed;
}

// Each attempt reads the voltage afresh, captures, checks and, if needed, writes a correction that
// the next attempt verifies. The commands are copied for every capture, since a later attempt
// needs them again.
asio::awaitable<DisturberOutcome> DisturberControl::adjust(std::string pattern_name,
                                                           Json grab_peak_commands) {
    DisturberOutcome outcome;
    std::optional<std::string> last_error;
    try {
        for (int attempt = 1; attempt <= MAX_DISTURBER_ATTEMPTS; ++attempt) {
            outcome.attempts = attempt;
            util::info("调整干扰信号幅度: 码型", pattern_name, "第", attempt, "次");
            const std::optional<double> voltage = co_await read_awg_qx_voltage(pattern_name);
            if (stopped()) co_return outcome;
            // A failed read uses up an attempt. On the last one the notice names the read failure
            // instead of an error kept from an earlier attempt.
            if (!voltage) {
                util::warning("第", attempt, "次读取AWG电压失败");
                if (attempt == MAX_DISTURBER_ATTEMPTS) {
                    outcome.notice = "adjust_failed";
                    notify_interference_amplitude_adjust_failed(pattern_name, READ_FAILED);
                    co_return outcome;
                }
                continue;
            }
            outcome.voltage_V = *voltage;

            const PeakCapture capture = co_await grab_peaks(pattern_name, grab_peak_commands);
            if (stopped()) co_return outcome;
            if (!capture.file) {
                util::warning("第", attempt, "次发送抓取峰值命令失败");
                outcome.failure = capture.failure;
                // Another attempt would wait as long for it again.
                if (capture.unreachable) co_return outcome;
                if (!capture.failure.empty()) last_error = capture.failure;
                // The fixed key is reported when the script succeeded but left no suitable
                // capture, as there is no failure text then.
                session_._report_save_progress(
                    0, capture.failure.empty() ? "error_send_scpi_grab_peak" : capture.failure);
                // On the last attempt this ends the loop and leads to the failure notice below it.
                continue;
            }

            const analysis::InterferenceCheck check =
                co_await run_peak_check(pattern_name, *voltage, *capture.file);
            ++outcome.checks;
            outcome.last_check = check;
            // Assigned even when absent, so that an error from an earlier attempt does not end up
            // in the final notice.
            last_error = check.error_message;
            if (stopped()) co_return outcome;
            if (check.check_passed) {
                util::info("干扰信号幅度在第", attempt, "次检查时符合要求, 电压", *voltage, "V");
                outcome.passed = true;
                co_return outcome;
            }
            if (notify_missing_signal(pattern_name, check, outcome)) co_return outcome;
            // No correction is written after the last check, because no attempt remains to verify
            // it. With a limit of 3 there would be at most three checks but two writes.
            if (attempt == MAX_DISTURBER_ATTEMPTS) break;
            // Without a suggested voltage the next attempt measures again at the unchanged level.
            if (!check.ideal_voltage_V) {
                util::warning("第", attempt,
                              "次检查没有给出建议电压:", check.error_message.value_or(""));
                continue;
            }
            const double corrected = round_mV(*check.ideal_voltage_V);
            util::info("干扰信号幅度偏差", check.difference.value_or(0.0), "dB, 设置AWG电压",
                       corrected, "V");
            // A failed write does not end the loop: voltage_V keeps the value read, and the next
            // attempt reads the instrument again.
            if (co_await write_awg_qx_voltage(corrected, pattern_name)) {
                outcome.voltage_V = corrected;
            } else {
                util::warning("设置AWG电压", corrected, "V 失败");
            }
            if (stopped()) co_return outcome;
        }
        // Reached after the last attempt, whether its check failed or it had no capture to check.
        outcome.notice = "adjust_failed";
        notify_interference_amplitude_adjust_failed(pattern_name,
                                                    last_error ? *last_error : STILL_WRONG);
    } catch (const instruments::InstrumentUnreachable& e) {
        // An unreachable instrument is reported through the failure text of the outcome; unlike
        // the other errors it pushes no adjustment-failed notice.
        util::error("调整干扰信号幅度失败:", e.what());
        outcome.passed = false;
        if (executor_ != nullptr) {
            outcome.failure =
                executor_->unreachable_text(e.device_type(), e.address(), e.command(), e.closed());
        }
    } catch (const std::exception& e) {
        util::error("调整干扰信号幅度失败:", e.what());
        outcome.passed = false;
        outcome.notice = "adjust_failed";
        notify_interference_amplitude_adjust_failed(pattern_name, std::string(e.what()));
    }
    co_return outcome;
}

// True tells the caller to finish without proposing or writing a voltage. Interference is tested
// first, so if both flags are set only that notice goes out. outcome.notice is set even if the
// push fails.
bool DisturberControl::notify_missing_signal(const std::string& pattern_name,
                                             const analysis::InterferenceCheck& check,
                                             DisturberOutcome& outcome) {
    if (check.interference_not_found) {
        outcome.notice = "interference_not_found";
        notify_interference_signal_not_found(pattern_name);
        return true;
    }
    if (check.dt_signal_not_found) {
        outcome.notice = "dt_signal_not_found";
        notify_dt_signal_not_found(pattern_name);
        return true;
    }
    return false;
}

// Answers whether the payload was handed to the push endpoint. A missing endpoint or an exception
// is logged and gives false, so an undelivered notice does not break off the measurement.
bool DisturberControl::send_notice(const std::string& pattern_name, Json payload) {
    util::PushEndpoint* push = session_.push_endpoint();
    if (push == nullptr) {
        util::warning("推送通道未就绪，未发送码型", pattern_name, "的干扰信号提示");
        return false;
    }
    try {
        push->emit_all(INTERFERENCE_DIALOG_EVENT, payload);
        return true;
    } catch (const std::exception& e) {
        util::error("发送干扰信号提示失败:", e.what());
    }
    return false;
}

// The text names the searched frequency range. No ideal level follows from a signal that was not
// found, so the payload carries a fixed default instead.
bool DisturberControl::notify_interference_signal_not_found(const std::string& pattern_name) {
    try {
        const Json params = {{"freq_min", DISTURBER_SEARCH_MIN_MHZ},
                             {"freq_max", DISTURBER_SEARCH_MAX_MHZ}};
        Json payload = {
            {"title", text({"dialog_title", "error"})},
            {"message", text({"messages", "interference_signal_not_found_prompt"}, params)},
            {"ideal_voltage_mV", NOTICE_DEFAULT_VOLTAGE_MV},
            {"pattern_name", pattern_name},
            {"interference_not_found", true}};
        return send_notice(pattern_name, std::move(payload));
    } catch (const std::exception& e) {
        util::error("发送干扰信号未找到提示失败:", e.what());
    }
    return false;
}

// The two tones depend on the DT number and the configured data rate, so they are worked out for
// this pattern before the text is built.
bool DisturberControl::notify_dt_signal_not_found(const std::string& pattern_name) {
    try {
        const int dt = dt_number_of(pattern_name);
        const auto [tone_a, tone_b] =
            analysis::get_dual_tone_frequencies(dt, config::get_data_rate(store_));
        const Json params = {{"freq_min", tone_a}, {"freq_max", tone_b}, {"dt", dt}};
        Json payload = {{"title", text({"dialog_title", "error"})},
                        {"message", text({"messages", "dt_signal_not_found_prompt"}, params)},
                        {"ideal_voltage_mV", NOTICE_DEFAULT_VOLTAGE_MV},
                        {"pattern_name", pattern_name},
                        {"dt_signal_not_found", true}};
        return send_notice(pattern_name, std::move(payload));
    } catch (const std::exception& e) {
        util::error("发送双音信号未找到提示失败:", e.what());
    }
    return false;
}

// An absent or empty message becomes the unknown-error text, so the notice always gives some
// reason.
bool DisturberControl::notify_interference_amplitude_adjust_failed(
    const std::string& pattern_name, const std::optional<std::string>& error_message) {
    // Building the texts is covered too: adjust() calls this from inside an exception handler,
    // where a further exception would escape to its caller.
    try {
        const std::string error =
            error_message && !error_message->empty() ? *error_message : UNKNOWN_ERROR;
        const Json params = {{"error", error}};
        Json payload = {
            {"title", text({"dialog_title", "error"})},
            {"message", text({"messages", "adjust_interference_amplitude_failed_prompt"}, params)},
            {"pattern_name", pattern_name}};
        return send_notice(pattern_name, std::move(payload));
    } catch (const std::exception& e) {
        util::error("发送干扰信号调整失败提示失败:", e.what());
    }
    return false;
}

}  // namespace kesta::sequencer
