#pragma once

#include <filesystem>
#include <functional>
#include <optional>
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

// Runs `draw` on `image`, the chart's path (nothing to do when it is unset:
// no charts are drawn). A chart that cannot be written costs only the image:
// `image` is cleared and the answer says why (kind "image_not_written", the
// folder as path), while the caller keeps its values and verdict.
std::optional<InputProblem> draw_result_image(
    const AnalysisContext& ctx, std::optional<std::filesystem::path>& image,
    const std::function<void(const std::filesystem::path&)>& draw);

}  // namespace kesta::analysis
