/*
 * Runs a script of text commands against one instrument and turns the outcome into a
 * ScriptRunResult. run_request holds and connects the instruments, fills a Run with the settings
 * of this run, and passes the commands to run_commands, which sends plain ones through send_plain
 * and hands pseudo commands to the handlers in pseudo_commands. Instrument work that blocks goes
 * into util::offload jobs that own a copy of the session pointer, while the Run itself is changed
 * between them by the coroutines. Captured data gathers in Run::captured, from which the
 * differential and Touchstone files are made after the last command. Faults end up as a failed
 * result, with a text for the operator where the cause is known.
 */
#include "instruments/script_executor.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/text_lookup.hpp"
#include "instruments/capture/capture_steps.hpp"
#include "instruments/differential.hpp"
#include "instruments/instrument.hpp"
#include "instruments/instrument_fault.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/network_analyzer.hpp"
#include "instruments/oscilloscope.hpp"
#include "instruments/script_lookup.hpp"
#include "instruments/script_placeholders.hpp"
#include "instruments/signal_analyzer.hpp"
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

// Counts bytes, not characters; a longer text comes back as its first 200 bytes and "...".
std::string cut(std::string text) {
    return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

// A pseudo command's file name with the run's pattern in it.
std::string with_pattern(std::string name, const std::string& pattern) {
    util::replace_all(name, "{code_pattern}", pattern);
    return name;
}

// The header of a command asks for a reply.
bool is_query(std::string_view command) {
    // Only the part before the first blank counts, so ":CHANnel1:SCALe? MAX" is a query, while a
    // question mark in an argument does not make one.
    command = util::trim(command);
    const std::string_view header = command.substr(0, command.find_first_of(" \t"));
    return !header.empty() && header.back() == '?';
}

}  // namespace

// One run of a script: its target and what it has captured.
struct InstrumentScriptExecutor::Run {
    // Absent for a run without a pattern; the table's needs_pattern flag then keeps away the
    // handlers that dereference it.
    std::optional<std::string> pattern;
    std::optional<ScriptStep> step;  // the current step when the run began
    // Shared, so that each offloaded job can own a copy and keep the session alive while it works.
    std::shared_ptr<visa::Session> session;
    std::string device_type;
    config::InstrumentKind kind = config::InstrumentKind::Oscilloscope;
    // A query sent whose reply the next read takes; its errors are read after that.
    std::optional<std::string> pending_query;
    // Text for the operator. It stays empty when the run was stopped or the fault has no message
    // of its own.
    std::string failure;
    bool unreachable = false;  // the failure is an instrument that did not answer or went away
    fs::path waveform_dir;     // absolute
    capture::CaptureRun captured;
    // Writes its results into `captured`, so it is declared after it and destroyed before it.
    std::unique_ptr<capture::CaptureSteps> steps;
    InstrumentWaits waits;
    // In completion mode: plain commands were sent since the last wait for
    // the instrument's work.
    bool unconfirmed = false;
    // Read once when the run begins, like the waits and channel sets, so a change of settings
    // takes effect with the next run.
    std::string data_rate;
    std::optional<ChannelSetNames> channel_sets;
    std::optional<util::Json> placeholder_values;  // the caller's, filled first
    std::uint64_t cancellations = 0;               // the sessions' count when the run began
};

namespace {

// A stop during a wait ends the run; waits are cut into slices this long.
constexpr std::chrono::milliseconds STOP_CHECK_SLICE{50};

// Thrown by wait and caught in run_commands as a plain std::exception: the run ends without a
// failure text and without asking the instrument for errors.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("脚本已被停止") {}
};

}  // namespace

// A stop comes either from the context or as a cancellation of the sessions. The count is compared
// with the one at the start, so cancellations before this run do not end it.
bool InstrumentScriptExecutor::stopped(const Run& run) const {
    return context_->stop_requested() || sessions_.cancellations() != run.cancellations;
}

asio::awaitable<void> InstrumentScriptExecutor::wait(Run& run,
                                                     std::chrono::steady_clock::duration duration) {
    // The end is fixed first, so the slices do not add up to a longer wait: 120 ms are slept as
    // about 50, 50 and 20. The body runs at least once, so even a zero wait checks for a stop.
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
        if (stopped(run)) throw Stopped();
        const auto left = end - std::chrono::steady_clock::now();
        co_await util::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, STOP_CHECK_SLICE));
    } while (std::chrono::steady_clock::now() < end);
    // Catches a stop that came during the last slice, before the caller sends anything more.
    if (stopped(run)) throw Stopped();
}

InstrumentScriptExecutor::InstrumentScriptExecutor(config::ConfigStore& store,
                                                   InstrumentSessions& sessions,
                                                   std::unique_ptr<ScriptContext> context)
    : store_(store), sessions_(sessions), context_(std::move(context)) {}

