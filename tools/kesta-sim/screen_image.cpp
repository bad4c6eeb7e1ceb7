/*
 * Paints an oscilloscope screen into an in-memory cairo image and returns it as PNG bytes.
 * Background, grid, traces and caption are painted in that order, so traces cover the grid and a
 * later trace covers an earlier one.
 */
#include "kesta-sim/screen_image.hpp"

#include <cairo.h>

#include <algorithm>
#include <memory>

namespace kesta::sim {

namespace {

// Cairo may deliver the PNG in several pieces, so each is added to the string that closure points
// to.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string render_screen_png(const std::vector<ScreenTrace>& traces, const std::string& caption,
                              int width, int height) {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                          cairo_destroy);
    cairo_t* c = cr.get();
    const int footer = 24;
    const double plot_h = height - footer;
    cairo_set_source_rgb(c, 0.05, 0.05, 0.08);
    cairo_paint(c);
    cairo_set_line_width(c, 1);
    cairo_set_source_rgb(c, 0.3, 0.3, 0.3);
    for (int i = 0; i <= 10; ++i) {
        // The half pixel centres the outer lines on a pixel: at width 800 the last one lies at
        // 799.5, still inside the image.
        const double x = 0.5 + (width - 1) * i / 10.0;
        cairo_move_to(c, x, 0);
        cairo_line_to(c, x, plot_h);
    }
    for (int i = 0; i <= 8; ++i) {
        const double y = 0.5 + (plot_h - 1) * i / 8.0;
        cairo_move_to(c, 0, y);
        cairo_line_to(c, width, y);
    }
    cairo_stroke(c);
    for (const auto& t : traces) {
        if (t.codes.empty()) continue;
        cairo_set_source_rgb(c, t.red, t.green, t.blue);
        const std::size_t n = t.codes.size();
        for (int x = 0; x < width; ++x) {
            // Each column covers its share of the samples: 8000 samples on 800 columns give ten
            // per column. With fewer samples than columns, from + 1 keeps the range from being
            // empty, and neighbouring columns repeat a sample.
            const std::size_t from = n * x / width, to = std::max(from + 1, n * (x + 1) / width);
            const auto [lo, hi] =
                std::minmax_element(t.codes.begin() + from, t.codes.begin() + std::min(to, n));
            // Image y grows downwards, so code 32767 lands at 0 and -32768 at plot_h.
            const double y_lo = plot_h * (1 - (*lo + 32768.0) / 65535.0);
            const double y_hi = plot_h * (1 - (*hi + 32768.0) / 65535.0);
            // The half pixel at both ends gives a flat stretch, where y_lo equals y_hi, a line one
            // pixel long; without it the line would have no length and vanish.
            cairo_move_to(c, x + 0.5, y_lo + 0.5);
            cairo_line_to(c, x + 0.5, y_hi - 0.5);
        }
        cairo_stroke(c);
    }
    cairo_set_source_rgb(c, 0.85, 0.85, 0.85);
    cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(c, 13);
    cairo_move_to(c, 8, height - 7);
    cairo_show_text(c, caption.c_str());
    cairo_surface_flush(surface.get());
    std::string png;
    cairo_surface_write_to_png_stream(surface.get(), append, &png);
    return png;
}

}  // namespace kesta::sim
