/*
 * Checks the numerical building blocks of the analysis code: a first-order band-pass design, the
 * recursion that applies it, interpolated threshold crossings, a line fit over the sample index
 * and a histogram. Expected values come from outside the functions under test: the response is
 * evaluated from the coefficients, the filter output is rebuilt in long double, and the rest is
 * worked by hand. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "analysis/dsp/butterworth.hpp"
#include "analysis/dsp/crossings.hpp"
#include "analysis/dsp/histogram.hpp"
#include "analysis/dsp/line_fit.hpp"

using namespace kesta::analysis::dsp;

namespace {

// z is already the one-sample delay e^(-j 2 pi f / fs), hence the negative angle, so coefficient k
// multiplies z to the power k.
double gain(const TransferFunction2& tf, double f, double fs) {
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * f / fs);
    const auto num = tf.b[0] + tf.b[1] * z + tf.b[2] * z * z;
    const auto den = tf.a[0] + tf.a[1] * z + tf.a[2] * z * z;
    return std::abs(num / den);
}

}  // namespace

TEST(Butterworth, BandEdgesAreHalfPowerAndCentreIsUnity) {
    struct Case {
        double f1, f2, fs;
    };
    for (const Case c : {Case{198e6, 202e6, 20e9}, Case{48e6, 52e6, 20e9}, Case{98e6, 102e6, 1e9},
                         Case{1e3, 4e3, 10e3}}) {
        SCOPED_TRACE(c.f1);
        const auto tf = butter_bandpass_order1(c.f1, c.f2, c.fs);
        EXPECT_EQ(tf.a[0], 1.0);
        // With b[1] = 0 and b[0] + b[2] = 0 the numerator is b[0] (1 - z^2), which vanishes at DC
        // (z = 1) and at Nyquist (z = -1).
        EXPECT_EQ(tf.b[1], 0.0);
        // pre-warped edges land (to rounding of these narrow bands) exactly on the -3 dB points of
        // the digital filter
        EXPECT_NEAR(gain(tf, c.f1, c.fs), std::sqrt(0.5), 1e-9);
        EXPECT_NEAR(gain(tf, c.f2, c.fs), std::sqrt(0.5), 1e-9);
        // The centre is the geometric mean of the edges after tangent warping, mapped back by
        // atan. For 1 and 4 kHz at 10 kHz, tan 18° * tan 72° = 1, so f0 = 10 kHz / 4 = 2.5 kHz,
        // while the geometric mean in hertz would be 2 kHz.
        const double t0 = std::sqrt(std::tan(std::numbers::pi * c.f1 / c.fs) *
                                    std::tan(std::numbers::pi * c.f2 / c.fs));
        const double f0 = std::atan(t0) * c.fs / std::numbers::pi;
        EXPECT_NEAR(gain(tf, f0, c.fs), 1.0, 1e-9);
        EXPECT_NEAR(tf.b[0] + tf.b[1] + tf.b[2], 0.0, 1e-18);  // no DC
        EXPECT_LT(gain(tf, c.fs / 2 * 0.999999, c.fs), 1e-5);  // none at Nyquist
    }
}

TEST(Butterworth, RejectsImpossibleBands) {
    EXPECT_THROW(butter_bandpass_order1(0, 1e6, 1e9), std::invalid_argument);
    EXPECT_THROW(butter_bandpass_order1(2e6, 1e6, 1e9), std::invalid_argument);
    // The upper edge lies exactly on Nyquist, so that limit is exclusive.
    EXPECT_THROW(butter_bandpass_order1(1e6, 5e8, 1e9), std::invalid_argument);
    EXPECT_THROW(butter_bandpass_order1(1e6, 2e6, 0), std::invalid_argument);
    // NaN compares false with everything, so a check that only looks for bad values by comparison
    // would let it through.
    EXPECT_THROW(butter_bandpass_order1(1e6, 2e6, std::nan("")), std::invalid_argument);
}

TEST(Butterworth, FilterIsTheDifferenceEquationFromZeroState) {
    const auto tf = butter_bandpass_order1(198e6, 202e6, 20e9);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise;
    std::vector<double> x(5000);
    for (auto& v : x)
        v = noise(rng);
    x[0] = 1.0;
    const auto y = lfilter(tf, x);
    ASSERT_EQ(y.size(), x.size());
    EXPECT_EQ(y[0], tf.b[0] * x[0]);  // nothing before the record
    // The reference carries its last two outputs in long double and leaves out the b[1] term,
    // which is zero for this design.
    long double y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const long double xn2 = n >= 2 ? x[n - 2] : 0.0;
        const long double yn =
            tf.b[0] * (long double)x[n] + tf.b[2] * xn2 - tf.a[1] * y1 - tf.a[2] * y2;
        // The bound is absolute for small outputs and relative for large ones, so samples near
        // zero do not demand impossible precision.
        ASSERT_NEAR(y[n], (double)yn, 1e-12 * (1 + std::abs((double)yn))) << n;
        y2 = y1;
        y1 = yn;
    }
    // the float overload converts each sample and nothing else
    const std::vector<float> xf(x.begin(), x.end());
    // Built from xf, not x, so both calls see the same rounding to float and the outputs can be
    // compared exactly.
    const std::vector<double> xd(xf.begin(), xf.end());
    EXPECT_EQ(lfilter(tf, xf), lfilter(tf, xd));
}

TEST(Crossings, FractionalPositions) {
    struct Case {
        std::vector<double> y;
        std::vector<double> positions;
    };
    const Case cases[] = {
        {{-1, 1}, {0.5}},
        {{-3, 1}, {0.75}},
        {{1, -3}, {0.25}},
        {{-1, 0, 1}, {1, 1}},     // a sample on the threshold: two crossings, one instant
        {{1, 0, 0, -1}, {1, 2}},  // a run of zeros: leaving and re-entering
        {{0, 0, 0}, {}},
        {{2, 2, 2}, {}},
        {{}, {}},
        {{-1, 2, -1, 2}, {1.0 / 3, 1 + 2.0 / 3, 2 + 1.0 / 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threshold_crossings(c.y, 0.0), c.positions);
    EXPECT_EQ(threshold_crossings(std::vector<double>{0.0, 1.0}, 0.5), (std::vector<double>{0.5}));
}

TEST(LineFit, ExactAndLeastSquares) {
    // Index mean 1, value mean 4/3: the cross sum is 4/3 + 5/3 = 3 over a square sum of 2, so the
    // slope is 1.5 and the intercept 4/3 - 1.5 = -1/6.
    const auto fit = fit_line_to_index(std::vector<double>{0, 1, 3});
    EXPECT_DOUBLE_EQ(fit.slope, 1.5);
    EXPECT_DOUBLE_EQ(fit.intercept, -1.0 / 6);

    // edge times of a long record: offset large against the slope
    std::vector<double> t(40000);
    for (std::size_t k = 0; k < t.size(); ++k)
        t[k] = 1e-4 + k * 4.9999e-9;
    const auto big = fit_line_to_index(t);
    EXPECT_NEAR(big.slope / 4.9999e-9, 1.0, 1e-12);
    EXPECT_NEAR(big.intercept, 1e-4, 1e-16);

    // A single point leaves the slope undetermined.
    EXPECT_THROW(fit_line_to_index(std::vector<double>{1.0}), std::invalid_argument);
    EXPECT_THROW(fit_line_to_index(std::vector<double>{}), std::invalid_argument);
}

TEST(Histogram, RangeEdgesAndClosedLastBin) {
    const auto h = histogram(std::vector<double>{0, 1, 2, 3, 4}, 4);
    EXPECT_EQ(h.edges, (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{1, 1, 1, 2}));

    // Equal values span no width, so the range is widened by 0.5 on each side and all seven fall
    // into one bin.
    const auto same = histogram(std::vector<double>(7, 3e-12), 1024);
    EXPECT_EQ(same.edges.front(), 3e-12 - 0.5);
    EXPECT_EQ(same.edges.back(), 3e-12 + 0.5);
    std::uint64_t total = 0, used = 0;
    for (auto c : same.counts) {
        total += c;
        used += c != 0;
    }
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(used, 1u);

    // values sitting on edges that are not exact in binary land in the bin they open
    auto probe = histogram(std::vector<double>{0.0, 0.1}, 1024);
    std::vector<double> on_edges(probe.edges.begin(), probe.edges.end());
    // 1025 edges go into 1024 bins: each bin takes the edge that opens it, and the last also takes
    // the maximum that closes it.
    const auto e = histogram(on_edges, 1024);
    for (std::size_t i = 0; i + 1 < e.counts.size(); ++i)
        ASSERT_EQ(e.counts[i], 1u) << i;
    EXPECT_EQ(e.counts.back(), 2u);

    EXPECT_THROW(histogram(std::vector<double>{}, 10), std::invalid_argument);
    EXPECT_THROW(histogram(std::vector<double>{1.0}, 0), std::invalid_argument);
}