InstrumentScriptExecutor::~InstrumentScriptExecutor() = default;

// Columns are the prefix, whether a pattern is needed, the handler, and whether it takes the reply
// of an earlier query. Prefixes must be upper case, because they are compared with the upper-cased
// command. The colon in "READWAVE:" keeps it from catching "READWAVEDATA:". A handler that
// dereferences run.pattern must have the second column true.
const std::vector<InstrumentScriptExecutor::PseudoCommand>&
InstrumentScriptExecutor::pseudo_commands() {
    // Tried in this order; the first prefix that matches decides.
    static const std::vector<PseudoCommand> table = {
        {"DELAY:", false, &InstrumentScriptExecutor::delay},
        {"READWAVE:", true, &InstrumentScriptExecutor::read_wave, true},
        {"READWAVEDATA:", false, &InstrumentScriptExecutor::read_wave_data, true},
        {"SAVEDIFF:", true, &InstrumentScriptExecutor::save_diff},
        {"READPICTURE:", true, &InstrumentScriptExecutor::read_picture, true},
        {"READVALUE:", true, &InstrumentScriptExecutor::read_value, true},
        {"READSDATA:", true, &InstrumentScriptExecutor::read_s_data, true},
        {"READXVALUES:", true, &InstrumentScriptExecutor::read_x_values, true},
        {"WAIT_VNA_DONE", false, &InstrumentScriptExecutor::wait_vna_done},
        {"WAIT_RSA_DONE", false, &InstrumentScriptExecutor::wait_rsa_done},
        {"READ_RSA_DATA:", true, &InstrumentScriptExecutor::read_rsa_data, true},
        {"WAIT_OPC", false, &InstrumentScriptExecutor::wait_opc},
        {"CHECK_VNA_CORRECTION", false, &InstrumentScriptExecutor::check_vna_correction},
        {"DIGITIZE:", false, &InstrumentScriptExecutor::digitize},
        {"OPTIONAL:", false, &InstrumentScriptExecutor::optional_command},
    };
    return table;
}

// Joins what the lookup needs from three places: the data rate from the store, the probe setting
// from the sessions, and the texts and fallback scripts from the context. The context is captured
// by reference, for use during this call.
util::Json InstrumentScriptExecutor::_get_commands_for_step(std::string_view command_key,
                                                            const ScriptStep& step) {
    LookupSettings settings;
    settings.data_rate = config::get_data_rate(store_);
    settings.slave_probe_differential = sessions_.settings().slave_probe_differential;
    ScriptContext& context = *context_;
    return instruments::_get_commands_for_step(
        context.texts(), step, command_key,
        [&context](std::string_view key) { return context.default_script(key); }, settings);
}

// Signed is the default, and a value that is not a boolean counts as signed too; only an explicit
// false turns it off.
bool waveform_codes_signed(config::ConfigStore& store) {
    const util::Json value = store.get_resources_config_value("waveform_codes_signed", true);
    return !value.is_boolean() || value.get<bool>();
}

// The wait is reported to the sessions before it starts, so one cut short by a stop has been noted
// with its full length.
asio::awaitable<void> InstrumentScriptExecutor::fixed_wait(Run& run, FixedWait kind) {
    const std::chrono::milliseconds duration = run.waits.of(kind);
    sessions_.note_fixed_wait(kind, duration);
    co_await wait(run, duration);
}

// Waits for the work of earlier commands, for at most the session's own timeout; wait_opc uses the
// instrument's work timeout instead. The flag is cleared only after the job returns, so a failed
// wait leaves the commands unconfirmed. A stop request from the context is not looked at until the
// job is over.
asio::awaitable<void> InstrumentScriptExecutor::wait_until_done(Run& run) {
    auto job = [session = run.session, kind = run.kind] {
        make_instrument(session, kind)->wait_until_done(session->timeout());
    };
    co_await util::offload(std::move(job));
    run.unconfirmed = false;
}

// Also stores the timestamp in the context, where read_picture finds it for the second picture of
// a group, even if that is read by a later run.
std::string InstrumentScriptExecutor::new_timestamp() {
    std::string timestamp = util::local_time_text("%Y%m%d_%H%M%S");
    context_->set_pattern_timestamp(timestamp);
    return timestamp;
}

asio::awaitable<ScriptRunResult> InstrumentScriptExecutor::_send_scpi_commands(
    ScriptRequest request) {
    try {
        // Awaited inside the try on purpose: handing the awaitable back without awaiting it would
        // let its exceptions pass this handler. The result after a caught fault carries no failure
        // text.
        co_return co_await run_request(std::move(request));
    } catch (const std::exception& e) {
        util::error("SCPI脚本执行异常:", cut(e.what()));
    }
    co_return ScriptRunResult{};
}

