// Resident memory of the simulated lab over 1,000 captures of a grouped
// step (two pairs, four channels, D+ and D- blocks of two of them). Prints
// the figures; asserts nothing.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "kesta-sim/sim_lab.hpp"

namespace {

// Matches the name with its colon at the start of a line. For "VmRSS:   20480 kB", stol skips the
// blanks and stops at the unit, giving 20480. A missing field gives -1, which the callers'
// division by 1024 prints as 0.
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int captures = argc > 1 ? std::stoi(argv[1]) : 1000;
    // Kept as text because it is only appended to the scope command and printed.
    const std::string points = argc > 2 ? argv[2] : "1000000";
    std::map<std::string, kesta::sim::Identity> ids;
    for (const char* k : {"scope", "vna", "rsa", "awg"})
        ids[k] = {"KESTA", "M", "S", "1"};
    kesta::sim::SimLab lab(ids, 1);
    const char* modes[] = {"MODE PAIR_A_TM_2_MASTER,PAIR_B_TM_2_MASTER",
                           "MODE PAIR_A_TM_5,PAIR_B_TM_5", "MODE PAIR_A_TM_4_P3,PAIR_B_TM_4_P3",
                           "MODE PAIR_A_TM_6_NEGATIVE,PAIR_B_TM_6_NEGATIVE"};
    auto& scope = lab.scope();
    scope.execute(":SYSTem:HEADer OFF;:WAVeform:STReaming OFF;:ACQuire:POINts " + points);
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (int i = 1; i <= captures; ++i) {
        // The mode changes with every capture, starting at modes[1], so all four signal kinds have
        // been made after four captures.
        lab.control(modes[i % 4]);
        scope.execute(":DIGitize");
        for (const char* ch : {"CHANnel1", "CHANnel3", "CHANnel2", "CHANnel4"}) {
            scope.execute(std::string(":WAVeform:SOURce ") + ch);
            // Only the size is kept; the block itself is dropped at once and does not add to the
            // resident memory.
            bytes += scope.execute(":WAVeform:DATA?")->size();
        }
        // By capture 10 each mode has run at least twice, so growth between the later reports is
        // not first-use allocation of a mode.
        if (i == 10 || i == 100 || i == captures)
            std::cout << "after " << i << " captures of " << points << " points: VmRSS "
                      << status_kb("VmRSS") / 1024 << " MB, VmHWM " << status_kb("VmHWM") / 1024
                      << " MB" << std::endl;
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << captures << " captures, " << bytes / 1e6 << " MB of blocks in " << s << " s ("
              << s / captures * 1000 << " ms a capture)" << std::endl;
}
