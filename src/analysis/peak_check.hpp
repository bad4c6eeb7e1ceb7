#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::analysis {

// Receives the progress lines of a check; empty means the system log.
using PeakCheckLogger = std::function<void(const std::string&)>;

struct FreqLevel {
    double freq_hz = 0, level_dbm = 0;
};

struct DualToneCheck {
    bool check_passed = false;
    bool found_freq_min = false, found_freq_max = false;
    std::optional<FreqLevel> freq_min_match, freq_max_match;
    std::optional<std::string> error_message;
};

struct InterferenceCheck {
    bool check_passed = false;
    std::optional<double> strongest_signal_dBm, interference_signal_dBm, difference;
    double target_difference = 7.0;
    std::optional<double> deviation;
    std::optional<double> ideal_voltage_V, ideal_voltage_mV;
    std::optional<std::string> error_message;
    bool dt_signal_not_found = false;
    bool interference_not_found = false;
    std::optional<double> suggested_voltage_mV;

    // Flags and voltages appear only when set.
    util::Json to_json() const;
};

inline constexpr double TOLERANCE_DB = 0.3;

// Checks "{code_pattern}_peak.txt" in `data_dir`. `data_rate` is the
// configured rate text ("10Gbps"). Never throws.
InterferenceCheck check_peak_file_for_pattern(const std::string& code_pattern, int dt_number,
                                              const std::filesystem::path& data_dir = "data",
                                              double current_voltage_V = 0.3, bool is_rsa = false,
                                              std::string_view data_rate = "10Gbps",
                                              const PeakCheckLogger& logger = {});

// Both tones present, the disturber in 44..46 MHz 7 dB below the strongest
// other line within 0.3 dB, and otherwise the generator voltage that would
// put it there. Never throws.
InterferenceCheck check_interference_amplitude(const std::filesystem::path& peak_file_path,
                                               int dt_number, double current_voltage_V, bool is_rsa,
                                               std::string_view data_rate = "10Gbps",
                                               const PeakCheckLogger& logger = {});

// Tones A and B (MHz) of dual tone 1..5 at the data rate. Throws
// std::invalid_argument with the operator's message for a bad number or rate.
std::pair<double, double> get_dual_tone_frequencies(int dt_number, std::string_view data_rate,
                                                    const PeakCheckLogger& logger = {});
std::pair<double, double> get_dual_tone_frequencies(std::string_view dt_number,
                                                    std::string_view data_rate,
                                                    const PeakCheckLogger& logger = {});

// Targets and delta in MHz, pair frequencies in Hz.
DualToneCheck check_dt_frequency(std::span<const FreqLevel> freq_amp_pairs, double dt_freq_min,
                                 double dt_freq_max, double delta = 1,
                                 const PeakCheckLogger& logger = {});

// Peak list parsers; on a format problem they set result.error_message and
// answer an empty list.
std::vector<FreqLevel> GetFrequencyFromPeak(std::string_view content, InterferenceCheck& result,
                                            const PeakCheckLogger& logger = {});
std::vector<FreqLevel> GetFrequencyFromRsaPeak(std::string_view content, InterferenceCheck& result,
                                               const PeakCheckLogger& logger = {});

}  // namespace kesta::analysis
