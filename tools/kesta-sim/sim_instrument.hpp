#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesta-sim/absent_commands.hpp"
#include "kesta-sim/bench.hpp"
#include "kesta-sim/scpi_table.hpp"
#include "util/json_file.hpp"

namespace kesta::sim {

struct Identity {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string version;
};

// One entry of an IEEE 488.2 error queue.
struct ScpiError {
    int code = 0;
    std::string message;
    std::string command;  // what caused it
    // -113,"Undefined header"
    std::string text() const;
};

using SimClock = std::chrono::steady_clock;

// One simulated instrument: its identity, its settings, an error queue, the
// IEEE 488.2 status registers and the command table it answers. A command
// outside the table, or one its family lacks (ABSENT_COMMANDS), adds -113
// "Undefined header" to the queue; a query of either gets no reply, as a real
// instrument lets the reader time out. Work that takes instrument time (an
// acquisition, a sweep with its averages, a calibration standard) keeps the
// instrument busy; *OPC? and *WAI hold replies until it is done. Kinds add
// their commands in their constructor; all four of a lab share one bench.
class SimInstrument {
  public:
    // Without a bench the instrument gets one of its own.
    SimInstrument(std::string kind, Identity identity, std::shared_ptr<Bench> bench = nullptr);
    virtual ~SimInstrument() = default;
    SimInstrument(const SimInstrument&) = delete;
    SimInstrument& operator=(const SimInstrument&) = delete;

    const std::string& kind() const { return kind_; }
    // The identity reply; a raw text replaces the four fields (for faulty replies).
    void set_identity_text(std::string text) { identity_text_ = std::move(text); }
    std::string identity_text() const;

    // Executes one message (commands separated by ";"): the reply, or
    // nothing when no command in it is a query.
    std::optional<std::string> execute(std::string_view message);
    // The earliest time a reply of the last message may leave: the end of
    // the work *OPC?, *WAI or a blocking command waited for.
    SimClock::time_point reply_ready_at() const { return reply_after_; }
    SimClock::time_point busy_until() const { return busy_until_; }

    // The last commands received, oldest first (at most HISTORY of them).
    const std::vector<std::string>& history() const { return history_; }
    std::uint64_t command_count() const { return commands_; }
    const std::deque<ScpiError>& errors() const { return errors_; }
    const ScpiTable& table() const { return table_; }
    Bench& bench() { return *bench_; }

    // *RST and *CLS together, and the command count back to zero; an
    // instrument left by a previous user is left so again.
    void reset_all();
    // Puts the instrument in the state a previous user could leave it in
    // (averaging, automatic settings, binary formats, a stale error), now
    // and after every reset_all.
    void set_leftover(bool on);
    // The instrument's part of the lab's state line.
    virtual util::Json state() const;

    // A hung instrument: while stopped it takes messages without acting on
    // them or answering; once continued it works through what it took, in
    // order, and answers late. The servers hold the messages; they count
    // them here.
    void set_stopped(bool stopped);
    bool stopped() const { return stopped_; }
    void note_held(std::size_t messages = 1) { held_ += messages; }

    static constexpr std::size_t HISTORY = 10000;
    static constexpr std::size_t ERROR_QUEUE = 30;