asio::awaitable<ScriptRunResult> InstrumentScriptExecutor::run_request(ScriptRequest request) {
    ScriptRunResult failed;
    // Nothing to send counts as success, and returns before any instrument is held or connected.
    if (!request.commands.is_array() || request.commands.empty()) {
        co_return ScriptRunResult{true, std::nullopt, std::nullopt, {}, {}};
    }
    Run run;
    // Taken before holding and connecting, so a cancellation during either stops the script before
    // its first command.
    run.cancellations = sessions_.cancellations();
    run.pattern = request.pattern_name;
    run.placeholder_values = std::move(request.placeholder_values);
    run.device_type = sessions_._get_device_type(run.pattern, request.is_awg);
    // A device type without a known kind is treated as an oscilloscope.
    run.kind = config::instrument_kind_named(run.device_type)
                   .value_or(config::InstrumentKind::Oscilloscope);

    // Every instrument the connect opens is held while it connects (the
    // oscilloscope's start-up script then runs inside this hold); only the
    // target stays held for the rest of the run.
    std::vector<std::string> devices;
    // A caller that already holds the target passes target_held; the list then stays empty and
    // nothing is held here.
    if (!request.target_held) {
        devices = sessions_._devices_for_pattern(run.pattern);
        devices.push_back(run.device_type);
    }
    // Lives in the coroutine's frame, so the target is let go on every way out of this function,
    // including exceptions.
    std::vector<InstrumentSessions::Held> held = co_await sessions_.hold_all(devices);

    const PatternConnectResult connected =
        co_await sessions_._connect_device_for_pattern(run.pattern, true);
    if (!connected.success) {
        const std::string device = connected.failed_device.value_or(run.device_type);
        util::error("无法连接仪器", device, "，脚本未执行");
        failed.failure = context_->message_text(
            "cannot_connect_device",
            {{"device_type", context_->message_text(device, util::Json::object())}});
        co_return failed;
    }
    for (InstrumentSessions::Held& h : held) {
        if (h.device_type != run.device_type) h.guard.release();
    }
    run.session = sessions_._get_device_for_pattern(run.pattern, request.is_awg);
    // Connecting can succeed and still leave no session for the target; the run then fails without
    // a text for the operator.
    if (!run.session) {
        util::error("目标仪器", run.device_type, "没有会话，脚本未执行");
        co_return failed;
    }
    util::info("执行SCPI脚本, 目标设备:", run.device_type, "码型:", run.pattern.value_or("无"),
               "命令数:", request.commands.size());

    run.step = std::move(request.step);
    run.waits = sessions_.waits();
    run.data_rate = config::get_data_rate(store_);
    run.channel_sets = sessions_.settings().channel_sets;
    capture::CaptureSettings settings;
    run.waveform_dir = fs::absolute(
        request.capture_dir.value_or(store_.base_dir() / config::PROJECT_WAVEFORM_DIR));
    settings.waveform_dir = run.waveform_dir;
    settings.image_dir = fs::absolute(store_.base_dir() / config::PROJECT_REPORT_DATA_DIR);
    settings.rsa_parameter_file = fs::absolute(store_.path_of(config::RSA_PARAMETERS_FILE));
    settings.save_csv_files = context_->save_csv_files();
    settings.save_differential_csv = context_->save_differential_csv();
    settings.codes_signed = waveform_codes_signed(store_);
    settings.instrument_identity = sessions_.identity_of(run.kind);
    capture::CaptureHooks hooks;
    // The hooks keep plain pointers to the context and to `run`. Both outlive them, because
    // run.steps owns the hooks and is itself part of `run`.
    ScriptContext* context = context_.get();
    hooks.progress = [context](int percentage, std::string message) {
        context->report_progress(percentage, std::move(message));
    };
    hooks.run_test_text = [context](std::string_view key) { return context->run_test_text(key); };
    Run* current = &run;
    // A lambda coroutine reads its captures from the lambda object, not from its own frame, so the
    // hook has to stay in place until the await is over.
    hooks.before_requery = [this, current]() -> asio::awaitable<void> {
        // With fixed waits the script pauses for a set time before asking again; otherwise the
        // instrument is asked whether its work is done.
        if (current->waits.fixed()) {
            co_await fixed_wait(*current, FixedWait::block_retry_wait);
        } else {
            co_await wait_until_done(*current);
        }
    };
    hooks.after_requery = [this, current]() -> asio::awaitable<void> {
        // In completion mode nothing is added here, as before_requery has already waited for the
        // instrument.
        if (current->waits.fixed()) co_await fixed_wait(*current, FixedWait::after_requery_wait);
    };
    run.steps = std::make_unique<capture::CaptureSteps>(run.session, std::move(settings),
                                                        std::move(hooks), run.captured);

    // A failed script returns no files, even if some were written before the fault.
    if (!co_await run_commands(run, request.commands)) {
        failed.failure = std::move(run.failure);
        failed.unreachable = run.unreachable;
        co_return failed;
    }

    // Only a capture of both lines can form a differential. When the caller wants the voltages
    // they stay in `captured` for the result and no differential is made; otherwise finish takes
    // them. Without a pattern neither happens and the run still succeeds.
    if (run.captured.dp && run.captured.dn) {
        if (request.return_voltage_values) {
            if (run.pattern && sessions_._is_differential_probe_pattern(*run.pattern)) {
                util::info(*run.pattern, "使用差分探头采集，不生成差分波形");
            }
        } else if (run.pattern && !co_await finish(run)) {
            failed.failure = std::move(run.failure);
            co_return failed;
        }
    }
    // Reached only when the commands and any differential succeeded. READSDATA and READXVALUES set
    // the path it is meant for.
    co_await run.steps->write_touchstone();
    ScriptRunResult result;
    result.success = true;
    if (request.return_voltage_values) {
        result.dp_voltages = std::move(run.captured.dp);
        result.dn_voltages = std::move(run.captured.dn);
    }
    result.files = std::move(run.captured.files);
    co_return result;
}

