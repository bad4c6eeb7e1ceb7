#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kesta::sim {

// One trace on the oscilloscope screen: signed codes spanning the screen
// height (-32768 bottom, 32767 top) and its colour.
struct ScreenTrace {
    std::span<const std::int16_t> codes;
    double red = 1, green = 1, blue = 0;
};

// A PNG of the screen: graticule of 10 x 8 divisions, each trace drawn as
// the range of its samples per pixel column, and a line of text under it.
std::string render_screen_png(const std::vector<ScreenTrace>& traces, const std::string& caption,
                              int width = 800, int height = 480);

}  // namespace kesta::sim
