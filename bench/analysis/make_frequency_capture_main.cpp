// make_frequency_capture psd|two_tone|s2p OUT [SAMPLES]: a TM 5 or TM 4 record
// at 20 GS/s, or a return loss network of 1601 points.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "formats/kesta_bin.hpp"
#include "frequency_capture.hpp"
#include "util/logger.hpp"

namespace {

constexpr const char* kUsage =
    "usage: make_frequency_capture psd|two_tone|s2p OUT [SAMPLES]\n"
    "  psd       a TM 5 record at 20 GS/s (default 8000000 samples)\n"
    "  two_tone  a TM 4 two-tone record at 20 GS/s (default 4000000 samples)\n"
    "  s2p       a Touchstone return loss network of 1601 points\n";

}  // namespace

// Exit codes: 0 when the output was written or help was asked for, 1 when writing failed, 2 for
// wrong arguments.
int main(int argc, char** argv) {
    kesta::util::set_log_to_file(false);
    kesta::util::set_log_to_console(false);
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::cout << kUsage;
        return 0;
    }
    const std::string kind(first);
    // The argument count is tested first, so argv[2] exists by the time its first character is
    // read. With no arguments at all, the empty kind is turned down here as well.
    if (argc < 3 || argc > 4 || (kind != "psd" && kind != "two_tone" && kind != "s2p") ||
        argv[2][0] == '-' || argv[2][0] == '\0') {
        std::cerr << kUsage;
        return 2;
    }
    if (kind == "s2p") {
        std::ofstream s(argv[2]);
        s << "# Hz S RI R 50\n";
        for (int i = 1; i <= 1601; ++i) {
            const double f = i * 312500.0;
            // Magnitude from -28 dB upwards by 12 dB per 500 MHz. At i = 1600, f is 500 MHz: -16
            // dB, a magnitude of about 0.158, at 25 rad.
            const auto v = std::polar(std::pow(10, (-28 + 12 * f / 500e6) / 20), f * 5e-8);
            s << f << ' ' << v.real() << ' ' << v.imag() << " 0 0 0 0 0 0\n";
        }
        // A stream that could not be opened stays failed through every later <<, so this one test
        // covers the opening too.
        return s ? 0 : 1;
    }
    std::size_t n = kind == "psd" ? 8'000'000 : 4'000'000;
    if (argc > 3) {
        char* end = nullptr;
        n = std::strtoull(argv[3], &end, 10);
        // Turns down text without leading digits, text with something after the number, and zero.
        // "8M" parses as 8 but leaves end on the M, so it is not taken for 8 samples.
        if (end == argv[3] || *end != '\0' || n == 0) {
            std::cerr << "make_frequency_capture: SAMPLES must be a positive number\n" << kUsage;
            return 2;
        }
    }
    const auto volts = kind == "psd" ? kesta::bench::synthetic_psd_capture(n)
                                     : kesta::bench::synthetic_two_tone_capture(n);
    // Both kinds are saved at a sample interval of 50 ps, the 20 GS/s for which the generators
    // compute their waveforms.
    return kesta::formats::save_voltage_data_to_bin(volts, argv[2], 1 / 20e9) ? 0 : 1;
}
