#include "instruments/vertical_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "config/config_store.hpp"
#include "instruments/capture/block_parser.hpp"
#include "instruments/capture/waveform_decode.hpp"
#include "instruments/instrument_fault.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/oscilloscope.hpp"
#include "instruments/script_executor.hpp"
#include "instruments/visa/visa_error.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/offload.hpp"
#include "util/sleep.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view DIFF_READ_PREFIX = "READWAVEDATA:diff";
constexpr std::string_view DELAY_PREFIX = "DELAY:";
constexpr std::string_view DIGITIZE_PREFIX = "DIGITIZE:";

std::string cut(const std::string& text, std::size_t length) {
    return text.size() > length ? text.substr(0, length) + "..." : text;
}

// Checked before minmax_element, because comparisons with NaN are false and would make its result
// meaningless.
bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool within_tolerance(double actual, double expected) {
    // Inclusive: an instrument that reads back exactly 0.001 off still passes,
    // whatever the binary rounding of the two decimals.
    return std::fabs(actual - expected) <= VERTICAL_VERIFY_TOLERANCE + 1e-12;
}

}  // namespace

// Peak-to-peak voltage. Unusable samples count as 0, so in the D+/D- comparison such a channel
// loses against one with a real signal.
double _calculate_voltage_amplitude(std::span<const double> voltage_values) {
    if (voltage_values.empty() || !all_finite(voltage_values)) return 0.0;
    const auto [lo, hi] = std::minmax_element(voltage_values.begin(), voltage_values.end());
    return *hi - *lo;
}

VerticalSettings _calculate_optimal_vertical_settings(std::span<const double> voltage_values) {
    if (voltage_values.empty()) return {};
    if (!all_finite(voltage_values)) {
        util::warning("自动垂直刻度: 采样值含非有限数，使用默认设置");
        return {};
    }
    const auto [lo, hi] = std::minmax_element(voltage_values.begin(), voltage_values.end());
    VerticalSettings settings;
    settings.scale =
        std::clamp((*hi - *lo) / SCALING_DIVISIONS, MIN_VERTICAL_SCALE, MAX_VERTICAL_SCALE);
    // The oscilloscope's offset is the voltage at the screen's centre.
    const double centre = (*hi + *lo) / 2.0;
    settings.offset = std::clamp(centre, -MAX_VERTICAL_OFFSET, MAX_VERTICAL_OFFSET);
    return settings;
}

util::Json ScalingOutcome::to_json() const {
    util::Json settings = util::Json::array();
    for (const ChannelSetting& s : written) {
        settings.push_back({{"channel", s.channel}, {"scale", s.scale}, {"offset", s.offset}});
    }
    return {{"success", success}, {"written", std::move(settings)}};
}

// The store, the sessions and the executor are kept by reference and must outlive this object.
VerticalScaling::VerticalScaling(config::ConfigStore& store, InstrumentSessions& sessions,
                                 ScriptExecutor& executor, Texts texts)
    : store_(store), sessions_(sessions), executor_(executor), texts_(std::move(texts)) {}

// False means the work was stopped, and callers must then send nothing more. The plain timer used
// without `sleep_` has no such signal and answers true.
asio::awaitable<bool> VerticalScaling::wait(std::chrono::milliseconds duration) {
    if (sleep_) co_return co_await sleep_(duration);
    co_await util::sleep_for(duration);
    co_return true;
}

// The session and the texts are taken by value so that they live in the coroutine while it is
// suspended.
asio::awaitable<std::optional<double>> VerticalScaling::query(
    std::shared_ptr<visa::Session> session, std::string command, std::string description) {
    co_return co_await sessions_._safe_query_float(session, command, description);
}

namespace {

// An instrument fault that ends the save, as the executor and the number
// queries report it; any other is thrown as it is.
[[noreturn]] void rethrow_unreachable(const InstrumentSessions& sessions,
                                      const visa::Session& session, const std::string& command) {
    try {
        throw;
    } catch (const visa::VisaError& e) {
        const bool closed = e.code() == visa::VisaErrorCode::closed;
        if (closed || e.code() == visa::VisaErrorCode::timeout)
            throw InstrumentUnreachable(sessions.device_type_of(&session), session.resource_name(),
                                        command, closed);
        throw;
    }
}

}  // namespace

