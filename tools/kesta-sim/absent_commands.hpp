#pragma once

#include <array>
#include <string_view>

namespace kesta::sim {

// Commands the instrument families do not have, although scripts written
// against a description of them might send them. A real unit answers each
// with -113 "Undefined header" and sends nothing for a query, so the caller
// waits for its time-out: the simulated instruments do the same, whatever
// else they answer.
struct AbsentCommand {
    std::string_view kind;  // "scope", "vna", "rsa", "awg"
    std::string_view pattern;
};

inline constexpr std::array<AbsentCommand, 11> ABSENT_COMMANDS = {{
    {"scope", "FUNCtion#:FFT:CENTer"},
    {"scope", "FUNCtion#:FFT:CENTer?"},
    {"scope", "FUNCtion#:FFT:PEAK:TABLe?"},
    {"scope", "WAVeform:POINts:MODE"},
    {"scope", "WAVeform:POINts:MODE?"},
    // Not reliably answered by the family: the preamble holds the reference.
    {"scope", "WAVeform:YREFerence?"},
    {"vna", "SENSe#:AVERage:CURRent:COUNt?"},
    {"rsa", "[:SENSe]:AVERage:STATe"},
    {"rsa", "[:SENSe]:AVERage:STATe?"},
    {"rsa", "CALCulate:PEAK:TABLe?"},
    {"rsa", "ABORt"},
}};

}  // namespace kesta::sim
