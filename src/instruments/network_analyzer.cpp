/*
 * Starts a measurement, waits for its averages and sizes that wait from settings queried from the
 * analyzer.
 */
#include "instruments/network_analyzer.hpp"

#include <algorithm>

namespace kesta::instruments {

void NetworkAnalyzer::measure_averages() {
    wait_until_done(work_timeout(), ":TRIGger:SEQuence:SINGle");
}

bool NetworkAnalyzer::correction_on() {
    return query_number(":SENSe1:CORRection:STATe?") == 1;
}

std::chrono::milliseconds NetworkAnalyzer::work_timeout() {
    const bool averaging = query_number(":SENSe1:AVERage:STATe?") == 1;
    const double count = averaging ? std::max(1.0, query_number(":SENSe1:AVERage:COUNt?")) : 1.0;
    const double points = query_number(":SENSe1:SWEep:POINts?");
    // 16 averages of 1601 points at 1000 Hz take about 25.6 s, so the wait is about 87 s; a
    // bandwidth of zero passes -1, which yields MAX_WORK_TIMEOUT.
    const double bandwidth = query_number(":SENSe1:BANDwidth?");
    // A sweep takes about one IF bandwidth period per point.
    return work_time_out(bandwidth > 0 ? count * points / bandwidth : -1);
}

}  // namespace kesta::instruments