void VerticalScaling::note_unreachable(const InstrumentUnreachable& e,
                                       ScalingOutcome& outcome) const {
    util::error("自动垂直刻度: 示波器不可用:", e.what());
    outcome.success = false;
    outcome.unreachable =
        executor_.unreachable_text(e.device_type(), e.address(), e.command(), e.closed());
}

asio::awaitable<void> VerticalScaling::write(std::shared_ptr<visa::Session> session,
                                             std::string command) {
    util::info("自动垂直刻度: 发送", command);
    auto job = [session, command] { session->write(command); };
    try {
        co_await util::offload(std::move(job));
    } catch (const visa::VisaError&) {
        rethrow_unreachable(sessions_, *session, command);
    }
}

// Returns a copy, so a script stays whole across the awaits of a run even if the texts change
// meanwhile. A missing key and a value that is not an array both give an empty list, which the
// callers report.
util::Json VerticalScaling::command_list(const char* key) {
    if (!texts_) return util::Json::array();
    const util::Json& texts = texts_();
    const auto it = texts.is_object() ? texts.find(key) : texts.end();
    if (it == texts.end() || !it->is_array()) return util::Json::array();
    return *it;
}

std::chrono::milliseconds VerticalScaling::command_pause() {
    // A pause set in the timings overrides the configuration, which is then not read.
    if (timings_.command_pause) return *timings_.command_pause;
    return scpi_command_pause(store_);
}

asio::awaitable<ScalingOutcome> VerticalScaling::_auto_adjust_vertical_settings(
    std::string pattern_name, ScalingChannels channels) {
    ScalingOutcome outcome;
    try {
        const std::optional<std::string> pattern = pattern_name;
        // Every instrument the pattern's scripts use is held for the whole
        // pass (in the one order that cannot deadlock), so no other user's
        // command lands between the capture, the writes and the read-back.
        const std::vector<std::string> needed = sessions_._devices_for_pattern(pattern);
        const std::vector<InstrumentSessions::Held> held = co_await sessions_.hold_all(needed);
        std::shared_ptr<visa::Session> device = sessions_._get_device_for_pattern(pattern);
        if (!device) {
            const PatternConnectResult connected =
                co_await sessions_._connect_device_for_pattern(pattern, true);
            if (!connected.success) {
                util::error("自动垂直刻度: 无法连接码型", pattern_name, "的仪器",
                            connected.failed_device.value_or(""));
                co_return outcome;
            }
            device = sessions_._get_device_for_pattern(pattern);
        }
        if (!device) {
            util::error("自动垂直刻度: 码型", pattern_name, "没有可用的仪器");
            co_return outcome;
        }

        switch (channels.kind) {
            case ScalingChannels::Case::Differential: {
                if (channels.diff.empty()) {
                    util::error("自动垂直刻度: 差分通道没有通道号");
                    co_return outcome;
                }
                util::info("自动垂直刻度: 码型", pattern_name, "调整差分通道", channels.diff);
                co_return co_await _auto_adjust_diff_channel_vertical_settings(
                    device, channels.diff, pattern_name);
            }
            case ScalingChannels::Case::Grouped: {
                if (channels.pairs.size() < 2) break;
                util::info("自动垂直刻度: 码型", pattern_name, "调整两组通道", channels.pairs[0].dp,
                           channels.pairs[0].dn, channels.pairs[1].dp, channels.pairs[1].dn);
                ScalingOutcome first = co_await _auto_adjust_dp_dn_vertical_settings(
                    device, channels.pairs[0].dp, channels.pairs[0].dn, pattern_name);
                if (!first.unreachable.empty()) co_return first;
                // The second pair is scaled even when the first failed.
                ScalingOutcome second = co_await _auto_adjust_dp_dn_vertical_settings(
                    device, channels.pairs[1].dp, channels.pairs[1].dn, pattern_name);
                outcome.success = first.success && second.success;
                outcome.written = std::move(first.written);
                outcome.written.insert(outcome.written.end(), second.written.begin(),
                                       second.written.end());
                co_return outcome;
            }
            case ScalingChannels::Case::Standard:
                break;
        }
        if (channels.pairs.empty()) {
            util::error("自动垂直刻度: 码型", pattern_name, "没有D+/D-通道");
            co_return outcome;
        }
        util::info("自动垂直刻度: 码型", pattern_name, "调整通道", channels.pairs[0].dp,
                   channels.pairs[0].dn);
        co_return co_await _auto_adjust_dp_dn_vertical_settings(device, channels.pairs[0].dp,
                                                                channels.pairs[0].dn, pattern_name);
    } catch (const std::exception& e) {
        util::error("自动垂直刻度调整失败:", cut(e.what(), 200));
    }
    co_return outcome;
}

