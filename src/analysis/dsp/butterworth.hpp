#pragma once

#include <array>
#include <span>
#include <vector>

namespace kesta::analysis::dsp {

// Second-order section in numerator/denominator form, a[0] == 1.
struct TransferFunction2 {
    std::array<double, 3> b{};
    std::array<double, 3> a{1.0, 0.0, 0.0};
};

// Digital Butterworth band-pass of order 1 between f_low and f_high (Hz) at
// the sample rate fs (Hz), by the bilinear transform with pre-warped edges.
// Requires 0 < f_low < f_high < fs / 2; throws std::invalid_argument.
TransferFunction2 butter_bandpass_order1(double f_low, double f_high, double fs);

// Direct form II transposed, starting from zero state, so that a run over a
// record equals a one-shot lfilter(b, a, x) of the whole record.
class Iir2Filter {
  public:
    explicit Iir2Filter(const TransferFunction2& tf) : tf_(tf) {}

    double step(double x) {
        const double y = tf_.b[0] * x + z0_;
        z0_ = tf_.b[1] * x - tf_.a[1] * y + z1_;
        z1_ = tf_.b[2] * x - tf_.a[2] * y;
        return y;
    }
    void reset() { z0_ = z1_ = 0.0; }

  private:
    TransferFunction2 tf_;
    double z0_ = 0.0;
    double z1_ = 0.0;
};

// One forward pass with zero initial state.
std::vector<double> lfilter(const TransferFunction2& tf, std::span<const float> x);
std::vector<double> lfilter(const TransferFunction2& tf, std::span<const double> x);

}  // namespace kesta::analysis::dsp
