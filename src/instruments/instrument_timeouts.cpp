/*
 * Turns an estimate of work into a wait: 20 s gives 70 s, an unusable estimate gives the longest.
 */
#include "instruments/instrument_timeouts.hpp"

#include <cmath>

namespace kesta::instruments {

milliseconds work_time_out(double expected_seconds) {
    if (!std::isfinite(expected_seconds) || expected_seconds < 0) return MAX_WORK_TIMEOUT;
    const double ms = (3 * expected_seconds + 10) * 1000;
    return std::min(MAX_WORK_TIMEOUT, milliseconds(std::llround(ms)));
}

}  // namespace kesta::instruments