asio::awaitable<bool> VerticalScaling::apply_and_verify(std::shared_ptr<visa::Session> session,
                                                        const std::vector<std::string>& channels,
                                                        VerticalSettings settings,
                                                        ScalingOutcome& outcome) {
    const std::string scale_text = util::full_precision(settings.scale);
    const std::string offset_text = util::full_precision(settings.offset);
    std::vector<std::string> commands;
    for (const std::string& channel : channels) {
        commands.push_back(Oscilloscope::scale_command(channel, scale_text));
        commands.push_back(Oscilloscope::offset_command(channel, offset_text));
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& command = commands[i];
        co_await write(session, command);
        if (i % 2 == 0)
            outcome.written.push_back({channels[i / 2], settings.scale, settings.offset});
        if (i + 1 < commands.size() && !co_await wait(timings_.write_pause)) co_return false;
    }
    auto read_errors = [session] { return Oscilloscope(session).read_errors(); };
    std::vector<InstrumentError> errors;
    try {
        errors = co_await util::offload(std::move(read_errors));
    } catch (const visa::VisaError&) {
        rethrow_unreachable(sessions_, *session, ":SYSTem:ERRor?");
    }
    if (!errors.empty()) {
        util::warning("自动垂直刻度: 示波器拒绝了设置:", joined_errors(errors));
        co_return false;
    }
    if (!co_await wait(timings_.settle)) co_return false;

    bool verified = true;
    for (const std::string& channel : channels) {
        for (const bool is_scale : {true, false}) {
            const std::string command =
                is_scale ? Oscilloscope::scale_query(channel) : Oscilloscope::offset_query(channel);
            const std::string description =
                "通道" + channel + (is_scale ? "垂直刻度" : "偏置") + "回读";
            const std::optional<double> actual = co_await query(session, command, description);
            if (!actual) {
                util::error("自动垂直刻度:", description, "失败");
                co_return false;
            }
            const double expected = is_scale ? settings.scale : settings.offset;
            if (!within_tolerance(*actual, expected)) {
                util::warning("自动垂直刻度: 通道", channel, is_scale ? "刻度" : "偏置", "期望",
                              expected, "实际", *actual);
                verified = false;
            }
        }
    }
    co_return verified;
}

