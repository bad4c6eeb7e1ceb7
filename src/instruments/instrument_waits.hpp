#pragma once

#include <chrono>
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

// Every wait of instrument work. The values come from the resources
// configuration (the *_s settings of numeric_settings, which hold the
// defaults); a simulated bench shortens them there, so whole tests run in
// seconds.
struct InstrumentWaits {
    WaitMode mode = WaitMode::completion;
    std::chrono::milliseconds command_pause{};
    std::chrono::milliseconds query_wait{};
    std::chrono::milliseconds query_retry_wait{};
    std::chrono::milliseconds block_retry_wait{};
    std::chrono::milliseconds after_requery_wait{};
    std::chrono::milliseconds scaling_write_pause{};
    std::chrono::milliseconds scaling_settle{};

    bool fixed() const { return mode == WaitMode::fixed; }
    std::chrono::milliseconds of(FixedWait wait) const;
};

// The waits as the resources configuration sets them; an unknown
// instrument_wait_mode is logged and counts as completion.
InstrumentWaits instrument_waits(config::ConfigStore& store);

}  // namespace kesta::instruments