  protected:
    enum class Arg { Text, Number, Flag };
    // A setting stored under its long-form key: the command form checks and
    // stores its argument, the query form answers it.
    void add_setting(std::string_view pattern, std::string initial, Arg type = Arg::Text,
                     bool query = true);
    void add_command(std::string_view pattern, std::function<void(const ScpiCall&)> action);
    void push_error(int code, std::string message);
    // Long-form key of a header with its suffixes ("CHANNEL2:SCALE"); optional
    // nodes are not part of it.
    static std::string key_of(std::string_view pattern, const ScpiCall& call);
    std::string stored(const std::string& key) const;
    double stored_number(const std::string& key, double fallback) const;
    bool stored_flag(const std::string& key) const;
    // ON/1 or OFF/0 in any case; absent for anything else.
    static std::optional<bool> flag_value(std::string_view text);
    // Work that starts when the work before it ends and takes `duration`.
    void occupy(SimClock::duration duration);
    // Replies from now on wait until the present work is done.
    void hold_replies();
    // The defaults of *RST.
    void preset();
    // Called by *RST after the settings went back to their defaults.
    virtual void on_reset() {}
    // Called after every command, for kinds whose settings act on the bench.
    virtual void after_command() {}
    // *TRG: a bus trigger, for the kinds that have one.
    virtual void on_trigger() {}
    // The kind's part of set_leftover.
    virtual void apply_leftover() {}
    // Whether replies carry their header after *RST.
    void set_default_header(bool on) { default_header_ = header_on_ = on; }
    // SYSTem:ERRor? answers the number alone unless asked for the text (STRing),
    // as the oscilloscope's dialect does.
    void set_error_number_only() { error_number_only_ = true; }

    ScpiTable table_;
    std::map<std::string, std::string> settings_;
    bool header_on_ = false;  // replies carry their header
    std::shared_ptr<Bench> bench_;

  private:
    std::optional<std::string> execute_one(std::string_view command);
    void restore_defaults();
    void add_common_commands();
    int status_byte() const;

    std::string kind_;
    Identity identity_;
    std::optional<std::string> identity_text_;
    ScpiTable absent_;
    std::vector<std::string> history_;
    std::deque<ScpiError> errors_;
    std::uint64_t commands_ = 0;
    std::string current_;
    std::map<std::string, std::string> defaults_;
    bool default_header_ = false;
    bool error_number_only_ = false;
    bool leftover_ = false;
    bool stopped_ = false;
    std::uint64_t held_ = 0;  // messages that came while stopped
    // IEEE 488.2 standard event status register, its enable mask and the
    // service request enable mask.
    int esr_ = 0, ese_ = 0, sre_ = 0;
    std::optional<SimClock::time_point> opc_at_;  // *OPC sets bit 0 then
    SimClock::time_point busy_until_{};
    SimClock::time_point reply_after_{};
};

// The oscilloscope: four channels on the fixture, math functions, one
// acquisition at a time, signed 16-bit waveform codes clipped at the screen
// edges and scaled by the preamble, a displayed window set by the time base,
// the droop measurement, FFT peaks and a screen image.
class SimScope : public SimInstrument {
  public:
    explicit SimScope(Identity identity, std::shared_ptr<Bench> bench = nullptr);
    // Codes answered by every ":WAV:DATA?" instead of an acquisition (transport tests).
    void set_waveform_codes(std::vector<std::int16_t> codes) { fixed_codes_ = std::move(codes); }
    util::Json state() const override;

    struct Capture {
        std::vector<std::int16_t> codes;  // 0 is the screen centre, the channel offset
        double yinc = 0, offset = 0;
    };
    const Capture& capture(int channel) const { return captures_[channel - 1]; }
    // A new acquisition of the channels (1..4; empty: the displayed ones)
    // with the present settings; the others hold no data until acquired.
    void acquire(std::vector<int> channels = {});

    // The displayed window, seconds from the trigger.
    struct Window {
        double from = 0, to = 0;
    };
    Window displayed_window() const;
    // The record as acquired: its first sample's time from the trigger.
    double record_start() const;
    double sample_rate() const;
    // The record length an acquisition takes with the present settings.
    std::size_t record_points() const;

