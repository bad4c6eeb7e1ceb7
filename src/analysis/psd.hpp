#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

inline constexpr double DEFAULT_SAMPLE_RATE = 20000000000.0;  // Hz, when a file gives none
inline constexpr double LOAD_RESISTANCE = 100.0;              // ohms
inline constexpr std::size_t PSD_SEGMENT_LENGTH = 8192;

struct PsdAndPowerLevel {
    AlgorithmResult psd_result, powerlevel_result;
};

// PSD against its masks and the power level in 3..400 MHz, from one
// differential waveform file. Never throws: a missing file gives "N/A", any
// fault "ERROR". Images go to ctx.image_dir.
PsdAndPowerLevel process_psd_and_power_level(const std::optional<std::filesystem::path>& diff,
                                             char pair, const AnalysisContext& ctx);

// Upper and lower PSD masks in dBm/Hz at each frequency (Hz); NaN where a
// side has no limit. Throws std::invalid_argument for a negative frequency
// or a type outside 1..5.
struct PsdMasks {
    std::vector<double> upper, lower;
};
PsdMasks cal_eth_psd_thre(int eth_type, std::span<const double> freq_hz);

struct PsdSpectrum {
    std::vector<double> freq_hz, psd_dbm_hz;           // bins from 0 to 3 GHz
    std::vector<double> band_freq_hz, band_power_dbm;  // bins from 3 to 400 MHz
    double power_level_dbm = 0;
};

// Welch PSD of the volts (8192 points, Blackman) and the band power into
// 100 ohms. Throws std::invalid_argument for an empty record.
PsdSpectrum psd_process(std::span<const float> volts, double fs);

struct PsdJudgement {
    bool test_fail = false;
    std::vector<std::uint8_t> upper_fail, lower_fail;
    // With failures minus the largest violation, else the tightest margin.
    double max_deviation = 0;
};
PsdJudgement psd_judge(std::span<const double> psd_dbm_hz, const PsdMasks& masks);

}  // namespace kesta::analysis
