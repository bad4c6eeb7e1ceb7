#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "instruments/capture/waveform_decode.hpp"
#include "instruments/instrument.hpp"

namespace kesta::instruments {

// The record a script asked the oscilloscope for, as far as its commands say.
struct AcquisitionRequest {
    std::optional<std::size_t> points;
    std::optional<double> sample_rate;  // Hz
};

// The oscilloscope family's dialect: headers and error texts on request,
// the preamble that scales its signed WORD codes, acquisitions that can be
// waited for, channel scale and offset (the voltage at the screen's centre).
class Oscilloscope : public Instrument {
  public:
    explicit Oscilloscope(std::shared_ptr<visa::Session> session)
        : Instrument(std::move(session), config::InstrumentKind::Oscilloscope) {}

    capture::WaveformPreamble preamble();
    // One acquisition of `sources` ("CHANnel1,CHANnel3"), waited for.
    void digitize(std::string_view sources, std::chrono::milliseconds timeout);
    // A single acquisition that is not waited for (the operator's request).
    void single();

    static std::string scale_query(const std::string& channel);
    static std::string offset_query(const std::string& channel);
    static std::string scale_command(const std::string& channel, const std::string& volts);
    static std::string offset_command(const std::string& channel, const std::string& volts);

    // Takes what a plain command of a script asks of the record
    // (":ACQuire:POINts 4000000", ":ACQuire:SRATe 2E+10") into `request`.
    static void note_request(std::string_view command, AcquisitionRequest& request);
    // How long an acquisition of the request may take.
    static std::chrono::milliseconds acquisition_timeout(const AcquisitionRequest& request);

  protected:
    // Without STRing the family answers the number alone.
    std::string error_query() const override { return ":SYSTem:ERRor? STRing"; }
};

}  // namespace kesta::instruments