// Returns true when the script got through to its end. On false, run.failure holds the text for
// the operator, or stays empty for a stop and for faults that are only logged.
asio::awaitable<bool> InstrumentScriptExecutor::run_commands(Run& run, const util::Json& commands) {
    // Declared outside the try, as is `current`, so that the handlers can still tell which command
    // failed.
    std::size_t index = 0;
    std::string current;
    // A fault whose command is known: the instrument's error queue is read
    // for it before the run ends (no waits are allowed in a handler).
    std::optional<FaultReason> reason;
    bool read_queue = false;
    bool no_answer = false, closed = false;
    try {
        for (; index < commands.size(); ++index) {
            if (stopped(run)) {
                util::warning("脚本在第", index + 1, "条命令前被停止");
                co_return false;
            }
            const util::Json& element = commands[index];
            // Commands before this one have already been sent; the script ends here without
            // undoing them.
            if (!element.is_string()) {
                util::error("脚本第", index + 1, "条命令不是文本:", cut(element.dump()),
                            "，脚本终止");
                co_return false;
            }
            // The stored text goes to send_plain as it stands, while the trimmed copy serves to
            // recognise pseudo commands.
            std::string stored = element.get<std::string>();
            const std::string trimmed(util::trim(stored));
            current = trimmed;
            // Used for matching only, so "delay:1" works; the argument is cut from `trimmed` and
            // keeps its case, which matters for file names.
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
            // Skipped, not failed: a query waiting for this read stays pending, and the script
            // goes on.
            if (pseudo->needs_pattern && !run.pattern) {
                util::warning("伪命令", trimmed, "需要码型，当前没有码型，跳过");
                continue;
            }
            // Only the first colon separates, so "OPTIONAL::ACQuire:POINts 1000" gives
            // ":ACQuire:POINts 1000". A command without a colon, such as "WAIT_OPC", gets an empty
            // argument.
            const auto colon = trimmed.find(':');
            std::string argument = colon == std::string::npos
                                       ? std::string()
                                       : std::string(util::trim(trimmed.substr(colon + 1)));
            // A fault while reading belongs to the query that asked for the data, so the operator
            // is shown that and not the pseudo command.
            if (pseudo->reads_reply && run.pending_query) current = *run.pending_query;
            co_await (this->*pseudo->handler)(run, std::move(argument));
            // Now that the reply is taken the error queue can be asked. This also brings up errors
            // of plain commands sent after the query, whose own check was left out.
            if (pseudo->reads_reply) {
                const std::string query = run.pending_query.value_or(trimmed);
                run.pending_query.reset();
                co_await check_errors(run, query);
            }
        }
        // A script's settings are in force once the instrument says its work is done.
        if (run.unconfirmed && !run.pending_query) {
            current = "*OPC?";
            util::info("等待仪器完成脚本的命令 (*OPC?)");
            co_await wait_until_done(run);
            co_await check_errors(run, "*OPC?");
        }
        co_return true;
    } catch (const InstrumentFault& fault) {
        // The fault already carries the errors read from the instrument, so the queue is not asked
        // again. This handler and the next two must stay ahead of the std::exception one, since
        // the first that fits is taken.
        run.failure = failure_text(run, fault);
        util::error("脚本第", index + 1, "条命令失败:", cut(fault.what()));
        co_return false;
    } catch (const CaptureRefusal& refusal) {
        // The instrument answered, but with something unusable; its error queue may tell why, so
        // it is read below.
        util::error("脚本第", index + 1, "条命令的应答不可用:", cut(refusal.what()));
        reason = refusal.reason();
        read_queue = true;
    } catch (const visa::VisaError& e) {
        util::error("脚本第", index + 1, "条命令仪器通信失败(可能超时):", cut(e.what()));
        // A stop is not an instrument fault: it leaves no failure text and asks the instrument
        // nothing more.
        if (e.code() == visa::VisaErrorCode::cancelled || stopped(run)) co_return false;
        reason = FaultReason{"instrument_io_error", {{"error", cut(e.what())}}};
        // After a timeout the session still exists and the queue is worth a try. A closed
        // connection cannot be asked, and other communication faults are reported by their reason
        // alone.
        no_answer = e.code() == visa::VisaErrorCode::timeout;
        closed = e.code() == visa::VisaErrorCode::closed;
        read_queue = no_answer;
    } catch (const std::exception& e) {
        // Takes in Stopped and a wait meant for another kind of instrument; both are logged and
        // leave run.failure empty.
        util::error("脚本第", index + 1, "条命令执行失败:", cut(e.what()));
        co_return false;
    }
    // What the instrument itself says about it, asked once the session is
    // back in step: a reply still on its way would answer for the queue.
    std::vector<InstrumentError> errors;
    if (read_queue) {
        try {
            auto job = [session = run.session, kind = run.kind] {
                // Marked first so the session counts as out of step before resync tries to mend
                // it. Resync and error query each have their own time limit, so a silent
                // instrument cannot hold up the end of the run for long.
                session->mark_out_of_step();
                session->resync(RESYNC_TIMEOUT);
                return make_instrument(session, kind)->read_errors(FAULT_ERROR_QUEUE_TIMEOUT);
            };
            errors = co_await util::offload(std::move(job));
        } catch (const std::exception& e) {
            util::warning("仪器没有恢复应答，未读取错误队列:", e.what());
            // Not in step yet: its next use tries again.
            run.session->mark_out_of_step();
        }
    }
    // Decided by the first fault alone: an instrument that answers again during the resync is
    // still reported as unreachable, with its errors added to the text.
    run.unreachable = no_answer || closed;
    if (run.unreachable) {
        run.failure =
            unreachable_text(run.device_type, run.session->resource_name(), current, closed);
        if (!errors.empty()) {
            run.failure += "; " + context_->message_text("instrument_reports",
                                                         {{"errors", joined_errors(errors)}});
        }
    } else {
        // The fault is built only to be worded, not thrown, so this path and a caught
        // InstrumentFault give the operator the same form of text.
        run.failure =
            failure_text(run, InstrumentFault(current, std::move(reason), std::move(errors)));
    }
    util::error(run.failure);
    co_return false;
}

