#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace kesta::analysis::plot {

// Rows of opaque pixels as 32-bit words 0xXXRRGGBB (the top byte is ignored),
// `stride` bytes apart: the layout of a cairo image surface.
struct PixelRows {
    std::span<const std::uint8_t> data;
    int width = 0, height = 0, stride = 0;
};

// Writes the pixels as an 8-bit RGB PNG. Charts are flat colours and thin
// lines, so the fast end of zlib with one fixed row filter keeps files small
// at a fraction of the time that searching every filter at the default level
// costs. Throws std::runtime_error when the file cannot be written.
void write_png(const PixelRows& pixels, const std::filesystem::path& path);

}  // namespace kesta::analysis::plot
