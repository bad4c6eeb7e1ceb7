#pragma once

namespace kesta::analysis::dsp {

struct Peak {
    double x = 0, y = 0;
};

// Vertex of the parabola through (x1 - h, y0), (x1, y1), (x1 + h, y2).
// Falls back to (x1, y1) when a level is not finite, the three levels make
// no parabola (y0 - 2 y1 + y2 == 0) or the vertex is not finite.
Peak parabola_vertex(double x1, double h, double y0, double y1, double y2);

}  // namespace kesta::analysis::dsp
