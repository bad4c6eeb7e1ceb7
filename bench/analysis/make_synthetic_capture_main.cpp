// make_synthetic_capture OUT.bin [SAMPLES]: a jittered 200 MHz clock record.
#include <cstdlib>
#include <iostream>
#include <string>

#include "formats/kesta_bin.hpp"
#include "synthetic_capture.hpp"
#include "util/logger.hpp"

int main(int argc, char** argv) {
    kesta::util::set_log_to_file(false);
    kesta::util::set_log_to_console(false);
    if (argc < 2) {
        std::cerr << "usage: make_synthetic_capture OUT.bin [SAMPLES]\n";
        return 2;
    }
    const std::size_t n = argc > 2 ? std::stoull(argv[2]) : 4'000'000;
    const auto volts = kesta::bench::synthetic_clock_capture(n);
    return kesta::formats::save_voltage_data_to_bin(volts, argv[1], 1 / 20e9) ? 0 : 1;
}