// The device type doubles as a message key: it is looked up first, and its text then fills a
// placeholder of the outer message.
std::string InstrumentScriptExecutor::unreachable_text(const std::string& device_type,
                                                       const std::string& address,
                                                       const std::string& command,
                                                       bool closed) const {
    return context_->message_text(
        closed ? "instrument_connection_lost" : "instrument_no_answer",
        {{"device_type", context_->message_text(device_type, util::Json::object())},
         {"address", address},
         {"command", command}});
}

// Joins the reason and the instrument's own errors with "; ". Either may be missing, and then the
// other stands alone; with neither, the reason is empty.
std::string InstrumentScriptExecutor::failure_text(const Run& run,
                                                   const InstrumentFault& fault) const {
    std::string reason;
    if (fault.reason())
        reason = context_->message_text(fault.reason()->key, fault.reason()->params);
    if (!fault.errors().empty()) {
        const std::string reported = context_->message_text(
            "instrument_reports", {{"errors", joined_errors(fault.errors())}});
        reason = reason.empty() ? reported : reason + "; " + reported;
    }
    const std::string device = context_->message_text(run.device_type, util::Json::object());
    return context_->message_text("instrument_command_failed",
                                  {{"device_type", device},
                                   {"address", run.session ? run.session->resource_name() : ""},
                                   {"command", fault.command()},
                                   {"reason", reason}});
}

// Throws when the instrument reports errors, naming `command` as the cause. Must not run while a
// query's reply is unread, as the error query would take that reply for its own.
asio::awaitable<void> InstrumentScriptExecutor::check_errors(Run& run, std::string command) {
    auto job = [session = run.session, kind = run.kind] {
        return make_instrument(session, kind)->read_errors();
    };
    std::vector<InstrumentError> errors = co_await util::offload(std::move(job));
    if (!errors.empty()) throw InstrumentFault(std::move(command), std::nullopt, std::move(errors));
}

