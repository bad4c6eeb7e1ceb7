#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "analysis/dsp/window.hpp"

namespace kesta::analysis::dsp {

// One-sided power spectral density by Welch's method.
struct WelchSpectrum {
    std::vector<double> density;  // V^2/Hz at k * fs / segment_length, k = 0 .. segment_length/2
    double fs = 0;                // Hz
    std::size_t segment_length = 0;
    std::size_t segments = 0;
    double frequency(std::size_t k) const { return static_cast<double>(k) * fs / segment_length; }
};

// Segments of `segment_length` samples start every segment_length / 2 samples;
// samples after the last whole segment are not used. Each segment's mean is
// removed before the periodic window is applied; |FFT|^2 / (fs * sum w^2),
// doubled except at 0 Hz and (even lengths) fs / 2, averaged over segments.
// A record shorter than one segment is one segment of its own length.
// Throws std::invalid_argument for an empty record, fs <= 0 or a zero length.
WelchSpectrum welch_density(std::span<const float> x, double fs, std::size_t segment_length,
                            WindowType window);
WelchSpectrum welch_density(std::span<const double> x, double fs, std::size_t segment_length,
                            WindowType window);

}  // namespace kesta::analysis::dsp
