/*
 * Builds names and paths for result images; the path builder also creates the image directory that
 * the files go into.
 */
#include "analysis/result_images.hpp"

namespace kesta::analysis {

std::string image_timestamp(util::Clock::time_point when) {
    return util::local_time_text("%Y%m%d_%H%M%S", when);
}

std::string result_image_name(char pair, std::string_view kind, std::string_view timestamp) {
    std::string name = "Pair";
    name += pair;
    name += '_';
    name += kind;
    name += '_';
    name += timestamp;
    name += ".png";
    return name;
}

std::filesystem::path result_image_path(const AnalysisContext& ctx, char pair,
                                        std::string_view kind, std::string_view timestamp) {
    // A failed directory creation is ignored here: the path is returned regardless, so the caller
    // must handle a failing write.
    std::error_code ec;
    std::filesystem::create_directories(ctx.image_dir, ec);
    return ctx.image_dir / result_image_name(pair, kind, timestamp);
}

}  // namespace kesta::analysis
