#pragma once

#include <filesystem>
#include <optional>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

// Transmit clock frequency and its deviation in ppm (limit +-50, inclusive)
// of a TM 2 differential capture; draws nothing. Never throws: a missing or
// unmeasurable file gives "Clock Frequency" = "N/A" (unit ppm), status FAIL.
AlgorithmResult process_tx_clock_freq(const std::optional<std::filesystem::path>& diff, char pair,
                                      const AnalysisContext& ctx);

AlgorithmResult clock_freq_error_result();

}  // namespace kesta::analysis
