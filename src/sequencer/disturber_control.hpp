#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "analysis/peak_check.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_executor.hpp"
#include "sequencer/test_session.hpp"
#include "sequencer/text_values.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

inline constexpr int MAX_DISTURBER_ATTEMPTS = 4;
inline constexpr double DISTURBER_SEARCH_MIN_MHZ = 44.0;
inline constexpr double DISTURBER_SEARCH_MAX_MHZ = 46.0;
inline constexpr double NOTICE_DEFAULT_VOLTAGE_MV = 300.0;
inline constexpr const char* INTERFERENCE_DIALOG_EVENT = "show_interference_amplitude_dialog";

// What one disturber operation found, for a bench log (kesta-capture).
struct DisturberOutcome {
    bool passed = false;
    int attempts = 0;  // generator attempts of the loop; 1 for the one-time check
    int checks = 0;    // peak checks run
    // The generator voltage at the end: read, or written after a correction.
    std::optional<double> voltage_V;
    // The one-time check's proposal to the operator.
    std::optional<double> proposed_voltage_V;
    std::optional<analysis::InterferenceCheck> last_check;
    // "interference_not_found", "dt_signal_not_found", "adjust_prompt" or
    // "adjust_failed": the notice that went to the page.
    std::optional<std::string> notice;
    // Why the last peak script failed, for the operator.
    std::string failure;
    util::Json to_json() const;
};

// The 45 MHz disturber of the non-linearity patterns: checked once for a
// generator the operator sets, brought to its level by the station for a QX
// generator, and the notices that tell the operator what is wrong. A silent
// generator or a missing peak file is an outcome, never an exception. Used on
// the loop only; generator and peak file I/O run off it.
class DisturberControl {
  public:
    DisturberControl(config::ConfigStore& store, TestSession& session,
                     instruments::InstrumentSessions& instruments, TextLookup texts);

    void set_script_executor(instruments::ScriptExecutor* executor) { executor_ = executor; }
    // True once the save running an operation was stopped: the operation
    // then ends at its next step as a failure, without a notice.
    void set_stop_check(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

    // The generator's present voltage (V) by the first command of the
    // pattern's read list; absent when it does not answer a number.
    boost::asio::awaitable<std::optional<double>> read_awg_qx_voltage(std::string pattern_name);
    // Stores the voltage and sends the write list to the generator.
    boost::asio::awaitable<bool> write_awg_qx_voltage(double voltage_V, std::string pattern_name);
    bool set_awg_voltage(double voltage_V);

    // Manual generator: the peak script and one peak check at the present
    // voltage; when the level is wrong the operator is asked to set the
    // computed voltage, which becomes awg_voltage.
    boost::asio::awaitable<bool> check_interference_amplitude(std::string pattern_name,
                                                              double current_voltage_V,
                                                              util::Json grab_peak_commands);
    // QX generator: read, grab peaks, check, correct; at most four attempts.
    boost::asio::awaitable<bool> adjust_interference_amplitude(std::string pattern_name,
                                                               util::Json grab_peak_commands);

    // The same two operations with what they found.
    boost::asio::awaitable<DisturberOutcome> check_once(std::string pattern_name,
                                                        double current_voltage_V,
                                                        util::Json grab_peak_commands);
    boost::asio::awaitable<DisturberOutcome> adjust(std::string pattern_name,
                                                    util::Json grab_peak_commands);

    // False when the notice could not be sent (no page channel, or a fault).
    bool notify_interference_signal_not_found(const std::string& pattern_name);
    bool notify_dt_signal_not_found(const std::string& pattern_name);
    bool notify_interference_amplitude_adjust_failed(
        const std::string& pattern_name, const std::optional<std::string>& error_message);

  private:
    bool stopped() const { return stopped_ && stopped_(); }
    bool spectrum_analyzer() const;
    // Runs the peak script: the capture it wrote in this run (a differential
    // waveform or a trace), or the failure to tell the operator.
    struct PeakCapture {
        std::optional<std::filesystem::path> file;
        std::string failure;
        bool unreachable = false;  // the instrument did not answer: no other attempt
    };
    boost::asio::awaitable<PeakCapture> grab_peaks(const std::string& pattern_name,
                                                   util::Json commands);
    // The peak list of `capture` written to the pattern's peak file, then checked.
    boost::asio::awaitable<analysis::InterferenceCheck> run_peak_check(
        std::string pattern_name, double voltage_V, std::filesystem::path capture);
    // The notice of a check that found no disturber or no dual tone; false
    // when the check found both.
    bool notify_missing_signal(const std::string& pattern_name,
                               const analysis::InterferenceCheck& check, DisturberOutcome& outcome);
    bool send_notice(const std::string& pattern_name, util::Json payload);
    std::string text(const std::vector<std::string>& path, const util::Json& params = {});

    config::ConfigStore& store_;
    TestSession& session_;
    instruments::InstrumentSessions& instruments_;
    TextLookup texts_;
    instruments::ScriptExecutor* executor_ = nullptr;
    std::function<bool()> stopped_;
};

}  // namespace kesta::sequencer