  private:
    void on_reset() override;
    void apply_leftover() override;
    double scale(int channel) const;
    double offset(int channel) const;
    // The volts of one WORD code at the channel's present scale.
    double screen_yinc(int channel) const;
    bool displayed(int channel) const;
    // The two channels function `function` subtracts, once it was set to.
    std::optional<std::pair<int, int>> subtract_operands(int function) const;
    // The last acquisition, made first when there is none or the scope runs
    // and a setting changed since.
    void ensure_acquired();
    std::optional<int> channel_of(std::string_view source) const;
    // Volts of a channel or function in the last acquisition.
    std::optional<std::vector<float>> source_volts(std::string_view source);
    // The samples :WAVeform:DATA? sends: the whole record or its displayed part.
    std::pair<std::size_t, std::size_t> view_range() const;
    std::string waveform_block();
    std::string preamble();
    std::optional<std::string> vtime(const std::string& arguments);
    // The dual tone lines function `function`'s FFT shows, strongest first,
    // within its span and above its peak level.
    std::vector<SpectralLine> fft_peaks(int function);
    SimClock::duration acquisition_time() const;

    std::array<Capture, SCOPE_CHANNELS> captures_{};
    std::vector<float> scratch_, sum_;
    std::vector<std::int16_t> fixed_codes_;
    bool running_ = true;
    bool acquired_ = false;
    std::size_t acquired_points_ = 0;
    double acquired_rate_ = 0, acquired_start_ = 0;
    std::uint64_t bench_revision_ = 0;
};

// The network analyzer: S11 of the pair on its port, corrected once the
// open, short and load standards were measured and saved and while the
// correction is on. A bus-triggered measurement runs its averages in
// instrument time; a continuous one averages as time passes.
class SimVna : public SimInstrument {
  public:
    explicit SimVna(Identity identity, std::shared_ptr<Bench> bench = nullptr);
    // A complete calibration applied to the data.
    bool calibrated() const;
    util::Json state() const override;

  private:
    enum class Standard { None, Open, Short, Load };
    void on_reset() override;
    void apply_leftover() override;
    void on_trigger() override;
    void after_command() override;
    // A standard whose measurement has ended counts as measured.
    void settle_standard();
    void measure_standard(Standard standard);
    std::vector<double> frequencies() const;
    int averages_done() const;
    int sweeps_per_trigger() const;
    SimClock::duration sweep_time() const;
    std::string calibration_key() const;
    // The trace data in the present format: text, or a block for REAL.
    std::optional<std::string> data_reply(const std::vector<double>& values);

    bool open_ = false, short_ = false, load_ = false, calibrated_ = false;
    std::string calibrated_for_;  // frequencies and points the calibration holds for
    std::string method_;
    Standard measuring_ = Standard::None;
    SimClock::time_point standard_done_at_{};
    SimClock::time_point averaging_since_;
    std::optional<SimClock::time_point> triggered_at_;
};

// The spectrum analyzer: a swept trace of the pair on its input over the set
// span; in average mode the sweeps of one measurement are averaged.
class SimRsa : public SimInstrument {
  public:
    explicit SimRsa(Identity identity, std::shared_ptr<Bench> bench = nullptr);
    util::Json state() const override;

  private:
    void on_reset() override;
    void apply_leftover() override;
    int averages_done() const;
    int sweeps_per_measurement() const;
    std::vector<SpectralLine> lines() const;

    SimClock::time_point averaging_since_;
    bool initiated_ = false;
};

// The function generator whose output is the disturber.
class SimAwg : public SimInstrument {
  public:
    explicit SimAwg(Identity identity, std::shared_ptr<Bench> bench = nullptr);
    util::Json state() const override;
    // The operator at the front panel: channel 1 a 45 MHz sine of `vpp`
    // volts peak to peak for a 50 ohm load, its output on; absent: off.
    void set_by_hand(std::optional<double> vpp);

  private:
    void on_reset() override;
    void apply_leftover() override;
    void after_command() override { update_disturber(); }
    void update_disturber();
    // Peak-to-peak volts reaching the fixture's 50 ohm input.
    double output_vpp() const;
};

// Averages a simulated analyzer completes per second.
inline constexpr double VNA_AVERAGES_PER_SECOND = 40.0;
inline constexpr double RSA_AVERAGES_PER_SECOND = 100.0;

}  // namespace kesta::sim
