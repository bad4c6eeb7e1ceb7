/*
 * Makes repeatable test records in volts, one of low-passed noise and one of two tones with their
 * third-order products. Each call seeds its own generator, so equal arguments give the same record
 * and calls share no state.
 */
#include "frequency_capture.hpp"

#include <cmath>
#include <numbers>
#include <random>

namespace kesta::bench {

std::vector<double> synthetic_psd_capture(std::size_t samples, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> d(0.0, 0.55);
    std::vector<double> v(samples);
    double y = 0;
    for (auto& x : v) {
        y = 0.85 * y + 0.15 * d(gen);  // one-pole low-pass: the PSD falls with frequency
        x = y;
    }
    return v;
}

std::vector<double> synthetic_two_tone_capture(std::size_t samples, unsigned seed) {
    const double fs = 20e9, a = 36.71875e6, b = 41.40625e6;
    // Radians per sample for each hertz, so that t below can be the plain sample index.
    const double w = 2 * std::numbers::pi / fs;
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> d(0.0, 0.001);
    std::vector<double> v(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i);
        // The products lie at 2a - b = 32.03125 MHz and 2b - a = 46.09375 MHz, one tone spacing
        // outside the pair.
        v[i] = 0.18 * std::cos(w * a * t) + 0.17 * std::cos(w * b * t) +
               3e-4 * std::cos(w * (2 * a - b) * t) + 2e-4 * std::cos(w * (2 * b - a) * t) + d(gen);
    }
    return v;
}

}  // namespace kesta::bench
