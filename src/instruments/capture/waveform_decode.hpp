#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kesta::instruments::capture {

// The fields of :WAVeform:PREamble? that scale a waveform: format
// (0 ASCii, 1 BYTE, 2 WORD), points, x increment, origin and reference,
// y increment, origin (volts) and reference.
struct WaveformPreamble {
    int format = 2;
    std::size_t points = 0;
    double x_increment = 0, x_origin = 0, x_reference = 0;
    double y_increment = 0, y_origin = 0, y_reference = 0;
};

inline constexpr int WORD_FORMAT = 2;

// Throws CaptureRefusal for a reply that is not a preamble, or whose
// increments are not positive, whose values are not finite or are the
// instrument's "no value".
WaveformPreamble parse_preamble(std::string_view reply);

struct DecodeOptions {
    bool signed_codes = true;     // two's complement codes, as this dialect sends them
    bool refuse_clipping = true;  // a capture that leaves the screen is refused
};

struct Waveform {
    std::vector<double> volts;
    double sample_interval = 0;  // s
    std::size_t clipped = 0;     // samples at the screen's edges
};

// Least-significant-byte-first WORD codes to volts by the preamble:
// V = (code - y reference) * y increment + y origin. Refuses (CaptureRefusal)
// a preamble that is not WORD, a block that does not hold its points, codes
// outside the 16-bit span around the reference (decoded with the wrong
// signedness) and, when asked, a capture clipped at the screen's edges.
Waveform decode_waveform(std::span<const std::uint8_t> data, const WaveformPreamble& preamble,
                         DecodeOptions options);

// More samples than this at the screen's edges make a capture clipped.
inline constexpr double CLIPPED_FRACTION_LIMIT = 0.001;

}  // namespace kesta::instruments::capture
