#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One simulated instrument: its identity, its settings, an error queue and
// the command table it answers. A command outside the table adds
// -113 "Undefined header" to the queue; a query outside it gets no reply, as
// a real instrument lets the reader time out. Kinds add their commands in
// their constructor; all four of a lab share one bench.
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

    // The last commands received, oldest first (at most HISTORY of them).
    const std::vector<std::string>& history() const { return history_; }
    std::uint64_t command_count() const { return commands_; }
    const std::deque<ScpiError>& errors() const { return errors_; }
    const ScpiTable& table() const { return table_; }
    Bench& bench() { return *bench_; }

    // *RST and *CLS together, and the command count back to zero.
    void reset_all();
    // The instrument's part of the lab's state line.
    virtual util::Json state() const;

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
    // Long-form key of a header with its suffixes ("CHANNEL2:SCALE").
    static std::string key_of(std::string_view pattern, const ScpiCall& call);
    std::string stored(const std::string& key) const;
    double stored_number(const std::string& key, double fallback) const;
    bool stored_flag(const std::string& key) const;
    // ON/1 or OFF/0 in any case; absent for anything else.
    static std::optional<bool> flag_value(std::string_view text);
    // Called by *RST after the settings went back to their defaults.
    virtual void on_reset() {}
    // Called after every command, for kinds whose settings act on the bench.
    virtual void after_command() {}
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

    std::string kind_;
    Identity identity_;
    std::optional<std::string> identity_text_;
    std::vector<std::string> history_;
    std::deque<ScpiError> errors_;
    std::uint64_t commands_ = 0;
    std::string current_;
    std::map<std::string, std::string> defaults_;
    bool default_header_ = false;
    bool error_number_only_ = false;
};

// The oscilloscope: four channels on the fixture, math functions, one
// acquisition at a time, 16-bit waveform codes clipped at the screen edges,
// the droop measurement, an FFT peak table and a screen image.
class SimScope : public SimInstrument {
  public:
    explicit SimScope(Identity identity, std::shared_ptr<Bench> bench = nullptr);
    // Codes answered by every ":WAV:DATA?" instead of an acquisition (transport tests).
    void set_waveform_codes(std::vector<std::uint16_t> codes) { fixed_codes_ = std::move(codes); }
    // Two's complement codes with YREFerence 0, as instruments of this dialect send.
    void set_signed_codes(bool on) { signed_codes_ = on; }
    util::Json state() const override;

    struct Capture {
        std::vector<std::uint16_t> codes;  // offset binary: 32768 is the screen centre
        double yinc = 0, offset = 0;
    };
    const Capture& capture(int channel) const { return captures_[channel - 1]; }
    // A new acquisition of the channels (1..4; empty: the displayed ones)
    // with the present settings; the others hold no data until acquired.
    void acquire(std::vector<int> channels = {});

  private:
    void on_reset() override;
    double scale(int channel) const;
    double offset(int channel) const;
    // The volts of one code at the channel's present scale.
    double screen_yinc(int channel) const;
    bool displayed(int channel) const;
    // The record length ACQuire:POINts asks for, within what the scope holds.
    std::size_t record_points() const;
    // The two channels function `function` subtracts, once it was set to.
    std::optional<std::pair<int, int>> subtract_operands(int function) const;
    // The last acquisition, made first when there is none or the scope runs
    // and a setting changed since.
    void ensure_acquired();
    std::optional<int> channel_of(std::string_view source) const;
    // Volts of a channel or function in the last acquisition.
    std::optional<std::vector<float>> source_volts(std::string_view source);
    std::string waveform_block();
    std::optional<std::string> vtime(const std::string& arguments);
    std::string peak_table();

    std::array<Capture, SCOPE_CHANNELS> captures_{};
    std::vector<float> scratch_;
    std::vector<std::uint16_t> fixed_codes_;
    bool signed_codes_ = false;
    bool running_ = true;
    bool acquired_ = false;
    std::size_t acquired_points_ = 0;
    std::uint64_t bench_revision_ = 0;
};

// The network analyzer: S11 of the pair on its port, corrected once the
// open, short and load standards were measured and saved.
class SimVna : public SimInstrument {
  public:
    explicit SimVna(Identity identity, std::shared_ptr<Bench> bench = nullptr);
    bool calibrated() const { return calibrated_; }
    util::Json state() const override;

  private:
    void on_reset() override;
    std::vector<double> frequencies() const;
    int averages_done() const;

    bool open_ = false, short_ = false, load_ = false, calibrated_ = false;
    std::string method_;
    std::chrono::steady_clock::time_point averaging_since_;
};

// The spectrum analyzer: a swept trace of the pair on its input over the set
// span, and its peak table; averages accumulate over time.
class SimRsa : public SimInstrument {
  public:
    explicit SimRsa(Identity identity, std::shared_ptr<Bench> bench = nullptr);

  private:
    void on_reset() override;
    int averages_done() const;
    std::vector<SpectralLine> lines() const;

    std::chrono::steady_clock::time_point averaging_since_;
};

// The function generator whose output is the disturber.
class SimAwg : public SimInstrument {
  public:
    explicit SimAwg(Identity identity, std::shared_ptr<Bench> bench = nullptr);
    util::Json state() const override;

  private:
    void on_reset() override;
    void after_command() override { update_disturber(); }
    void update_disturber();
};

// Averages a simulated analyzer completes per second.
inline constexpr double VNA_AVERAGES_PER_SECOND = 40.0;
inline constexpr double RSA_AVERAGES_PER_SECOND = 100.0;

}  // namespace kesta::sim
