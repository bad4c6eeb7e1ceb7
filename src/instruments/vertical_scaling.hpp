#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "instruments/visa/session.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::instruments {

class InstrumentSessions;
class InstrumentUnreachable;
class ScriptExecutor;

// The signal fills this many of the screen's vertical divisions.
inline constexpr double SCALING_DIVISIONS = 7.2;
inline constexpr double MIN_VERTICAL_SCALE = 1e-06;  // V/div
inline constexpr double MAX_VERTICAL_SCALE = 1.0;    // V/div
inline constexpr double MAX_VERTICAL_OFFSET = 5.0;   // V, either sign
// A written setting that reads back further off than this failed.
inline constexpr double VERTICAL_VERIFY_TOLERANCE = 0.001;

struct VerticalSettings {
    double scale = 0.001;  // V/div
    double offset = 0.0;   // V
};

// max - min in volts; 0.0 for no samples or samples that are not finite.
double _calculate_voltage_amplitude(std::span<const double> voltage_values);

// Scale and offset that put the samples on 7.2 divisions, centred, within
// the instrument's limits. No samples, or samples that are not finite,
// give the safe 0.001 V/div and 0 V.
VerticalSettings _calculate_optimal_vertical_settings(std::span<const double> voltage_values);

// Oscilloscope channel numbers ("1") of one D+/D- pair.
struct DpDnChannels {
    std::string dp, dn;
};

// Which channels one scaling pass adjusts, as the sequencer found them.
struct ScalingChannels {
    enum class Case { Standard, Grouped, Differential };
    Case kind = Case::Standard;
    std::vector<DpDnChannels> pairs;  // Standard: one pair; Grouped: two
    std::string diff;                 // Differential; empty when it has no number
};

struct ChannelSetting {
    std::string channel;  // number
    double scale = 0.0;   // V/div
    double offset = 0.0;  // V
};

// What one pass did: the settings it wrote stay on the instrument even
// when their read-back check failed.
struct ScalingOutcome {
    bool success = false;
    std::vector<ChannelSetting> written;
    // The operator's text when the oscilloscope did not answer or closed its
    // connection: unlike a failed pass, the save cannot go on then.
    std::string unreachable;
    util::Json to_json() const;
};

// The waits of a pass. The defaults are the station's; tests shorten them.
struct ScalingTimings {
    std::chrono::milliseconds write_pause{100};  // after each written setting but the last
    std::chrono::milliseconds settle{2000};      // before the read-back
    // The differential loop's pause after each plain command; absent: the
    // resources-configuration setting scpi_command_pause_s (default 0.1 s).
    std::optional<std::chrono::milliseconds> command_pause;
    std::chrono::milliseconds block_retry_wait{2000};  // before re-asking an empty block
    std::chrono::milliseconds after_write_wait{100};   // after that re-query
};

// The samples of the differential loop.
struct DiffScaleRead {
    bool success = false;
    std::optional<std::vector<double>> samples;  // volts
};

// One automatic vertical scaling pass on the oscilloscope: read a short
// capture, fit scale and offset, write them, let them settle, read them
// back and check them. Never repeated, never thrown out of: every failure
// is a false outcome, logged. Used on the loop only. The entry holds the
// pattern's instruments for the pass; the two adjusters expect their
// caller to hold them.
class VerticalScaling {
  public:
    // A cooperative wait that answers false once its owner has stopped the
    // work (a stopped save); the pass then ends at once as a failure.
    using Sleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;
    // The test definition file as loaded; the pass reads its two top-level
    // command lists default_scpi_auto_scale and default_scpi_auto_scale_diff.
    using Texts = std::function<const util::Json&()>;

    VerticalScaling(config::ConfigStore& store, InstrumentSessions& sessions,
                    ScriptExecutor& executor, Texts texts);

    void set_timings(ScalingTimings timings) { timings_ = timings; }
    void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }

    boost::asio::awaitable<ScalingOutcome> _auto_adjust_vertical_settings(std::string pattern_name,
                                                                          ScalingChannels channels);

    boost::asio::awaitable<ScalingOutcome> _auto_adjust_dp_dn_vertical_settings(
        std::shared_ptr<visa::Session> current_device, std::string dp_channel,
        std::string dn_channel, std::string pattern_name);
    boost::asio::awaitable<ScalingOutcome> _auto_adjust_diff_channel_vertical_settings(
        std::shared_ptr<visa::Session> current_device, std::string diff_channel,
        std::string pattern_name);

    // Runs default_scpi_auto_scale_diff directly on the pattern's instrument
    // (the executor knows no differential read): "{chDiff}" filled,
    // "READWAVEDATA:diff" reads the channel, "DIGITIZE:" acquires and waits,
    // "DELAY:" waits, anything else is written. A failing command is logged
    // and the loop goes on.
    boost::asio::awaitable<DiffScaleRead> _send_scpi_commands_for_diff_auto_scale(
        util::Json scpi_commands, std::string pattern_name, std::string diff_channel);

  private:
    struct Readback;
    boost::asio::awaitable<std::optional<double>> query(std::shared_ptr<visa::Session> session,
                                                        std::string command,
                                                        std::string description);
    boost::asio::awaitable<void> write(std::shared_ptr<visa::Session> session, std::string command);
    // The outcome of a pass whose instrument stopped answering.
    void note_unreachable(const InstrumentUnreachable& e, ScalingOutcome& outcome) const;
    // False once the owner stopped the work.
    boost::asio::awaitable<bool> wait(std::chrono::milliseconds duration);
    // Writes scale and offset of each channel in turn, pausing between them,
    // then settles, reads them back and checks them.
    boost::asio::awaitable<bool> apply_and_verify(std::shared_ptr<visa::Session> session,
                                                  const std::vector<std::string>& channels,
                                                  VerticalSettings settings,
                                                  ScalingOutcome& outcome);
    boost::asio::awaitable<std::optional<std::vector<double>>> read_diff_block(
        std::shared_ptr<visa::Session> session);
    util::Json command_list(const char* key);
    std::chrono::milliseconds command_pause();

    config::ConfigStore& store_;
    InstrumentSessions& sessions_;
    ScriptExecutor& executor_;
    Texts texts_;
    ScalingTimings timings_;
    Sleep sleep_;
};

}  // namespace kesta::instruments
