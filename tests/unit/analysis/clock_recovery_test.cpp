#include "analysis/clock_recovery.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/unit/analysis/synthetic_clock.hpp"

using namespace kesta::analysis;

TEST(ClockRecovery, NominalFrequencyAndLimitsPerType) {
    struct Case {
        int type;
        double freq, limit;
    };
    for (const Case c : {Case{1, 200e6, 5.5e-12}, Case{2, 100e6, 7.2e-12}, Case{3, 50e6, 1e-11},
                         Case{4, 100e6, 7.2e-12}, Case{5, 50e6, 1e-11}, Case{9, 200e6, 5.5e-12}}) {
        EXPECT_EQ(dut_freq_for(c.type), c.freq) << c.type;
        EXPECT_EQ(jitter_limit_for(c.type), c.limit) << c.type;
    }
}

TEST(ClockRecovery, FrequencyLimitIsInclusive) {
    struct Case {
        double ppm;
        bool fails;
    };
    for (const Case c : {Case{50.0, false}, Case{-50.0, false}, Case{0.0, false},
                         Case{50.0001, true}, Case{-50.0001, true}, Case{std::nan(""), true}}) {
        EXPECT_EQ(frequency_deviation_fails(c.ppm), c.fails) << c.ppm;
    }
    // and through the verdict step, from a fitted period
    JitterSeries s;
    s.act_UI = 1.0 / (200e6 * (1 + 60e-6));
    const auto v = _jitter_pos_process(s, 1, 200e6);
    EXPECT_NEAR(v.freq_deviation, 60.0, 1e-6);
    EXPECT_EQ(v.freq_test_fail, 1);
    EXPECT_TRUE(std::isnan(v.jitter_RMS));
}

TEST(ClockRecovery, ThresholdModes) {
    const std::vector<double> tx{3, -1, 0, 10, 2};
    EXPECT_EQ(auto_cdr_threshold(tx, 1), 4.5);
    EXPECT_EQ(auto_cdr_threshold(tx, 0), 2.0);
    EXPECT_EQ(auto_cdr_threshold(tx, 2), 2.8);
    EXPECT_EQ(auto_cdr_threshold(std::vector<double>{1, 4, 2, 3}, 0), 2.5);
    EXPECT_THROW(auto_cdr_threshold(std::vector<double>{}, 1), std::runtime_error);
}

TEST(ClockRecovery, MergesCrossingsWithinFifteenPercentOfUi) {
    struct Case {
        std::vector<double> in, out;
    };
    // UI 1 → called with UI/2 and 0.3: a window of 0.15
    const Case cases[] = {
        {{}, {}},
        {{0.0, 0.1, 0.2, 1.0}, {0.05, 0.2, 1.0}},
        {{0.0, 0.15}, {0.0, 0.15}},  // exactly one window apart: separate
        {{0.0, 0.05, 0.1, 0.14, 0.5}, {0.0725, 0.5}},
        {{1.0}, {1.0}},
    };
    for (const auto& c : cases) {
        const auto out = cut_non_monotonic_zerocrossing(c.in, 0.5, 0.3);
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_DOUBLE_EQ(out[i], c.out[i]);
    }
}

