// make_synthetic_capture OUT.bin [SAMPLES]: a jittered 200 MHz clock record.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "formats/kesta_bin.hpp"
#include "synthetic_capture.hpp"
#include "util/logger.hpp"

namespace {

constexpr const char* kUsage =
    "usage: make_synthetic_capture OUT.bin [SAMPLES]\n"
    "Writes a KESTA bin record of a jittered 200 MHz clock at 20 GS/s\n"
    "(SAMPLES samples, default 4000000).\n";

}  // namespace

// Exit codes: 0 when the record was written or help was asked for, 1 when saving failed, 2 for
// wrong arguments.
int main(int argc, char** argv) {
    kesta::util::set_log_to_file(false);
    kesta::util::set_log_to_console(false);
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::cout << kUsage;
        return 0;
    }
    // An option where the file name belongs is a mistake, not a file to write.
    if (argc < 2 || argc > 3 || first.empty() || first.front() == '-') {
        std::cerr << kUsage;
        return 2;
    }
    std::size_t n = 4'000'000;
    if (argc > 2) {
        char* end = nullptr;
        n = std::strtoull(argv[2], &end, 10);
        // The whole argument has to be digits of a number above zero: "1e6" stops at the e and is
        // turned down instead of giving a record of one sample.
        if (end == argv[2] || *end != '\0' || n == 0) {
            std::cerr << "make_synthetic_capture: SAMPLES must be a positive number\n" << kUsage;
            return 2;
        }
    }
    const auto volts = kesta::bench::synthetic_clock_capture(n);
    // 1 / 20e9 s is the spacing the generator assumes; another value here would shift the clock
    // frequency read back from the file.
    return kesta::formats::save_voltage_data_to_bin(volts, argv[1], 1 / 20e9) ? 0 : 1;
}
