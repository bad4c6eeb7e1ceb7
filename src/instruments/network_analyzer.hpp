#pragma once

#include "instruments/instrument.hpp"

namespace kesta::instruments {

// The network analyzer family's dialect: a measurement with all its averages
// started by one bus trigger and waited for by *OPC? (the scripts set the
// channel to single, bus-triggered, averaging-trigger mode), and the
// correction state a calibration must leave on.
class NetworkAnalyzer : public Instrument {
  public:
    explicit NetworkAnalyzer(std::shared_ptr<visa::Session> session)
        : Instrument(std::move(session), config::InstrumentKind::NetworkAnalyzer) {}

    // Triggers the measurement and returns when its averages are done.
    void measure_averages();
    bool correction_on();
    // Averages x points / IF bandwidth, read from the analyzer.
    std::chrono::milliseconds work_timeout() override;
};

}  // namespace kesta::instruments
