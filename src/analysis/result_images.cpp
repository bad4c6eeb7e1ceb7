/*
 * Builds the names and paths of result images and runs the drawing so that a failed chart does not
 * cost the measurement. A caller makes the path first with result_image_path and hands it to
 * draw_result_image, which either leaves it set or clears it and returns the reason.
 */
#include "analysis/result_images.hpp"

#include <exception>

#include "util/logger.hpp"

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
    // The error is dropped here because draw_result_image creates the folder again and reports
    // what is wrong.
    std::error_code ec;
    std::filesystem::create_directories(ctx.image_dir, ec);
    return ctx.image_dir / result_image_name(pair, kind, timestamp);
}

std::optional<InputProblem> draw_result_image(
    const AnalysisContext& ctx, std::optional<std::filesystem::path>& image,
    const std::function<void(const std::filesystem::path&)>& draw) {
    if (!image) return std::nullopt;
    const std::string folder = ctx.image_dir.string();
    std::error_code ec;
    std::filesystem::create_directories(ctx.image_dir, ec);
    std::string why;
    if (!std::filesystem::is_directory(ctx.image_dir, ec)) {
        // Without an error code the path exists as something else, such as a regular file.
        why = ec ? ec.message() : "not a folder";
    } else {
        try {
            draw(*image);
            return std::nullopt;
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    util::error("结果图片写入失败:", folder, why);
    // Clearing the path keeps the caller from listing an image that was not written.
    image.reset();
    return InputProblem{"image_not_written", folder, why};
}

}  // namespace kesta::analysis
