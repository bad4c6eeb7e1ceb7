#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "analysis/algorithm_result.hpp"
#include "util/time_stamp.hpp"

namespace kesta::analysis {

// Local time as "%Y%m%d_%H%M%S", the suffix of every result image name.
std::string image_timestamp(util::Clock::time_point when = util::Clock::now());

// "Pair{pair}_{kind}_{timestamp}.png", e.g. kind "Jitter_master", "PSD",
// "Powerlevel", "SFDR_P3", "SFDR_P3_nonlinear", "MDI_Return_Loss".
std::string result_image_name(char pair, std::string_view kind, std::string_view timestamp);

// The image path in the context's image directory, which is created.
std::filesystem::path result_image_path(const AnalysisContext& ctx, char pair,
                                        std::string_view kind, std::string_view timestamp);

}  // namespace kesta::analysis
