// make_frequency_capture psd|two_tone|s2p OUT [SAMPLES]: a TM 5 or TM 4 record
// at 20 GS/s, or a return loss network of 1601 points.
#include <cmath>
#include <complex>
#include <fstream>
#include <iostream>
#include <string>

#include "formats/kesta_bin.hpp"
#include "frequency_capture.hpp"
#include "util/logger.hpp"

int main(int argc, char** argv) {
    kesta::util::set_log_to_file(false);
    kesta::util::set_log_to_console(false);
    if (argc < 3) {
        std::cerr << "usage: make_frequency_capture psd|two_tone|s2p OUT [SAMPLES]\n";
        return 2;
    }
    const std::string kind = argv[1];
    if (kind == "s2p") {
        std::ofstream s(argv[2]);
        s << "# Hz S RI R 50\n";
        for (int i = 1; i <= 1601; ++i) {
            const double f = i * 312500.0;
            const auto v = std::polar(std::pow(10, (-28 + 12 * f / 500e6) / 20), f * 5e-8);
            s << f << ' ' << v.real() << ' ' << v.imag() << " 0 0 0 0 0 0\n";
        }
        return s ? 0 : 1;
    }
    const std::size_t n = argc > 3 ? std::stoull(argv[3]) : (kind == "psd" ? 8'000'000 : 4'000'000);
    const auto volts = kind == "psd" ? kesta::bench::synthetic_psd_capture(n)
                                     : kesta::bench::synthetic_two_tone_capture(n);
    return kesta::formats::save_voltage_data_to_bin(volts, argv[2], 1 / 20e9) ? 0 : 1;
}
