#pragma once

#include <chrono>

#include "instruments/instrument_waits.hpp"

namespace kesta::testing {

// The waits of instrument work at a millisecond each, for benches whose
// instruments answer at once.
inline instruments::InstrumentWaits short_waits(
    instruments::WaitMode mode = instruments::WaitMode::completion) {
    const std::chrono::milliseconds ms(1);
    instruments::InstrumentWaits waits;
    waits.mode = mode;
    waits.command_pause = waits.query_wait = waits.query_retry_wait = ms;
    waits.block_retry_wait = waits.after_requery_wait = ms;
    waits.scaling_write_pause = waits.scaling_settle = ms;
    return waits;
}

}  // namespace kesta::testing
