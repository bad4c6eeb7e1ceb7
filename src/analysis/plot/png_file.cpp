/*
 * Encodes 32-bit pixel rows as an RGB PNG through libpng. write_png checks the buffer and owns the
 * FILE handle, while encode owns the libpng structs and reports failure as a bool, so the
 * exception is thrown after both have been released.
 */
#include "analysis/plot/png_file.hpp"

#include <png.h>

#include <bit>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kesta::analysis::plot {

namespace {

constexpr int ZLIB_LEVEL = 1;

// libpng reports errors by longjmp: nothing with a destructor may live in
// this frame between setjmp and the end.
bool encode(std::FILE* file, const PixelRows& px) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // An error in a later libpng call jumps back here with a non-zero value. The structs are
    // freed, and the file stays open for the caller to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(px.width), static_cast<png_uint_32>(px.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The "up" filter stores each row as its difference from the row above, so repeated rows
    // become zeros that compress well even at a low level.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_level(png, ZLIB_LEVEL);
    png_write_info(png, info);
    // Memory order of a 32-bit pixel: B G R X on little-endian, X R G B on big-endian.
    if constexpr (std::endian::native == std::endian::little) {
        // The header already declares three channels, while the rows carry four bytes per pixel.
        // On writing, the filler setting makes libpng drop the extra byte.
        png_set_bgr(png);
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else {
        png_set_filler(png, 0, PNG_FILLER_BEFORE);
    }
    for (int y = 0; y < px.height; ++y)
        png_write_row(png, px.data.data() + static_cast<std::size_t>(y) * px.stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void write_png(const PixelRows& px, const std::filesystem::path& path) {
    // The stride may exceed 4 * width when rows are padded; the last row must be present at full
    // stride too.
    if (px.width <= 0 || px.height <= 0 || px.stride < 4 * px.width ||
        px.data.size() < static_cast<std::size_t>(px.stride) * px.height)
        throw std::runtime_error("PNG: pixel rows do not match their size");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write chart file " + path.string());
    const bool encoded = encode(file, px);
    // Closing flushes buffered data, so a full disk may show up only here. It runs after a failed
    // encode as well, to release the handle.
    const bool closed = std::fclose(file) == 0;
    if (!encoded || !closed) throw std::runtime_error("cannot write chart file " + path.string());
}

}  // namespace kesta::analysis::plot
