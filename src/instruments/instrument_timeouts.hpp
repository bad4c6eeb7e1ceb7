#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

// How long the station waits for its instruments and how often it asks
// again. Waits for an instrument's own work (an acquisition, averages, a
// calibration standard) are sized from that work by work_time_out; every
// other time-out and retry count of the instrument layer is here.
namespace kesta::instruments {

using std::chrono::milliseconds;

// Nothing moved on a test session for this long: the instrument did not answer.
inline constexpr milliseconds REPLY_TIMEOUT{10000};
// The screen image, which the family may take ten seconds and more to make.
inline constexpr milliseconds SCREEN_IMAGE_TIMEOUT{20000};
// Opening a session: the connection and, over VXI-11, the portmapper and the link.
inline constexpr milliseconds CONNECT_TIMEOUT{3000};
// One "*IDN?" of a connect or a settings probe: every family answers it at once.
inline constexpr milliseconds IDENTITY_TIMEOUT{3000};
// After a time-out: the device clear that brings a session back in step, and
// the read of the error queue that says why. An instrument that did not
// answer is not waited for long again.
inline constexpr milliseconds RESYNC_TIMEOUT{2000};
inline constexpr milliseconds FAULT_ERROR_QUEUE_TIMEOUT{2000};
// A VXI-11 device ends a read at the time-out it is given; the call waits
// this much longer, so the device's own answer arrives rather than none.
inline constexpr milliseconds RPC_MARGIN{1000};

// A number query whose reply is not a number is asked again, after a pause
// (InstrumentWaits); one that got no answer is not (the instrument would not
// answer the next one either), nor one whose connection closed.
inline constexpr int NUMBER_QUERY_ATTEMPTS = 3;

// What the operator waits at most: from the first query an instrument leaves
// unanswered to the end of the save, and for the start's connect to an
// oscilloscope that does not answer (its identity asked with both line ends).
inline constexpr milliseconds NO_ANSWER_BOUND{30000};
inline constexpr milliseconds START_CONNECT_BOUND{10000};
static_assert(std::max(REPLY_TIMEOUT, SCREEN_IMAGE_TIMEOUT) + RPC_MARGIN + RESYNC_TIMEOUT +
                  RPC_MARGIN + FAULT_ERROR_QUEUE_TIMEOUT + RPC_MARGIN <
              NO_ANSWER_BOUND);
static_assert(CONNECT_TIMEOUT + 2 * IDENTITY_TIMEOUT < START_CONNECT_BOUND);

// The longest wait for an instrument's work.
inline constexpr milliseconds MAX_WORK_TIMEOUT{600000};
// A time-out sized from work that should take `expected_seconds`: a margin
// of three times it and ten seconds more, at most MAX_WORK_TIMEOUT.
milliseconds work_time_out(double expected_seconds);
// An oscilloscope acquisition of `points` at `sample_rate` (Hz): the record
// and its processing. 30 s when the record is not known.
milliseconds acquisition_time_out(std::optional<std::size_t> points,
                                  std::optional<double> sample_rate);
// A network analyzer's `averages` sweeps of `points` at the IF bandwidth
// `bandwidth_hz` (about one bandwidth period a point).
milliseconds network_analyzer_time_out(double averages, double points, double bandwidth_hz);
// A swept analyzer's `sweeps` over `span_hz` at the resolution bandwidth
// `rbw_hz` (about 3 x span / RBW^2 a sweep, at least 10 us a point).
milliseconds spectrum_analyzer_time_out(double sweeps, double span_hz, double rbw_hz,
                                        double points);

}  // namespace kesta::instruments
