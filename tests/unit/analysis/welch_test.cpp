/*
 * Checks the spectral helpers (periodic windows, Welch density, real FFT, parabola peak) against
 * references worked out in the tests themselves. Seeded noise goes both through the fast density
 * code and through a direct quadratic sum, and the two spectra are compared with a tolerance tied
 * to the spectrum's peak. Tones and white noise are then compared with closed formulas, which
 * would also catch a scaling error shared by both routes. The other tests pin down refused
 * arguments, equal results across threads and the fallbacks for degenerate peaks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analysis/dsp/fft.hpp"
#include "analysis/dsp/parabola.hpp"
#include "analysis/dsp/welch.hpp"
#include "analysis/dsp/window.hpp"

namespace dsp = kesta::analysis::dsp;
using std::numbers::pi;

namespace {

// Straight from the definitions, O(N^2): the reference the fast path must meet.
std::vector<double> naive_welch(const std::vector<double>& x, double fs, std::size_t n,
                                dsp::WindowType type) {
    // Dividing by n, not n - 1, makes the window periodic: the sample that would repeat w[0] falls
    // just outside the array.
    std::vector<double> w(n);
    for (std::size_t k = 0; k < n; ++k) {
        double a = 2 * pi * k / n;
        w[k] = type == dsp::WindowType::Hann ? 0.5 - 0.5 * std::cos(a)
                                             : 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
    }
    double s2 = 0;
    for (double v : w)
        s2 += v * v;
    std::vector<double> out(n / 2 + 1, 0.0);
    std::size_t count = 0;
    // The hop is n - n/2, so odd lengths round it up: n = 64 steps by 32, n = 33 by 17. Samples
    // after the last whole segment are left out. The record must hold at least n samples, or count
    // stays 0 and the averages below divide by it.
    for (std::size_t start = 0; start + n <= x.size(); start += n - n / 2, ++count) {
        double mean = 0;
        for (std::size_t i = 0; i < n; ++i)
            mean += x[start + i];
        mean /= n;
        for (std::size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> acc = 0;
            // The product k * i is reduced modulo n while still an integer, so the angle stays
            // within one turn and keeps its precision at high bins.
            for (std::size_t i = 0; i < n; ++i)
                acc +=
                    (x[start + i] - mean) * w[i] * std::polar(1.0, -2 * pi * double(k * i % n) / n);
            // Dividing by fs times the window's energy turns the squared magnitude into power per
            // hertz, whatever the window.
            double p = std::norm(acc) / (fs * s2);
            // A one-sided density folds the negative frequencies onto the positive ones, hence the
            // factor 2. Bin 0 has no mirror image, nor has bin n/2 when n is even. With n = 33 the
            // last bin is 16 and is still doubled.
            out[k] += (k == 0 || (n % 2 == 0 && k == n / 2)) ? p : 2 * p;
        }
    }
    for (double& v : out)
        v /= count;
    return out;
}

// The fixed seed makes each run repeat the same samples, so a failure can be reproduced.
std::vector<double> noise(std::size_t n, unsigned seed, double sigma = 1.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> d(0.0, sigma);
    std::vector<double> x(n);
    for (double& v : x)
        v = d(gen);
    return x;
}

// The allowed error is a fraction of the largest expected value, not of each bin, because bins
// near zero hold mostly rounding error. The size check comes first so that the loop cannot index
// past the end of want. A failed ASSERT leaves this helper but not the test that called it.
void expect_close_rel(const std::vector<double>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double peak = 0;
    for (double v : want)
        peak = std::max(peak, std::abs(v));
    for (std::size_t k = 0; k < got.size(); ++k)
        ASSERT_NEAR(got[k], want[k], rel * peak) << "bin " << k;
}

}  // namespace

TEST(Window, PeriodicFormsHaveTheirExactEnergyAndSymmetry) {
    // Periodic windows: sum w^2 is 3N/8 (Hann) and 0.3046 N (Blackman); the
    // symmetric forms of the same length miss both, so a swap shows here.
    struct Case {
        dsp::WindowType type;
        double energy_per_point;
    } cases[] = {{dsp::WindowType::Hann, 0.375}, {dsp::WindowType::Blackman, 0.3046}};
    for (auto c : cases)
        for (std::size_t n : {8u, 8192u, 131072u}) {
            auto w = dsp::periodic_window(c.type, n);
            double s2 = 0;
            for (double v : w)
                s2 += v * v;
            EXPECT_NEAR(s2, c.energy_per_point * n, 1e-9 * n) << n;
            // At the middle the cosine is -1, so both forms reach their top there: 0.5 + 0.5 for
            // Hann and 0.42 + 0.5 + 0.08 for Blackman.
            EXPECT_NEAR(w[n / 2], 1.0, 1e-15);
            // Starts at 1 because w[0] would pair with w[n], which a periodic window does not
            // store.
            for (std::size_t k = 1; k < n / 2; ++k)
                ASSERT_NEAR(w[k], w[n - k], 1e-15);
        }
    // The formula gives 0.42 - 0.5 + 0.08 = 0 at k = 0, so length 1 has to be a special case. A
    // window of zero energy could not be used as a divisor.
    EXPECT_EQ(dsp::periodic_window(dsp::WindowType::Blackman, 1), std::vector<double>{1.0});
    EXPECT_TRUE(dsp::periodic_window(dsp::WindowType::Hann, 0).empty());
}

TEST(Welch, MatchesTheDefinitionForEvenOddAndShortRecords) {
    struct Case {
        std::size_t record, segment, want_segments, want_length;
        dsp::WindowType type;
    } cases[] = {
        {64 * 3 + 31, 64, 5, 64, dsp::WindowType::Blackman},  // tail after the last segment unused
        {64 * 3, 64, 5, 64, dsp::WindowType::Hann},           // exact fit
        {100, 64, 2, 64, dsp::WindowType::Hann},
        {63, 64, 1, 63, dsp::WindowType::Blackman},  // short record, odd length: no Nyquist bin
        {40, 64, 1, 40, dsp::WindowType::Hann},
        {67, 33, 3, 33, dsp::WindowType::Hann},  // odd segment: hop 17, not 16
    };
    // The 67-sample case with segment 33 starts at 0, 17 and 34. A hop of 16 would also give three
    // segments, so there it is the density comparison, not the count, that tells the hops apart.
    for (const auto& c : cases) {
        auto x = noise(c.record, c.record);
        auto got = dsp::welch_density(std::span<const double>(x), 1e6, c.segment, c.type);
        EXPECT_EQ(got.segments, c.want_segments) << c.record;
        EXPECT_EQ(got.segment_length, c.want_length) << c.record;
        // The reference gets the expected length, not the requested one, because a record shorter
        // than the segment is analysed as one segment of its own length.
        expect_close_rel(got.density, naive_welch(x, 1e6, c.want_length, c.type), 1e-12);
        // Mean removal per segment: an offset leaves the spectrum as it was.
        for (auto& v : x)
            v += 0.3;
        auto offset = dsp::welch_density(std::span<const double>(x), 1e6, c.segment, c.type);
        expect_close_rel(offset.density, got.density, 1e-12);
    }
}

TEST(Welch, FloatInputGivesTheSameAsItsDoubleValues) {
    std::vector<float> xf(20000);
    auto x = noise(xf.size(), 7);
    // The order matters: the value is narrowed to float first, then copied back, so both arrays
    // hold exactly the same numbers and the spectra can be compared without a tolerance.
    for (std::size_t i = 0; i < xf.size(); ++i)
        xf[i] = static_cast<float>(x[i]), x[i] = xf[i];
    auto a = dsp::welch_density(std::span<const float>(xf), 2e9, 1024, dsp::WindowType::Hann);
    auto b = dsp::welch_density(std::span<const double>(x), 2e9, 1024, dsp::WindowType::Hann);
    EXPECT_EQ(a.density, b.density);
}

TEST(Welch, TonePowerAndNoiseDensityComeOutAnalytically) {
    const double fs = 20e9;
    const std::size_t n = 8192, len = n * 40;
    // A tone on a bin centre: its bins sum to A^2/2 (Parseval, periodic window).
    const double amp = 0.35;
    // Bin 123 lies far from both ends of the spectrum, so the few bins the window spreads the tone
    // over are all doubled ones.
    const std::size_t k0 = 123;
    std::vector<double> tone(len);
    for (std::size_t i = 0; i < len; ++i)
        tone[i] = amp * std::cos(2 * pi * double(k0 * i % n) / n + 0.4);
    for (auto type : {dsp::WindowType::Hann, dsp::WindowType::Blackman}) {
        auto s = dsp::welch_density(std::span<const double>(tone), fs, n, type);
        // Density times the bin width fs / n gives power per bin. For amplitude 0.35 the sum
        // should be 0.35^2 / 2 = 0.06125.
        double total = 0;
        for (double p : s.density)
            total += p * fs / n;
        EXPECT_NEAR(total / (amp * amp / 2), 1.0, 1e-9);
        // Peak bin: A^2 (sum w)^2 / (2 fs sum w^2).
        auto w = dsp::periodic_window(type, n);
        double s1 = 0, s2 = 0;
        for (double v : w)
            s1 += v, s2 += v * v;
        EXPECT_NEAR(s.density[k0] / (amp * amp * s1 * s1 / (2 * fs * s2)), 1.0, 1e-9);
        EXPECT_DOUBLE_EQ(s.frequency(k0), k0 * fs / n);
    }
    // White noise of variance s^2 has the one-sided density 2 s^2 / fs.
    const double sigma = 0.02;
    // At half overlap, 400 segment lengths yield 799 segments. That much averaging, over thousands
    // of bins as well, is what makes the 1% tolerance below hold.
    auto x = noise(n * 400, 11, sigma);
    auto s = dsp::welch_density(std::span<const double>(x), fs, n, dsp::WindowType::Blackman);
    double mean = 0;
    // The first and last bins are skipped: neither is doubled, and removing the mean also takes
    // power out of bin 0.
    for (std::size_t k = 1; k < s.density.size() - 1; ++k)
        mean += s.density[k];
    mean /= s.density.size() - 2;
    EXPECT_NEAR(mean / (2 * sigma * sigma / fs), 1.0, 0.01);
}

TEST(Welch, RefusesWhatHasNoSpectrum) {
    std::vector<double> empty, one{1.0};
    EXPECT_THROW(dsp::welch_density(std::span<const double>(empty), 1e9, 64, dsp::WindowType::Hann),
                 std::invalid_argument);
    EXPECT_THROW(dsp::welch_density(std::span<const double>(one), 0.0, 64, dsp::WindowType::Hann),
                 std::invalid_argument);
    // NaN makes every ordered comparison false, so a plain test for fs <= 0 would let it through.
    EXPECT_THROW(dsp::welch_density(std::span<const double>(one), NAN, 64, dsp::WindowType::Hann),
                 std::invalid_argument);
    EXPECT_THROW(dsp::welch_density(std::span<const double>(one), 1e9, 0, dsp::WindowType::Hann),
                 std::invalid_argument);
    // One sample minus its own mean is zero, so the result is a single bin of exactly 0 and not
    // NaN.
    auto s = dsp::welch_density(std::span<const double>(one), 1e9, 64, dsp::WindowType::Hann);
    EXPECT_EQ(s.density, std::vector<double>{0.0});
}

TEST(RealFft, SharedPlansGiveIdenticalResultsOnManyThreads) {
    const std::size_t n = 4096;
    auto x = noise(n, 3);
    // Each call builds its own transform and buffers; the threads share just x, which they only
    // read.
    auto run = [&] {
        dsp::RealFft fft(n);
        dsp::AlignedBuffer<double> in(n);
        dsp::AlignedBuffer<std::complex<double>> out(fft.bins());
        for (std::size_t i = 0; i < n; ++i)
            in[i] = x[i];
        fft.forward(in, out);
        return std::vector<std::complex<double>>(out.data(), out.data() + out.size());
    };
    auto ref = run();
    std::vector<std::vector<std::complex<double>>> got(6);
    std::vector<std::thread> threads;
    // The vector got has its full size before any thread starts, so the references stay valid, and
    // each thread writes its own element without a lock.
    for (auto& g : got)
        threads.emplace_back([&] { g = run(); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, ref);
    // Bin 3 by direct summation. Equal results on all threads could still be equally wrong, so
    // this fixes the sign of the exponent and the lack of scaling.
    std::complex<double> x3 = 0;
    for (std::size_t i = 0; i < n; ++i)
        x3 += x[i] * std::polar(1.0, -2 * pi * double(3 * i % n) / n);
    EXPECT_NEAR(std::abs(ref[3] - x3), 0.0, 1e-9);
    EXPECT_THROW(dsp::RealFft(0), std::invalid_argument);
}

TEST(Parabola, VertexAndItsFallbacks) {
    // y = -(x - 10.3)^2 + 5 sampled at 9, 10, 11: vertex exactly recovered.
    auto f = [](double x) { return -(x - 10.3) * (x - 10.3) + 5; };
    // The samples are 3.31, 4.91 and 4.51, so the vertex lies 0.5 * (3.31 - 4.51) / (3.31 - 9.82 +
    // 4.51) = 0.3 steps right of the centre.
    auto v = dsp::parabola_vertex(10, 1, f(9), f(10), f(11));
    EXPECT_NEAR(v.x, 10.3, 1e-12);
    EXPECT_NEAR(v.y, 5.0, 1e-12);
    // Inputs without a usable vertex: a flat line has no curvature, three hold a NaN or an
    // infinity, and in the last the second difference, 4e308, overflows a double. Each must return
    // the centre point unchanged.
    struct Case {
        double y0, y1, y2;
    } fallbacks[] = {
        {-3, -3, -3}, {NAN, 1, 0}, {0, INFINITY, 0}, {0, 1, -INFINITY}, {1e308, -1e308, 1e308}};
    for (auto c : fallbacks) {
        auto p = dsp::parabola_vertex(7.5, 0.5, c.y0, c.y1, c.y2);
        EXPECT_EQ(p.x, 7.5);
        EXPECT_EQ(p.y, c.y1);
    }
}
