/*
 * Averages windowed FFT power over overlapping segments into one spectral density. Both public
 * overloads run the same template, which converts samples to double as it reads them, so float and
 * double records follow identical steps. One FFT plan, window and pair of work buffers serve all
 * segments; only the accumulator carries data from one segment to the next.
 */
#include "analysis/dsp/welch.hpp"

#include <cmath>
#include <complex>
#include <stdexcept>

#include "analysis/dsp/fft.hpp"

namespace kesta::analysis::dsp {

namespace {

template <typename T>
WelchSpectrum welch_impl(std::span<const T> x, double fs, std::size_t nperseg, WindowType type) {
    if (x.empty()) throw std::invalid_argument("welch_density: empty record");
    // Written as a negation so that NaN is rejected along with zero and negative rates.
    if (!(fs > 0) || !std::isfinite(fs))
        throw std::invalid_argument("welch_density: fs must be > 0");
    if (nperseg == 0) throw std::invalid_argument("welch_density: segment length must be > 0");
    if (x.size() < nperseg) nperseg = x.size();

    // Rounds up for odd lengths (5 gives 3) and is never 0, even for length 1. Ten samples in
    // segments of 4 give step 2 and (10 - 4) / 2 + 1 = 4 segments.
    const std::size_t step = nperseg - nperseg / 2;
    const std::size_t segments = (x.size() - nperseg) / step + 1;
    const std::vector<double> w = periodic_window(type, nperseg);
    double w_energy = 0;
    for (double v : w)
        w_energy += v * v;

    const RealFft fft(nperseg);
    AlignedBuffer<double> seg(nperseg);
    AlignedBuffer<std::complex<double>> spec(fft.bins());
    std::vector<double> acc(fft.bins(), 0.0);

    for (std::size_t s = 0; s < segments; ++s) {
        const T* p = x.data() + s * step;
        double sum = 0;
        for (std::size_t i = 0; i < nperseg; ++i)
            sum += static_cast<double>(p[i]);
        const double mean = sum / static_cast<double>(nperseg);
        for (std::size_t i = 0; i < nperseg; ++i)
            seg[i] = (static_cast<double>(p[i]) - mean) * w[i];
        fft.forward(seg, spec);
        for (std::size_t k = 0; k < acc.size(); ++k)
            acc[k] += std::norm(spec[k]);
    }

    WelchSpectrum out;
    out.fs = fs;
    out.segment_length = nperseg;
    out.segments = segments;
    out.density.resize(acc.size());
    const double scale = 1.0 / (fs * w_energy) / static_cast<double>(segments);
    // The last bin is fs / 2 only for even lengths and has no mirror image there. Length 8 has 5
    // bins and doubles 1..3; length 7 has 4 bins and also doubles 1..3.
    const std::size_t last_doubled = nperseg % 2 ? acc.size() : acc.size() - 1;
    for (std::size_t k = 0; k < acc.size(); ++k)
        out.density[k] = acc[k] * scale * (k >= 1 && k < last_doubled ? 2.0 : 1.0);
    return out;
}

}  // namespace

WelchSpectrum welch_density(std::span<const float> x, double fs, std::size_t segment_length,
                            WindowType window) {
    return welch_impl(x, fs, segment_length, window);
}

WelchSpectrum welch_density(std::span<const double> x, double fs, std::size_t segment_length,
                            WindowType window) {
    return welch_impl(x, fs, segment_length, window);
}

}  // namespace kesta::analysis::dsp
