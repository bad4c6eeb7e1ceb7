#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "instruments/instrument_waits.hpp"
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
// The screen's height in divisions.
inline constexpr double SCREEN_DIVISIONS = 8.0;
// A capture fits its screen when it spans at least this share of it and lies
// within its central FIT_MAX_EXTENT: the 90 % a pass aims at keeps a margin
// for a longer record's extremes, and a capture at an edge is clipped.
inline constexpr double FIT_MIN_FILL = 0.30;
inline constexpr double FIT_MAX_EXTENT = 0.95;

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

// Where a capture lies on the screen of its channel's settings.
struct ScreenFit {
    double fill = 0.0;     // peak-to-peak over the screen's height
    bool clipped = false;  // reaches the screen's outer margin
    bool fits = false;     // neither clipped nor under FIT_MIN_FILL
};
ScreenFit screen_fit(std::span<const double> volts, VerticalSettings channel);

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
// when their read-back check failed. `kept`: the channels whose capture fit
// their screen, left as they were.
struct ScalingOutcome {
    bool success = false;
    std::vector<ChannelSetting> written;
    std::vector<std::string> kept;
    // The operator's text when the oscilloscope did not answer or closed its
    // connection: unlike a failed pass, the save cannot go on then.
    std::string unreachable;
    util::Json to_json() const;
};

// The samples of the differential loop.
struct DiffScaleRead {
    bool success = false;
    std::optional<std::vector<double>> samples;  // volts
};

// One automatic vertical scaling pass on the oscilloscope: read a short
// capture, fit scale and offset, write them, wait for them (the settle of
// fixed mode, *OPC? in completion mode), read them back and check them.
// Never repeated, never thrown out of: every failure is a false outcome,
// logged. In completion mode a channel set that was scaled earlier in the
// test is first captured as it stands (default_scpi_screen_check) and kept
// when that capture fits its screen; fixed mode scales at every pass. Used
// on the loop only. The entry holds the pattern's instruments for the pass;
// the two adjusters expect their caller to hold them.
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

    void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }
    // Told as each of a grouped step's two channel sets begins (1 of 2, 2 of 2).
    void set_progress(std::function<void(int set, int sets)> progress) {
        progress_ = std::move(progress);
    }
    // A new test: no channel counts as scaled, so each is scaled before its
    // first capture whatever a previous user left.
    void forget_scaled_channels() { scaled_.clear(); }

    boost::asio::awaitable<ScalingOutcome> _auto_adjust_vertical_settings(std::string pattern_name,
                                                                          ScalingChannels channels);

    boost::asio::awaitable<ScalingOutcome> _auto_adjust_dp_dn_vertical_settings(
        std::shared_ptr<visa::Session> current_device, std::string dp_channel,
        std::string dn_channel, std::string pattern_name);
    boost::asio::awaitable<ScalingOutcome> _auto_adjust_diff_channel_vertical_settings(
        std::shared_ptr<visa::Session> current_device, std::string diff_channel,
        std::string pattern_name);

    // Runs a differential channel's list (default_scpi_auto_scale_diff or
    // default_scpi_screen_check_diff) directly on the pattern's instrument
    // (the executor knows no differential read): "{chDiff}" filled,
    // "READWAVEDATA:diff" reads the channel, "DIGITIZE:" acquires and waits,
    // "DELAY:" waits, anything else is written. A failing command is logged
    // and the loop goes on.
    boost::asio::awaitable<DiffScaleRead> _send_scpi_commands_for_diff_auto_scale(
        util::Json scpi_commands, std::string pattern_name, std::string diff_channel);

  private:
    boost::asio::awaitable<std::optional<double>> query(std::shared_ptr<visa::Session> session,
                                                        std::string command,
                                                        std::string description);
    // The scale and offset of each channel; absent when one is not answered.
    boost::asio::awaitable<std::optional<std::vector<VerticalSettings>>> read_settings(
        std::shared_ptr<visa::Session> session, std::vector<std::string> channels);
    boost::asio::awaitable<void> write(std::shared_ptr<visa::Session> session, std::string command);
    // The outcome of a pass whose instrument stopped answering.
    void note_unreachable(const InstrumentUnreachable& e, ScalingOutcome& outcome) const;
    // False once the owner stopped the work.
    boost::asio::awaitable<bool> wait(std::chrono::milliseconds duration);
    // A fixed wait, told to the sessions first; false once the owner stopped the work.
    boost::asio::awaitable<bool> fixed_wait(FixedWait kind);
    // In completion mode, once each of `channels` was scaled in this test:
    // its capture as it stands may show that the settings can stay.
    bool may_keep(const std::vector<std::string>& channels) const;
    // Whether each capture fits the screen of its channel's settings (logged).
    static bool all_fit(const std::vector<std::string>& channels,
                        const std::vector<VerticalSettings>& settings,
                        const std::vector<std::vector<double>>& captures);
    // Writes scale and offset of each channel in turn, pausing between them,
    // then settles, reads them back and checks them.
    boost::asio::awaitable<bool> apply_and_verify(std::shared_ptr<visa::Session> session,
                                                  const std::vector<std::string>& channels,
                                                  VerticalSettings settings,
                                                  ScalingOutcome& outcome);
    boost::asio::awaitable<std::optional<std::vector<double>>> read_diff_block(
        std::shared_ptr<visa::Session> session);
    util::Json command_list(const char* key);
    // The D+/D- capture of default_scpi_auto_scale or default_scpi_screen_check;
    // an oscilloscope that stopped answering is noted in `outcome`.
    boost::asio::awaitable<std::optional<std::vector<std::vector<double>>>> capture_pair(
        const char* key, std::string dp_channel, std::string dn_channel, std::string pattern_name,
        ScalingOutcome& outcome);

    config::ConfigStore& store_;
    InstrumentSessions& sessions_;
    ScriptExecutor& executor_;
    Texts texts_;
    InstrumentWaits waits_;  // of the pass under way
    Sleep sleep_;
    std::function<void(int, int)> progress_;
    std::set<std::string> scaled_;  // channel numbers scaled in this test
};

}  // namespace kesta::instruments