asio::awaitable<ScalingOutcome> VerticalScaling::_auto_adjust_dp_dn_vertical_settings(
    std::shared_ptr<visa::Session> current_device, std::string dp_channel, std::string dn_channel,
    std::string pattern_name) {
    ScalingOutcome outcome;
    try {
        std::vector<std::optional<double>> before;
        for (const std::string* channel : {&dp_channel, &dn_channel}) {
            for (const bool is_scale : {true, false}) {
                const std::string command = is_scale ? Oscilloscope::scale_query(*channel)
                                                     : Oscilloscope::offset_query(*channel);
                const std::string description = "通道" + *channel + " " + command;
                before.push_back(co_await query(current_device, command, description));
            }
        }
        if (std::any_of(before.begin(), before.end(), [](const auto& v) { return !v; })) {
            util::error("自动垂直刻度: 无法读取通道", dp_channel, dn_channel, "的当前设置");
            co_return outcome;
        }
        util::info("自动垂直刻度: 调整前 D+ 刻度", *before[0], "偏置", *before[1], "D- 刻度",
                   *before[2], "偏置", *before[3]);

        util::Json commands = command_list("default_scpi_auto_scale");
        if (commands.empty()) {
            util::error("自动垂直刻度: 没有 default_scpi_auto_scale 命令");
            co_return outcome;
        }
        ScriptRequest request;
        request.commands = std::move(commands);
        request.pattern_name = pattern_name;
        request.return_voltage_values = true;
        request.placeholder_values = util::Json{{"chDp", dp_channel}, {"chDn", dn_channel}};
        request.target_held = true;
        ScriptRunResult read = co_await executor_._send_scpi_commands(std::move(request));
        if (read.unreachable) {
            outcome.unreachable = read.failure;
            co_return outcome;
        }
        if (!read.success || !read.dp_voltages || !read.dn_voltages) {
            util::error("自动垂直刻度: 读取通道", dp_channel, dn_channel, "的波形失败");
            co_return outcome;
        }

        const double dp_amplitude = _calculate_voltage_amplitude(*read.dp_voltages);
        const double dn_amplitude = _calculate_voltage_amplitude(*read.dn_voltages);
        const bool use_dp = dp_amplitude >= dn_amplitude;
        const std::vector<double>& samples = use_dp ? *read.dp_voltages : *read.dn_voltages;
        const VerticalSettings settings = _calculate_optimal_vertical_settings(samples);
        util::info("自动垂直刻度: D+ 峰峰值", dp_amplitude, "D- 峰峰值", dn_amplitude, "按",
                   use_dp ? "D+" : "D-", "计算: 刻度", settings.scale, "偏置", settings.offset);

        const std::vector<std::string> channels{dp_channel, dn_channel};
        outcome.success = co_await apply_and_verify(current_device, channels, settings, outcome);
        if (outcome.success) util::info("自动垂直刻度: 通道", dp_channel, dn_channel, "调整完成");
    } catch (const InstrumentUnreachable& e) {
        note_unreachable(e, outcome);
    } catch (const std::exception& e) {
        util::error("自动垂直刻度: 通道", dp_channel, dn_channel, "调整失败:", cut(e.what(), 200));
        outcome.success = false;
    }
    co_return outcome;
}

asio::awaitable<ScalingOutcome> VerticalScaling::_auto_adjust_diff_channel_vertical_settings(
    std::shared_ptr<visa::Session> current_device, std::string diff_channel,
    std::string pattern_name) {
    ScalingOutcome outcome;
    try {
        const std::string scale_query = Oscilloscope::scale_query(diff_channel);
        const std::string offset_query = Oscilloscope::offset_query(diff_channel);
        const std::string scale_description = "差分通道" + diff_channel + " 刻度";
        const std::string offset_description = "差分通道" + diff_channel + " 偏置";
        const std::optional<double> scale =
            co_await query(current_device, scale_query, scale_description);
        const std::optional<double> offset =
            co_await query(current_device, offset_query, offset_description);
        if (!scale || !offset) {
            util::error("自动垂直刻度: 无法读取差分通道", diff_channel, "的当前设置");
            co_return outcome;
        }
        util::info("自动垂直刻度: 调整前差分通道刻度", *scale, "偏置", *offset);

        util::Json commands = command_list("default_scpi_auto_scale_diff");
        if (commands.empty()) {
            util::error("自动垂直刻度: 没有 default_scpi_auto_scale_diff 命令");
            co_return outcome;
        }
        DiffScaleRead read =
            co_await _send_scpi_commands_for_diff_auto_scale(commands, pattern_name, diff_channel);
        if (!read.success || !read.samples || read.samples->empty()) {
            util::error("自动垂直刻度: 读取差分通道", diff_channel, "的波形失败");
            co_return outcome;
        }
        const VerticalSettings settings = _calculate_optimal_vertical_settings(*read.samples);
        util::info("自动垂直刻度: 差分峰峰值", _calculate_voltage_amplitude(*read.samples), "刻度",
                   settings.scale, "偏置", settings.offset);
        const std::vector<std::string> channels{diff_channel};
        outcome.success = co_await apply_and_verify(current_device, channels, settings, outcome);
    } catch (const InstrumentUnreachable& e) {
        note_unreachable(e, outcome);
    } catch (const std::exception& e) {
        util::error("自动垂直刻度: 差分通道", diff_channel, "调整失败:", cut(e.what(), 200));
        outcome.success = false;
    }
    co_return outcome;
}

