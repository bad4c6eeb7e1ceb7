#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::run {

// One moment where the page would wait for the operator: re-cabling for a
// new step, a calibration standard, the device after calibration, the
// disturber's level.
struct Prompt {
    std::string kind;  // cabling, calibration_open|short|load, connect_dut, disturber
    util::Json step;   // the snapshot's current_step
    std::vector<std::string> alerts;
    std::string connection_picture, waveform_picture;  // file names
    std::string connection_caption, waveform_caption;
    std::string message;  // what a calibration or the disturber asks
};

// The prompt of `kind` for the step a testing snapshot shows.
Prompt prompt_from_snapshot(std::string kind, const util::Json& snapshot, std::string message = {});

// What a prompt command finds in its environment (KESTA_PROMPT, KESTA_STEP,
// KESTA_PATTERNS, KESTA_PAIRS, the pictures, ...). `lab_control` is the
// simulated lab's control port, empty for a real bench.
std::vector<std::pair<std::string, std::string>> prompt_environment(const Prompt& prompt,
                                                                    const std::string& station_url,
                                                                    const std::string& lab_control);

// The prompt as an operator at a terminal reads it, several lines.
std::string prompt_text(const Prompt& prompt);

}  // namespace kesta::run