// Fills the placeholders of a command. The data rate, channel sets and step are those of the run's
// start, while the channel numbers and the AWG voltage are read anew for each command. The lambda
// holds references to locals, which is enough because it is only used during this call.
std::string InstrumentScriptExecutor::filled(const Run& run, const std::string& stored) {
    PlainCommandValues values;
    values.placeholder_values = run.placeholder_values;
    values.data_rate = run.data_rate;
    values.channels = context_->channel_numbers();
    values.awg_voltage = sessions_.awg_voltage;
    values.code_pattern = run.pattern;
    const std::optional<ScriptStep>& step = run.step;
    const std::optional<std::string>& pattern = run.pattern;
    const std::optional<ChannelSetNames>& sets = run.channel_sets;
    return fill_plain_command(stored, values, [&](std::string text) {
        return _replace_multi_pair_placeholders(std::move(text), step, pattern, true, sets);
    });
}

// Sends one plain command and then checks for errors at once, unless a reply is outstanding. In
// that case the check is made up for after the read that takes the reply.
asio::awaitable<void> InstrumentScriptExecutor::send_plain(Run& run, std::string stored) {
    std::string command = filled(run, stored);
    if (command != stored) {
        util::info("发送命令:", command, "(原始:", stored, ")");
    } else {
        util::info("发送命令:", command);
    }
    // Noted from the filled text, so that a point count or rate given by placeholder counts as
    // well. DIGITIZE derives its time limit from it.
    if (run.kind == config::InstrumentKind::Oscilloscope)
        Oscilloscope::note_request(command, run.captured.requested);
    auto job = [session = run.session, command] { session->write(command); };
    co_await util::offload(std::move(job));
    // The reply is left for a later read command. A second query sent before that read replaces
    // the name of the first.
    if (is_query(command)) {
        run.pending_query = command;
    } else if (!run.pending_query) {
        // With a reply still waiting to be read, the error query would take it instead.
        co_await check_errors(run, command);
    }
    co_await after_command(run);
}

// With fixed waits each command is followed by a pause. In completion mode it only leaves a mark,
// so that one wait at the end, or a wait command before it, covers a whole row of settings.
asio::awaitable<void> InstrumentScriptExecutor::after_command(Run& run) {
    if (run.waits.fixed()) {
        co_await fixed_wait(run, FixedWait::command_pause);
    } else {
        run.unconfirmed = true;
    }
}

// The variant for file names: the same replacement as in `filled`, but with its flag off and
// without the other command values.
std::string InstrumentScriptExecutor::code_patterns_filled(const Run& run, std::string name) const {
    return _replace_multi_pair_placeholders(std::move(name), run.step, run.pattern, false,
                                            run.channel_sets);
}

// A malformed, infinite or negative time is skipped with a warning and does not fail the script.
// "DELAY:0.5" waits 500 ms in slices, so a stop takes effect within about one slice. The delay is
// kept in both wait modes.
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
    // Only a grouped step fills the pair names. With code patterns {"A", "B"} they become A and B;
    // a missing entry falls back to the run's pattern. For a single step these placeholders stay
    // in the name.
    if (run.step && run.step->is_grouped) {
        const auto& cps = run.step->code_patterns;
        util::replace_all(name, "{pair1_code_pattern}", cps.size() > 0 ? cps[0] : *run.pattern);
        util::replace_all(name, "{pair2_code_pattern}", cps.size() > 1 ? cps[1] : *run.pattern);
    }
    co_await run.steps->read_wave(std::move(name));
}

// The argument goes on unchanged, without placeholders, which is why this read also works in a run
// without a pattern.
asio::awaitable<void> InstrumentScriptExecutor::read_wave_data(Run& run, std::string argument) {
    co_await run.steps->read_wave_data(std::move(argument));
}

asio::awaitable<void> InstrumentScriptExecutor::save_diff(Run& run, std::string argument) {
    // Not in the documented name rule, but a literal "{code_pattern}" file is never meant.
    std::string name = with_pattern(code_patterns_filled(run, std::move(argument)), *run.pattern);
    co_await run.steps->save_diff(std::move(name));
}

asio::awaitable<void> InstrumentScriptExecutor::read_picture(Run& run, std::string argument) {
    // Checked before any replacement, because filling the names removes the placeholder that marks
    // the second picture.
    const bool second_of_group = argument.find("{pair2_code_pattern}") != std::string::npos;
    std::string name = with_pattern(std::move(argument), *run.pattern);
    name = code_patterns_filled(run, std::move(name));
    // The second picture of a group keeps the first one's timestamp.
    const std::optional<std::string> kept =
        second_of_group ? context_->pattern_timestamp() : std::nullopt;
    // A first picture always takes a new timestamp, even if its name has no place for one, and so
    // renews what the second will reuse. A second picture without a stored timestamp gets a new
    // one.
    const std::string timestamp = kept ? *kept : new_timestamp();
    util::replace_all(name, "{timestamp}", timestamp);
    co_await run.steps->read_picture(std::move(name));
}

