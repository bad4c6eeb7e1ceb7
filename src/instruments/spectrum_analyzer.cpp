#include "instruments/spectrum_analyzer.hpp"

#include <algorithm>
#include <cmath>

#include "util/text.hpp"

namespace kesta::instruments {

namespace {

constexpr double SWEEP_FACTOR = 3.0;
// A point of the trace takes at least this long, whatever the filter.
constexpr double MIN_S_PER_POINT = 1e-5;

}  // namespace

void SpectrumAnalyzer::measure_averages() {
    wait_until_done(work_timeout(), ":INITiate:IMMediate");
}

AnalyzerSettings SpectrumAnalyzer::read_settings() {
    AnalyzerSettings s;
    s.center_hz = query_number(":SENSe:FREQuency:CENTer?");
    s.span_hz = query_number(":SENSe:FREQuency:SPAN?");
    s.rbw_hz = query_number(":SENSe:BANDwidth:RESolution?");
    s.points = static_cast<int>(std::lround(query_number(":SENSe:SWEep:POINts?")));
    s.average_count = static_cast<int>(std::lround(query_number(":SENSe:AVERage:COUNt?")));
    s.trace_mode = util::ascii_upper(reply_value(session().query(":TRACe1:MODE?")));
    return s;
}

std::chrono::milliseconds SpectrumAnalyzer::work_timeout() {
    const AnalyzerSettings s = read_settings();
    const double sweeps = s.trace_mode.rfind("AVER", 0) == 0 ? std::max(1, s.average_count) : 1;
    const double sweep = s.rbw_hz > 0 ? std::max(SWEEP_FACTOR * s.span_hz / (s.rbw_hz * s.rbw_hz),
                                                 s.points * MIN_S_PER_POINT)
                                      : -1;
    return work_time_out(sweep < 0 ? -1 : sweeps * sweep);
}

}  // namespace kesta::instruments