TEST(ClockRecovery, EdgeSelectionByFirstCrossingDirection) {
    const std::vector<double> merged{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(select_edges_and_fit(merged, true, 1).edges, (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(select_edges_and_fit(merged, false, 1).edges, (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(select_edges_and_fit(merged, true, 0).edges, (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(select_edges_and_fit(merged, true, 2).edges, (std::vector<double>{2, 3, 4, 5}));
    EXPECT_EQ(select_edges_and_fit(std::vector<double>{1, 2, 3, 4, 5}, true, 2).edges,
              (std::vector<double>{2, 3, 4, 5}));
    const auto fit = select_edges_and_fit(merged, true, 1);
    EXPECT_DOUBLE_EQ(fit.slope, 2.0);
    EXPECT_DOUBLE_EQ(fit.intercept, 1.0);
    EXPECT_THROW(select_edges_and_fit(std::vector<double>{1, 2}, true, 1), std::runtime_error);
}

namespace {

// Rising edges alternate +-J/2 around a clock of `ppm` offset: every period
// is T + J or T - J, so the period jitter is J RMS (J sqrt(1 - 1/m^2) for an
// odd count m of intervals).
SyntheticClock alternating_clock(double ppm, double J, bool start_high = false) {
    SyntheticClock c;
    c.period = 1.0 / (200e6 * (1 + ppm * 1e-6));
    c.edge_offset = [J](long k) { return (k % 2 ? 0.5 : -0.5) * J; };
    c.start_high = start_high;
    return c;
}

// Least-squares period through true edge times, as an independent reference.
double reference_period(const SyntheticClock& c, long first, std::size_t n) {
    long double sx = 0, st = 0, sxx = 0, sxt = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const long double x = k, t = c.rising(first + static_cast<long>(k));
        sx += x, st += t, sxx += x * x, sxt += x * t;
    }
    return static_cast<double>((n * sxt - sx * st) / (n * sxx - sx * sx));
}

double ppm_of(double period) {
    return (1 / period - 200e6) / 200e6 * 1e6;
}

double expected_rms(double J, std::size_t edges) {
    const double m = static_cast<double>(edges - 51);
    return edges % 2 ? J : J * std::sqrt(1 - 1 / (m * m));
}

}  // namespace

TEST(ClockRecovery, KnownOffsetAndJitterWithoutFilter) {
    for (const double ppm : {0.0, 20.0, -37.5}) {
        for (const bool high : {false, true}) {
            SCOPED_TRACE(ppm);
            SCOPED_TRACE(high);
            const double J = 3e-12;
            const auto clock = alternating_clock(ppm, J, high);
            ClockRecoveryParams params;
            params.jitter_filter = "False";
            const auto run = recover_clock(clock.samples_f(400'000), params);
            EXPECT_GT(run.edge_count, 3900u);
            const double trim = 2000 / clock.fs;
            long first = 0;
            while (clock.rising(first) <= trim)
                ++first;
            // the alternating offsets tilt the fit by about 1e-4 ppm; the
            // reference carries that tilt
            EXPECT_NEAR(run.verdicts.freq_deviation,
                        ppm_of(reference_period(clock, first, run.edge_count)), 1e-6);
            EXPECT_NEAR(run.verdicts.freq_deviation, ppm, 1e-3);
            EXPECT_NEAR(run.verdicts.jitter_RMS, expected_rms(J, run.edge_count), J * 1e-6);
            EXPECT_EQ(run.verdicts.jitter_test_fail, 0);
            EXPECT_EQ(run.verdicts.freq_test_fail, 0);
            ASSERT_EQ(run.series.recover_clk.size(), run.edge_count - 51);
            // the first measured period ends at rising edge 51 after the trim
            EXPECT_NEAR(run.series.recover_clk.front() + trim, clock.rising(first + 51), 1e-11);
        }
    }
}

TEST(ClockRecovery, DoubleRecordMatchesAnalyticJitterTightly) {
    const double J = 6e-12;
    const auto clock = alternating_clock(12.0, J);
    const auto tx = clock.samples(200'000);
    const auto timing = cal_TIE(tx, clock.fs, auto_cdr_threshold(tx, 1), 200e6, 1);
    const auto series = jitter_series_from_edges(timing, "period");
    const auto v = _jitter_pos_process(series, 1, 200e6);
    EXPECT_NEAR(v.jitter_RMS, expected_rms(J, timing.edges.size()), J * 1e-9);
    EXPECT_EQ(v.jitter_test_fail, 1);  // 6 ps is over the 5.5 ps limit
    long first = 0;
    while (clock.rising(first) <= 0)
        ++first;
    EXPECT_NEAR(v.freq_deviation, ppm_of(reference_period(clock, first, timing.edges.size())),
                1e-7);
    EXPECT_EQ(v.freq_test_fail, 0);
}

TEST(ClockRecovery, FilteredClockWithSlowPhaseModulation) {
    // 100 ps peak phase wander at 200 kHz, inside the 4 MHz pass band:
    // period jitter amplitude A * 2 sin(pi fm T), RMS that / sqrt 2, scaled
    // by the filter's gain at 200 kHz off centre.
    const double A = 100e-12, fm = 200e3, ppm = 25.0;
    SyntheticClock clock;
    clock.period = 1.0 / (200e6 * (1 + ppm * 1e-6));
    clock.edge_offset = [&](long k) {
        return A * std::sin(2 * std::numbers::pi * fm * k * clock.period);
    };
    const auto run = recover_clock(clock.samples_f(4'000'000), ClockRecoveryParams{});
    const double expected = A * 2 * std::sin(std::numbers::pi * fm * clock.period) /
                            std::sqrt(2.0) / std::sqrt(1 + std::pow(fm / 2e6, 2));
    EXPECT_NEAR(run.verdicts.jitter_RMS, expected, expected * 0.02);
    EXPECT_NEAR(run.verdicts.freq_deviation, ppm, 0.05);
}

TEST(ClockRecovery, NoisyEdgeCountsOnceAtItsMeanTime) {
    // A glitch right after each rising edge: three crossings inside 0.15 UI.
    SyntheticClock clock;
    auto tx = clock.samples(100'000);
    const int glitch = 6;  // samples after the crossing, ~0.06 UI
    for (long k = 0; k < 1000; ++k) {
        const double t = clock.rising(k);
        const auto i = static_cast<std::size_t>(std::ceil(t * clock.fs)) + glitch;
        if (i < tx.size()) tx[i] = -0.1;
    }
    const auto timing = cal_TIE(tx, clock.fs, 0.0, 200e6, 1);
    // still one edge per period, at the mean of the three crossings
    EXPECT_NEAR(timing.slope, clock.period, clock.period * 1e-9);
    EXPECT_NEAR(timing.edges.size(), 100'000 / 100, 2);
}

TEST(ClockRecovery, RecordsThatCannotBeMeasured) {
    ClockRecoveryParams params;
    // no more than the settling samples
    EXPECT_THROW(recover_clock(std::vector<float>(2000, 0.1f), params), std::runtime_error);
    // silence: no crossing (a constant level would ring through the band-pass)
    EXPECT_THROW(recover_clock(std::vector<float>(10000, 0.0f), params), std::runtime_error);
    params.jitter_filter = "False";
    EXPECT_THROW(recover_clock(std::vector<float>(10000, 0.25f), params), std::runtime_error);
    // a NaN sample
    auto tx = SyntheticClock{}.samples_f(10000);
    tx[5000] = std::nanf("");
    EXPECT_THROW(recover_clock(tx, params), std::runtime_error);
    // a sample rate below the clock band
    params.jitter_filter = "True";
    params.fs = 300e6;
    EXPECT_THROW(recover_clock(SyntheticClock{}.samples_f(10000), params), std::invalid_argument);
}

TEST(ClockRecovery, FewEdgesGiveFrequencyButNoJitter) {
    // 2000 trimmed + 40 periods: 40 rising edges, fewer than the 52 jitter needs
    ClockRecoveryParams params;
    params.jitter_filter = "False";
    const auto run = recover_clock(SyntheticClock{}.samples_f(2000 + 40 * 100 + 10), params);
    EXPECT_LE(run.edge_count, 51u);
    EXPECT_TRUE(run.series.jitter_meas_trend.empty());
    EXPECT_NEAR(run.verdicts.freq_deviation, 0.0, 1e-6);
}
