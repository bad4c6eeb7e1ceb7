/*
 * Makes a repeatable clock record by walking through the samples, moving the phase by a small
 * random time at each nominal period and shaping a sine into a clock wave.
 */
#include "synthetic_capture.hpp"

#include <cmath>
#include <numbers>
#include <random>

namespace kesta::bench {

std::vector<double> synthetic_clock_capture(std::size_t samples, double ppm, unsigned seed) {
    const double fs = 20e9;
    // The default 12 ppm gives 200.0024 MHz, just under 100 samples per period.
    const double f = 200e6 * (1 + ppm * 1e-6);
    std::mt19937 rng(seed);
    std::normal_distribution<double> edge(0.0, 1e-12);
    std::normal_distribution<double> noise(0.0, 0.002);
    std::vector<double> out(samples);
    // Phase wanders by a fresh random step each period: period jitter.
    double phase_time = 0;
    double next_period_start = 0;
    const double period = 1 / f;
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / fs;
        while (t >= next_period_start + period) {
            next_period_start += period;
            phase_time += edge(rng);
        }
        // tanh flattens the sine into steep edges and flat tops: at the crest tanh(3) is about
        // 0.995, so the swing is about 0.398 V each way before noise.
        out[i] =
            0.4 * std::tanh(3 * std::sin(2 * std::numbers::pi * f * (t - phase_time))) + noise(rng);
    }
    return out;
}

}  // namespace kesta::bench