asio::awaitable<std::optional<std::vector<double>>> VerticalScaling::read_diff_block(
    std::shared_ptr<visa::Session> session) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            util::warning("差分通道波形没有数据，重新查询 :WAV:DATA?");
            if (!co_await wait(timings_.block_retry_wait)) co_return std::nullopt;
            const std::string again = ":WAV:DATA?";
            co_await write(session, again);
            if (!co_await wait(timings_.after_write_wait)) co_return std::nullopt;
        }
        auto job = [session] {
            const std::vector<std::uint8_t> raw = session->read_raw();
            return capture::_parse_tmc_header(raw, "差分通道波形").data;
        };
        std::vector<std::uint8_t> data;
        try {
            data = co_await util::offload(std::move(job));
        } catch (const visa::VisaError&) {
            rethrow_unreachable(sessions_, *session, ":WAV:DATA?");
        }
        if (data.empty()) continue;

        const capture::DecodeOptions options{waveform_codes_signed(store_), false};
        auto convert = [session, data = std::move(data), options] {
            const capture::WaveformPreamble preamble = Oscilloscope(session).preamble();
            return capture::decode_waveform(data, preamble, options).volts;
        };
        try {
            co_return co_await util::offload(std::move(convert));
        } catch (const std::exception& e) {
            util::error("差分通道波形无法换算:", e.what());
            co_return std::nullopt;
        }
    }
    util::error("差分通道波形重新查询后仍没有数据");
    co_return std::nullopt;
}

asio::awaitable<DiffScaleRead> VerticalScaling::_send_scpi_commands_for_diff_auto_scale(
    util::Json scpi_commands, std::string pattern_name, std::string diff_channel) {
    DiffScaleRead result;
    const std::optional<std::string> pattern = pattern_name;
    std::shared_ptr<visa::Session> session = sessions_._get_device_for_pattern(pattern);
    if (!session) {
        util::error("差分自动刻度: 码型", pattern_name, "没有仪器会话");
        co_return result;
    }
    if (!scpi_commands.is_array()) co_return result;
    const std::chrono::milliseconds pause = command_pause();
    for (const util::Json& entry : scpi_commands) {
        if (!entry.is_string()) {
            util::warning("差分自动刻度: 跳过非文本命令", entry.dump());
            continue;
        }
        std::string command = entry.get<std::string>();
        util::replace_all(command, "{chDiff}", diff_channel);
        try {
            if (command.starts_with(DIFF_READ_PREFIX)) {
                std::optional<std::vector<double>> samples = co_await read_diff_block(session);
                if (!samples) {
                    result.success = false;
                    result.samples.reset();
                    co_return result;
                }
                util::info("差分自动刻度: 读取", samples->size(), "个采样");
                result.samples = std::move(*samples);
            } else if (command.starts_with(DIGITIZE_PREFIX)) {
                const std::string sources(util::trim(command.substr(DIGITIZE_PREFIX.size())));
                AcquisitionRequest unknown;
                auto job = [session, sources,
                            timeout = Oscilloscope::acquisition_timeout(unknown)] {
                    Oscilloscope(session).digitize(sources, timeout);
                };
                co_await util::offload(std::move(job));
            } else if (command.starts_with(DELAY_PREFIX)) {
                const std::string argument(util::trim(command.substr(DELAY_PREFIX.size())));
                const std::optional<double> seconds = util::parse_decimal(argument);
                if (!seconds || *seconds < 0 || !std::isfinite(*seconds)) {
                    throw std::invalid_argument("延时参数无效: " + argument);
                }
                const auto duration = std::chrono::milliseconds(std::llround(*seconds * 1000.0));
                if (!co_await wait(duration)) co_return DiffScaleRead{};
            } else {
                co_await write(session, command);
                if (!co_await wait(pause)) co_return DiffScaleRead{};
            }
        } catch (const InstrumentUnreachable&) {
            throw;
        } catch (const visa::VisaError& e) {
            util::error("差分自动刻度命令失败:", command, cut(e.what(), 200));
            if (e.code() == visa::VisaErrorCode::timeout || e.code() == visa::VisaErrorCode::closed)
                rethrow_unreachable(sessions_, *session, command);
        } catch (const std::exception& e) {
            util::error("差分自动刻度命令失败:", command, cut(e.what(), 200));
        }
    }
    result.success = result.samples.has_value();
    co_return result;
}

}  // namespace kesta::instruments
