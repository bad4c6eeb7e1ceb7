#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::sim {

// What a pair of the virtual PHY transmits, from the code pattern the
// operator set it to.
enum class TestMode { None, Master, Slave, DualTone, Spectrum, Droop, ReturnLoss };

struct DutMode {
    TestMode mode = TestMode::None;
    int dual_tone = 0;       // 1..5 in DualTone
    bool nonlinear = false;  // the fixture injects the generator's disturber
    bool negative = false;   // droop pattern triggered on the negative pulse
};

// The mode a code pattern asks for; absent for a name that is not one.
std::optional<DutMode> mode_from_pattern(std::string_view pattern);
std::string mode_name(const DutMode& mode);

// How far one pair departs from an ideal transmitter. The defaults pass every
// limit with margin.
struct Impairments {
    double ppm = 3.0;              // clock offset, parts per million
    double jitter_ps = 1.0;        // RMS period jitter of the master clock in the 4 MHz band
    double slave_jitter_ps = 1.0;  // the same for the slave clock
    double droop_pct = 2.0;        // droop between the 10 ns and 90 ns points
    double psd_offset_db = 0.0;    // PSD and power level above nominal
    double imd_dbc = -65.0;        // intermodulation products relative to the tones
    double rl_margin_db = 6.0;     // S11 below the return loss limit line

    // False for an unknown name.
    bool set(std::string_view name, double value);
    // Why `value` is no value the impairment can take ("must not be
    // negative"); absent when it can.
    static std::optional<std::string> out_of_range(std::string_view name, double value);
    util::Json to_json() const;
};

// Data rate and Ethernet type (1..5) of the PHY.
struct DutRate {
    double gbps = 10.0;
    int eth_type = 1;
    double scale() const { return gbps / 10.0; }
};

// 10Gbps, 5Gbps or 2.5Gbps with a protocol (IEEE, MGBase-T, NBase-T, case
// ignored); a protocol that does not fit the rate takes the rate's usual one.
std::optional<DutRate> parse_rate(std::string_view data_rate, std::string_view protocol = "");

// The 45 MHz line the function generator injects in the non-linearity set-up.
struct Disturber {
    bool on = false;
    double frequency_hz = 45e6;
    double amplitude_vpp = 0.1;
};

// Volts of the differential signal (peak) in each mode.
inline constexpr double CLOCK_AMPLITUDE = 0.5;
inline constexpr double TONE_AMPLITUDE = 0.2;
inline constexpr double DROOP_AMPLITUDE = 0.5;
// The generator amplitude at which the disturber sits exactly 7 dB below the
// tones: deliberately not the station's 0.3 V starting value.
inline constexpr double DISTURBER_VPP_AT_TARGET = 0.33;

// One spectral line of the differential signal: frequency and peak volts.
struct SpectralLine {
    double frequency_hz = 0;
    double amplitude_v = 0;
};

// The lines a dual-tone pair shows: both tones, the two third-order products
// and, with a non-linear set-up and the generator on, the disturber.
std::vector<SpectralLine> dual_tone_lines(const DutRate& rate, const DutMode& mode,
                                          const Impairments& imp, const Disturber& disturber);

// Power of a line into 100 ohms, dBm.
double line_dbm(const SpectralLine& line);

// S11 of the MDI at each frequency: the return loss limit less the margin and
// a small ripple; `calibrated` false gives what an uncorrected analyzer shows.
std::vector<std::complex<double>> mdi_s11(const DutRate& rate, const Impairments& imp,
                                          std::span<const double> freq_hz, bool calibrated);

// Length of each droop pulse, seconds; the 10 ns and 90 ns points (the
// latter scaled with the rate, as the station's cursor) lie inside it.
double droop_pulse_length(const DutRate& rate);
double droop_late_point(const DutRate& rate);

// Generates one pair's differential waveform into buffers it keeps, so a
// capture after the first allocates nothing. Parameters in, samples out.
class DutSignal {
  public:
    // `out` receives volts at `fs` from a random start (drawn from `rng`),
    // delayed by `skew` seconds: pairs of one PHY draw the same start from
    // their shared clock and differ by their skew only.
    void generate(const DutRate& rate, const DutMode& mode, const Impairments& imp,
                  const Disturber& disturber, double fs, std::span<float> out, std::mt19937_64& rng,
                  double skew = 0);

  private:
    void clock(const DutRate& rate, bool slave, const Impairments& imp, double fs,
               std::span<float> out, std::mt19937_64& rng, double skew);
    void tones(const std::vector<SpectralLine>& lines, double fs, std::span<float> out,
               std::mt19937_64& rng, double skew);
    void spectrum(const DutRate& rate, const Impairments& imp, double fs, std::span<float> out,
                  std::mt19937_64& rng, double skew);
    void droop(const DutRate& rate, const DutMode& mode, const Impairments& imp, double fs,
               std::span<float> out, std::mt19937_64& rng, double skew);

    std::vector<double> edges_;
    // One period of the transmit spectrum signal, designed once per type,
    // offset and rate and then repeated.
    std::vector<float> spectrum_period_;
    int spectrum_type_ = 0;
    double spectrum_offset_ = 0, spectrum_fs_ = 0;
};

// Samples of a PSD-shaped signal of length `n` (a power of two) whose
// spectrum lies between the masks of the Ethernet type at the power level in
// the middle of its limits, raised by `offset_db`.
std::vector<float> design_spectrum_period(int eth_type, double offset_db, double fs, std::size_t n,
                                          std::mt19937_64& rng);

}  // namespace kesta::sim