asio::awaitable<void> InstrumentScriptExecutor::read_value(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    name = code_patterns_filled(run, std::move(name));
    co_await run.steps->read_value(std::move(name));
}

// Sets the Touchstone path after the read, so a failed read leaves none. The file itself is
// written at the end of the run. The new timestamp also replaces the one in the context.
asio::awaitable<void> InstrumentScriptExecutor::read_s_data(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    co_await run.steps->read_s_data(std::move(name));
    const std::string timestamp = new_timestamp();
    run.captured.touchstone_path = run.waveform_dir / (*run.pattern + "_" + timestamp + ".s2p");
}

asio::awaitable<void> InstrumentScriptExecutor::read_x_values(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    co_await run.steps->read_x_values(std::move(name));
    // No timestamp here, so each run of a pattern uses the same file name. After an earlier
    // READSDATA in the same script this path takes the place of the stamped one.
    run.captured.touchstone_path = run.waveform_dir / (*run.pattern + ".s2p");
}

asio::awaitable<void> InstrumentScriptExecutor::read_rsa_data(Run& run, std::string argument) {
    std::string name = with_pattern(std::move(argument), *run.pattern);
    co_await run.steps->read_rsa_data(std::move(name));
}

namespace {

// A wait for work of one kind of instrument only.
void expect_kind(config::InstrumentKind actual, config::InstrumentKind wanted,
                 const char* command) {
    // Checked before anything is sent. WAIT_VNA_DONE in an oscilloscope script therefore ends the
    // run with a log entry and does not send triggers the instrument would not understand.
    if (actual != wanted) {
        throw std::runtime_error(std::string(command) + " 只用于" +
                                 std::string(config::instrument_name(wanted)));
    }
}

}  // namespace

// Starts the measurement itself as well as waiting for it, so the script needs no trigger command
// of its own.
asio::awaitable<void> InstrumentScriptExecutor::wait_vna_done(Run& run, std::string) {
    expect_kind(run.kind, config::InstrumentKind::NetworkAnalyzer, "WAIT_VNA_DONE");
    util::info("触发网络分析仪测量并等待平均完成");
    auto job = [session = run.session] { NetworkAnalyzer(session).measure_averages(); };
    co_await util::offload(std::move(job));
    // Finished averages stand in for the *OPC? wait, so the end of the script does not wait again
    // unless more commands follow.
    run.unconfirmed = false;
    util::info("网络分析仪平均完成");
    // The operator is shown the trigger command, not the pseudo command, if the instrument reports
    // an error.
    co_await check_errors(run, ":TRIGger:SEQuence:SINGle");
}

// The counterpart of wait_vna_done for the spectrum analyzer, with the same order: check the kind,
// measure, confirm, then read the errors.
asio::awaitable<void> InstrumentScriptExecutor::wait_rsa_done(Run& run, std::string) {
    expect_kind(run.kind, config::InstrumentKind::SpectrumAnalyzer, "WAIT_RSA_DONE");
    util::info("启动频谱仪测量并等待平均完成");
    auto job = [session = run.session] { SignalAnalyzer(session).measure_averages(); };
    co_await util::offload(std::move(job));
    run.unconfirmed = false;
    util::info("频谱仪平均完成");
    co_await check_errors(run, ":INITiate:IMMediate");
}

// Lets a script wait in the middle, in both wait modes. The limit is the instrument's work
// timeout, not the session timeout that the wait at the end of the script uses.
asio::awaitable<void> InstrumentScriptExecutor::wait_opc(Run& run, std::string) {
    auto job = [session = run.session, kind = run.kind] {
        auto instrument = make_instrument(session, kind);
        instrument->wait_until_done(instrument->work_timeout());
    };
    co_await util::offload(std::move(job));
    run.unconfirmed = false;
    co_await check_errors(run, "*OPC?");
}

asio::awaitable<void> InstrumentScriptExecutor::check_vna_correction(Run& run, std::string) {
    expect_kind(run.kind, config::InstrumentKind::NetworkAnalyzer, "CHECK_VNA_CORRECTION");
    auto job = [session = run.session] { return NetworkAnalyzer(session).correction_on(); };
    if (!co_await util::offload(std::move(job))) {
        // Thrown as a refusal and not a plain error, so that run_commands reads the error queue
        // and gives the operator a text.
        throw CaptureRefusal({"vna_correction_off", util::Json::object()},
                             "校准保存后校准修正没有打开");
    }
    util::info("网络分析仪校准修正已打开");
}

