#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kesta::config {
class ConfigStore;
}

namespace kesta::instruments {

// How the station waits for an instrument: by the instrument's own word that
// its work is done (*OPC?, the answer of a query, an acquisition that ends),
// or by fixed pauses and settles, for instruments that answer *OPC? before
// their work is done. The resources-configuration setting instrument_wait_mode.
enum class WaitMode { completion, fixed };

// The fixed waits of instrument work. In completion mode only the pause after
// a failed number query is waited; the others give way to *OPC?.
enum class FixedWait {
    command_pause,        // after each plain command of a script
    query_wait,           // before each attempt of a number query
    query_retry_wait,     // after a failed attempt, before the next
    block_retry_wait,     // before re-asking an empty waveform block or trace
    after_requery_wait,   // after that re-query
    scaling_write_pause,  // between the settings a scaling pass writes
    scaling_settle,       // before a scaling pass reads them back
};

std::string_view fixed_wait_name(FixedWait wait);

// Every wait of instrument work, with the station's defaults. A simulated
// bench shortens them through the resources configuration (the *_s settings
// of numeric_settings), so whole tests run in seconds.
struct InstrumentWaits {
    WaitMode mode = WaitMode::completion;
    std::chrono::milliseconds command_pause{100};
    std::chrono::milliseconds query_wait{200};
    std::chrono::milliseconds query_retry_wait{500};
    std::chrono::milliseconds block_retry_wait{2000};
    std::chrono::milliseconds after_requery_wait{100};
    std::chrono::milliseconds scaling_write_pause{100};
    std::chrono::milliseconds scaling_settle{2000};

    bool fixed() const { return mode == WaitMode::fixed; }
    std::chrono::milliseconds of(FixedWait wait) const;
};

// The waits as the resources configuration sets them; an unknown
// instrument_wait_mode is logged and counts as completion.
InstrumentWaits instrument_waits(config::ConfigStore& store);

// Attempts of a number query before it gives up.
inline constexpr int QUERY_ATTEMPTS = 3;

// Time-outs of one reply: the oscilloscope's raw socket, every other session.
inline constexpr std::chrono::milliseconds SCOPE_SOCKET_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds INSTRUMENT_TIMEOUT{10000};
// Reading the error queue after a fault: a unit that does not answer at all
// is not waited for long again.
inline constexpr std::chrono::milliseconds FAULT_ERROR_READ_TIMEOUT{2000};

// Time-outs of work the instrument reports done by *OPC?, sized from the work.
inline constexpr std::chrono::milliseconds MAX_WORK_TIMEOUT{600000};
// A margin of three times the expected seconds and ten seconds more, at most
// MAX_WORK_TIMEOUT; the maximum when the work cannot be sized.
std::chrono::milliseconds work_time_out(double expected_seconds);
// An oscilloscope acquisition of `points` at `sample_rate` (Hz): the record
// and its processing. 30 s when the record is not known.
std::chrono::milliseconds acquisition_time_out(std::optional<std::size_t> points,
                                               std::optional<double> sample_rate);
// A network analyzer's `averages` sweeps of `points` at the IF bandwidth
// `bandwidth_hz` (about one bandwidth period a point).
std::chrono::milliseconds network_analyzer_time_out(double averages, double points,
                                                    double bandwidth_hz);
// A swept analyzer's `sweeps` over `span_hz` at the resolution bandwidth
// `rbw_hz` (about 3 x span / RBW^2 a sweep, at least 10 us a point).
std::chrono::milliseconds spectrum_analyzer_time_out(double sweeps, double span_hz, double rbw_hz,
                                                     double points);

}  // namespace kesta::instruments
