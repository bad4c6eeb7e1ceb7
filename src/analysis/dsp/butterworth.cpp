/*
 * Designs a first-order band-pass as one second-order section and runs it over whole records. Both
 * lfilter overloads go through the run template, which starts a new Iir2Filter per call, so no
 * state carries over between records.
 */
#include "analysis/dsp/butterworth.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "util/number_text.hpp"

namespace kesta::analysis::dsp {

TransferFunction2 butter_bandpass_order1(double f_low, double f_high, double fs) {
    // The conditions are written negated so that NaN, which fails every comparison, is rejected
    // too.
    if (!(fs > 0) || !std::isfinite(fs))
        throw std::invalid_argument("butter_bandpass_order1: sample rate must be positive, got " +
                                    util::full_precision(fs));
    if (!(f_low > 0 && f_low < f_high && f_high < fs / 2))
        throw std::invalid_argument("butter_bandpass_order1: need 0 < f_low < f_high < fs/2, got " +
                                    util::full_precision(f_low) + ", " +
                                    util::full_precision(f_high) + " at fs " +
                                    util::full_precision(fs));
    // Pre-warping with tan puts the digital band edges exactly at f_low and f_high. With edges at
    // fs/8 and fs/4, t1 is 0.4142 and t2 is 1, so d is 2, b[0] 0.2929 and a[2] 0.4142.
    const double t1 = std::tan(std::numbers::pi * f_low / fs);
    const double t2 = std::tan(std::numbers::pi * f_high / fs);
    const double beta = t2 - t1;
    const double gamma = t1 * t2;
    const double d = 1.0 + beta + gamma;
    TransferFunction2 tf;
    tf.b = {beta / d, 0.0, -beta / d};
    tf.a = {1.0, 2.0 * (gamma - 1.0) / d, (1.0 - beta + gamma) / d};
    return tf;
}

namespace {
template <typename T>
std::vector<double> run(const TransferFunction2& tf, std::span<const T> x) {
    Iir2Filter filter(tf);
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = filter.step(static_cast<double>(x[i]));
    return y;
}
}  // namespace

std::vector<double> lfilter(const TransferFunction2& tf, std::span<const float> x) {
    return run(tf, x);
}
std::vector<double> lfilter(const TransferFunction2& tf, std::span<const double> x) {
    return run(tf, x);
}

}  // namespace kesta::analysis::dsp