// Starts an acquisition and waits for it. The argument may hold channel placeholders, which are
// filled as in a plain command.
asio::awaitable<void> InstrumentScriptExecutor::digitize(Run& run, std::string argument) {
    expect_kind(run.kind, config::InstrumentKind::Oscilloscope, "DIGITIZE");
    const std::string sources = filled(run, argument);
    // Rests on the points and rate noted from plain commands earlier in this run; without a point
    // count the fixed limit for an unknown record applies.
    const auto timeout = Oscilloscope::acquisition_timeout(run.captured.requested);
    util::info("示波器采集", sources, "，等待完成(最长", timeout.count(), "ms)");
    auto job = [session = run.session, sources, timeout] {
        Oscilloscope(session).digitize(sources, timeout);
    };
    co_await util::offload(std::move(job));
    run.unconfirmed = false;
    co_await check_errors(run, ":DIGitize " + sources);
}

asio::awaitable<void> InstrumentScriptExecutor::optional_command(Run& run, std::string argument) {
    // A setting the family's references do not confirm: a unit that refuses
    // it is noted and the script goes on.
    const std::string command = filled(run, argument);
    util::info("发送可选命令:", command);
    // Write and error query share one job, so the errors read belong to this command. They are
    // only logged, but a communication fault still throws and ends the script.
    auto job = [session = run.session, kind = run.kind, command] {
        session->write(command);
        return make_instrument(session, kind)->read_errors();
    };
    const std::vector<InstrumentError> errors = co_await util::offload(std::move(job));
    if (!errors.empty()) util::warning("可选命令", command, "被仪器拒绝:", joined_errors(errors));
    co_await after_command(run);
}

// Forms the differential from the voltages of this run, or failing that from the pattern's files.
// Needs run.pattern and both voltages, which run_request has checked. On false, run.failure tells
// why.
asio::awaitable<bool> InstrumentScriptExecutor::finish(Run& run) {
    const std::string pattern = *run.pattern;
    const bool probe = sessions_._is_differential_probe_pattern(pattern);
    const fs::path waveform_dir = run.waveform_dir;
    const bool diff_csv = context_->save_differential_csv();
    // Taken before the move below empties both vectors; the failure text at the end needs the
    // counts.
    const std::size_t dp_points = run.captured.dp->size(), dn_points = run.captured.dn->size();
    // Moved, not copied, as captures can be large. The job then owns the data and shares nothing
    // with the Run while it works.
    auto job = [pattern, dp = std::move(*run.captured.dp), dn = std::move(*run.captured.dn),
                waveform_dir, diff_csv, probe] {
        return _generate_differential_csv_from_cache(pattern, dp, dn, waveform_dir, diff_csv,
                                                     probe);
    };
    // Moving from the contents leaves the optionals set, so they are cleared to show that the
    // voltages are gone.
    run.captured.dp.reset();
    run.captured.dn.reset();
    // Two statements: g++ 12 destroys an awaited result in a conditional twice.
    const DifferentialOutcome formed = co_await util::offload(std::move(job));
    if (formed) {
        // The two files are recorded independently, since either may be absent. The CSV holds at
        // most DIFFERENTIAL_CSV_VALUES samples, so its count is capped while the bin file's is
        // not.
        if (formed.bin) {
            run.captured.files.push_back(capture::captured_now(
                *formed.bin, capture::CapturedKind::waveform, formed.samples));
        }
        if (formed.csv) {
            run.captured.files.push_back(
                capture::captured_now(*formed.csv, capture::CapturedKind::differential_csv,
                                      std::min(formed.samples, DIFFERENTIAL_CSV_VALUES)));
        }
        co_return true;
    }
    // The second try is given no voltages, only the pattern and the directory.
    auto fallback = [pattern, waveform_dir, diff_csv, probe] {
        return _generate_differential_csv_file(pattern, waveform_dir, diff_csv, probe);
    };
    const std::optional<fs::path> written = co_await util::offload(std::move(fallback));
    if (written) {
        run.captured.files.push_back(
            capture::captured_now(*written, capture::CapturedKind::differential_csv));
        co_return true;
    }
    // No differential of this run: an earlier one must not be analysed in its place.
    const FaultReason reason =
        dp_points != dn_points
            ? FaultReason{"capture_lengths_differ", {{"dp", dp_points}, {"dn", dn_points}}}
            : FaultReason{"capture_no_differential", {{"file", pattern + "_diff.bin"}}};
    run.failure = failure_text(run, InstrumentFault(pattern + "_diff.bin", reason, {}));
    util::error("码型", pattern, "的差分波形没有生成:", run.failure);
    co_return false;
}

}  // namespace kesta::instruments
