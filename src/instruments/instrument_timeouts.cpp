#include "instruments/instrument_timeouts.hpp"

#include <algorithm>
#include <cmath>

namespace kesta::instruments {

namespace {

// An acquisition beyond its record: transfer and processing per point.
constexpr double PROCESSING_S_PER_POINT = 1e-7;
constexpr std::chrono::milliseconds UNKNOWN_RECORD_TIMEOUT{30000};
constexpr double SWEEP_FACTOR = 3.0;
// A point of a swept trace takes at least this long, whatever the filter.
constexpr double MIN_S_PER_POINT = 1e-5;

}  // namespace

milliseconds work_time_out(double expected_seconds) {
    if (!std::isfinite(expected_seconds) || expected_seconds < 0) return MAX_WORK_TIMEOUT;
    const double ms = (3 * expected_seconds + 10) * 1000;
    return std::min(MAX_WORK_TIMEOUT, milliseconds(std::llround(ms)));
}

milliseconds acquisition_time_out(std::optional<std::size_t> points,
                                  std::optional<double> sample_rate) {
    if (!points) return UNKNOWN_RECORD_TIMEOUT;
    const double n = static_cast<double>(*points);
    const double record = sample_rate && *sample_rate > 0 ? n / *sample_rate : 0.0;
    return work_time_out(record + n * PROCESSING_S_PER_POINT);
}

milliseconds network_analyzer_time_out(double averages, double points, double bandwidth_hz) {
    if (!(bandwidth_hz > 0) || !(points > 0)) return work_time_out(-1);
    return work_time_out(std::max(1.0, averages) * points / bandwidth_hz);
}

milliseconds spectrum_analyzer_time_out(double sweeps, double span_hz, double rbw_hz,
                                        double points) {
    if (!(rbw_hz > 0)) return work_time_out(-1);
    const double sweep =
        std::max(SWEEP_FACTOR * span_hz / (rbw_hz * rbw_hz), points * MIN_S_PER_POINT);
    return work_time_out(std::max(1.0, sweeps) * sweep);
}

}  // namespace kesta::instruments
