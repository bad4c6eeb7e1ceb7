#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

// A trapezoid clock whose rising edges cross zero exactly at the given times:
// ramps are linear over +-ramp seconds, so linear interpolation between
// samples recovers each edge time exactly. Falling edges sit half a period
// after each rising edge. Levels are exactly +-amplitude.
struct SyntheticClock {
    double fs = 20e9;
    double period = 5e-9;
    double ramp = 4 / 20e9;
    double amplitude = 0.5;
    double start = 3.3e-10;                   // time of rising edge 0
    std::function<double(long)> edge_offset;  // extra time of rising edge k, s
    bool start_high = false;                  // shift by half a period

    double rising(long k) const {
        return start + static_cast<double>(k) * period + (edge_offset ? edge_offset(k) : 0.0) +
               (start_high ? period / 2 : 0.0);
    }

    double value(double t) const {
        const double base = start + (start_high ? period / 2 : 0.0);
        const long kr = std::lround((t - base) / period);
        const long kf = std::lround((t - base - period / 2) / period);
        const double r = rising(kr);
        const double f = rising(kf) + period / 2;
        const double v = std::abs(t - r) < std::abs(t - f) ? (t - r) / ramp : (f - t) / ramp;
        return amplitude * std::clamp(v, -1.0, 1.0);
    }

    std::vector<double> samples(std::size_t n) const {
        std::vector<double> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = value(static_cast<double>(i) / fs);
        return out;
    }
    std::vector<float> samples_f(std::size_t n) const {
        const auto d = samples(n);
        return {d.begin(), d.end()};
    }
};
