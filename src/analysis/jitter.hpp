#pragma once

#include <filesystem>
#include <optional>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

// RMS period jitter of a master (TM 2) or slave (TM 3) differential capture
// with its trend and histogram image. Never throws: a missing file, an
// unreadable record, too few edges or a drawing failure give the one
// indicator "Jitter" = "N/A" with status FAIL.
AlgorithmResult process_tx_timing_jitter(const std::optional<std::filesystem::path>& diff,
                                         char pair, bool slave, const AnalysisContext& ctx);

// The file-missing and error result of the jitter test.
AlgorithmResult jitter_error_result();

}  // namespace kesta::analysis
