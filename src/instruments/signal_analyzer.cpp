#include "instruments/signal_analyzer.hpp"

#include <algorithm>
#include <cmath>

#include "util/text.hpp"

namespace kesta::instruments {

void SignalAnalyzer::measure_averages() {
    wait_until_done(work_timeout(), ":INITiate:IMMediate");
}

AnalyzerSettings SignalAnalyzer::read_settings() {
    AnalyzerSettings s;
    s.center_hz = query_number(":SENSe:FREQuency:CENTer?");
    s.span_hz = query_number(":SENSe:FREQuency:SPAN?");
    s.rbw_hz = query_number(":SENSe:BANDwidth:RESolution?");
    s.points = static_cast<int>(std::lround(query_number(":SENSe:SWEep:POINts?")));
    s.average_count = static_cast<int>(std::lround(query_number(":SENSe:AVERage:COUNt?")));
    s.trace_mode = util::ascii_upper(reply_value(session().query(":TRACe1:MODE?")));
    return s;
}

std::chrono::milliseconds SignalAnalyzer::work_timeout() {
    const AnalyzerSettings s = read_settings();
    const double sweeps = s.trace_mode.rfind("AVER", 0) == 0 ? std::max(1, s.average_count) : 1;
    return spectrum_analyzer_time_out(sweeps, s.span_hz, s.rbw_hz, s.points);
}

}  // namespace kesta::instruments
