#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

// S11 of the analyzer's Touchstone file against the return loss limit line.
// The path is used as given. Never throws: a missing file gives "N/A", any
// fault "ERROR".
AlgorithmResult process_mdi_return_loss(const std::optional<std::filesystem::path>& diff, char pair,
                                        const AnalysisContext& ctx);

// Limit in dB at each frequency (Hz); S11 must stay at or below it. Throws
// std::invalid_argument for a type outside 1..5.
std::vector<double> calc_return_loss_thre(int eth_type, std::span<const double> freq_hz);

struct ReturnLossJudgement {
    bool test_fail = false;
    double max_deviation = 0;  // smallest limit - S11, dB
};
ReturnLossJudgement return_loss_judge(std::span<const double> s11_db,
                                      std::span<const double> limit_db);

}  // namespace kesta::analysis
