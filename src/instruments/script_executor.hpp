#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instruments/capture/captured_file.hpp"
#include "instruments/script_context.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::instruments {

struct ScriptRequest {
    util::Json commands = util::Json::array();
    std::optional<std::string> pattern_name;
    // The test step the script belongs to (its pairs and channels fill the
    // multi-pair placeholders); absent for scripts of no step.
    std::optional<ScriptStep> step;
    // The folder the run writes its waveform, value and trace files in;
    // absent: the project's waveform folder.
    std::optional<std::filesystem::path> capture_dir;
    bool return_voltage_values = false;
    bool is_awg = false;  // send to the disturber instead of the pattern's instrument
    std::optional<util::Json> placeholder_values;
    // The caller already holds every instrument the run connects (the
    // oscilloscope's start-up script inside another run's connect).
    bool target_held = false;
};

struct ScriptRunResult {
    bool success = false;
    // Only with return_voltage_values.
    std::optional<std::vector<double>> dp_voltages;
    std::optional<std::vector<double>> dn_voltages;
    // Why the run failed, for the operator (the instrument, its address, the
    // command and the instrument's own error text), in the sequencer's
    // language; empty when the run succeeded or failed for a reason of its own.
    std::string failure;
    // The files the run wrote, in order: the only files its analysis reads.
    std::vector<capture::CapturedFile> files;
    // The instrument did not answer, or its connection closed: nothing more
    // of the step can be done with it now.
    bool unreachable = false;
};

// Runs the per-pattern SCPI scripts of the test definition file against the
// instruments. The sequencer only asks for scripts and runs them.
class ScriptExecutor {
  public:
    virtual ~ScriptExecutor() = default;

    // The script stored under `command_key` for `step` (possibly empty). A
    // lookup only: no I/O.
    virtual util::Json _get_commands_for_step(std::string_view command_key,
                                              const ScriptStep& step) = 0;

    // Connects the pattern's instrument when needed and runs the script.
    // Never throws for instrument trouble: that is a false result, logged.
    virtual boost::asio::awaitable<ScriptRunResult> _send_scpi_commands(ScriptRequest request) = 0;

    // The operator's text for an instrument (as _get_device_type names it,
    // at `address`) that left `command` unanswered or, with `closed`, closed
    // its connection during it.
    virtual std::string unreachable_text(const std::string& device_type, const std::string& address,
                                         const std::string& command, bool closed) const {
        return device_type + " (" + address + ") " +
               (closed ? "closed the connection at " : "did not answer ") + command;
    }
};

class InstrumentSessions;
class InstrumentFault;

// The pause after each plain command of a script: the resources-configuration
// setting scpi_command_pause_s (default 0.1 s).
std::chrono::milliseconds scpi_command_pause(config::ConfigStore& store);
// Whether the oscilloscope's WORD codes are two's complement: the
// resources-configuration setting waveform_codes_signed (default true, as
// the supported family sends them).
bool waveform_codes_signed(config::ConfigStore& store);

// The waits of a run. The defaults are the station's; a simulated bench may
// shorten them.
struct ExecutorTimings {
    // After each plain command; absent: the resources-configuration setting
    // scpi_command_pause_s (default 0.1 s).
    std::optional<std::chrono::milliseconds> command_pause;
    std::chrono::milliseconds block_retry_wait{2000};  // before re-asking an empty reply
    std::chrono::milliseconds after_write_wait{100};   // after that re-query
};

// The station's executor: finds a step's script through the template chain,
// fills its placeholders and runs it on the pattern's instrument, holding
// that instrument for the whole run. Pseudo-commands (DELAY, the reads, the
// waits for the instrument's work) are carried out here, through the
// instrument kind's interface, and never sent as they are. After each plain
// command and each read the instrument's error queue is read: any error
// ends the run, named in its failure. Used on the loop only; instrument I/O
// and file work run off it.
class InstrumentScriptExecutor final : public ScriptExecutor {
  public:
    InstrumentScriptExecutor(config::ConfigStore& store, InstrumentSessions& sessions,
                             std::unique_ptr<ScriptContext> context);
    ~InstrumentScriptExecutor() override;

    util::Json _get_commands_for_step(std::string_view command_key,
                                      const ScriptStep& step) override;
    boost::asio::awaitable<ScriptRunResult> _send_scpi_commands(ScriptRequest request) override;
    std::string unreachable_text(const std::string& device_type, const std::string& address,
                                 const std::string& command, bool closed) const override;

    void set_timings(ExecutorTimings timings) { timings_ = timings; }
    ScriptContext& context() { return *context_; }

  private:
    struct Run;
    using Handler = boost::asio::awaitable<void> (InstrumentScriptExecutor::*)(Run&, std::string);
    struct PseudoCommand {
        std::string_view prefix;
        bool needs_pattern;
        Handler handler;
        bool reads_reply = false;  // takes the reply of the query before it
    };
    static const std::vector<PseudoCommand>& pseudo_commands();

    boost::asio::awaitable<ScriptRunResult> run_request(ScriptRequest request);
    boost::asio::awaitable<bool> run_commands(Run& run, const util::Json& commands);
    boost::asio::awaitable<void> send_plain(Run& run, std::string stored);
    // The differential of the run's D+ and D-; false when none was written.
    boost::asio::awaitable<bool> finish(Run& run);

    boost::asio::awaitable<void> delay(Run& run, std::string argument);
    boost::asio::awaitable<void> read_wave(Run& run, std::string argument);
    boost::asio::awaitable<void> read_wave_data(Run& run, std::string argument);
    boost::asio::awaitable<void> save_diff(Run& run, std::string argument);
    boost::asio::awaitable<void> read_picture(Run& run, std::string argument);
    boost::asio::awaitable<void> read_value(Run& run, std::string argument);
    boost::asio::awaitable<void> read_s_data(Run& run, std::string argument);
    boost::asio::awaitable<void> read_x_values(Run& run, std::string argument);
    boost::asio::awaitable<void> wait_vna_done(Run& run, std::string argument);
    boost::asio::awaitable<void> wait_rsa_done(Run& run, std::string argument);
    boost::asio::awaitable<void> wait_opc(Run& run, std::string argument);
    boost::asio::awaitable<void> check_vna_correction(Run& run, std::string argument);
    boost::asio::awaitable<void> digitize(Run& run, std::string argument);
    boost::asio::awaitable<void> optional_command(Run& run, std::string argument);
    boost::asio::awaitable<void> read_rsa_data(Run& run, std::string argument);

    // The stored command with its placeholders filled, as it is sent.
    std::string filled(const Run& run, const std::string& stored);
    // Throws an InstrumentFault naming `command` when the instrument's error queue is not empty.
    boost::asio::awaitable<void> check_errors(Run& run, std::string command);
    // The failure text of a fault: the instrument, its address, the command, the reasons.
    std::string failure_text(const Run& run, const InstrumentFault& fault) const;

    std::string code_patterns_filled(const Run& run, std::string name) const;
    // A stop of the run's owner, or instrument operations cancelled since it began.
    bool stopped(const Run& run) const;
    // Waits on the loop; throws (ending the run) when it is stopped meanwhile.
    boost::asio::awaitable<void> wait(Run& run, std::chrono::steady_clock::duration duration);
    std::string new_timestamp();
    std::chrono::milliseconds command_pause();

    config::ConfigStore& store_;
    InstrumentSessions& sessions_;
    std::unique_ptr<ScriptContext> context_;
    ExecutorTimings timings_;
};

}  // namespace kesta::instruments
