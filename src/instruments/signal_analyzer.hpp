#pragma once

#include <string>

#include "instruments/instrument.hpp"

namespace kesta::instruments {

// The settings of a trace, as read back from the analyzer.
struct AnalyzerSettings {
    double center_hz = 0, span_hz = 0, rbw_hz = 0;
    int points = 0;
    int average_count = 0;
    std::string trace_mode;
};

// The spectrum analyzer family's dialect: one measurement of all averages
// started by :INITiate:IMMediate and waited for by *OPC? (the scripts stop
// continuous sweeping and put the trace in average mode), and the settings
// read back for the record beside each trace.
class SignalAnalyzer : public Instrument {
  public:
    explicit SignalAnalyzer(std::shared_ptr<visa::Session> session)
        : Instrument(std::move(session), config::InstrumentKind::SpectrumAnalyzer) {}

    void measure_averages();
    AnalyzerSettings read_settings();
    // Averages x the sweep time of a swept analyzer (about 3 x span / RBW^2).
    std::chrono::milliseconds work_timeout() override;
};

}  // namespace kesta::instruments
