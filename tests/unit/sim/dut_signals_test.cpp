// The virtual device's signals carry what they claim, as the station itself
// measures them: each test mode at each rate is generated on the simulated
// fixture, written with the station's own file writers and judged by its own
// dispatch. Defaults pass; each impairment fails exactly its own item, and
// the measured values follow the impairment.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/algorithm_processor.hpp"
#include "analysis/clock_recovery.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/linearity.hpp"
#include "analysis/peak_check.hpp"
#include "analysis/peak_list.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/touchstone_writer.hpp"
#include "formats/trace_csv.hpp"
#include "kesta-sim/bench.hpp"
#include "kesta-sim/measurements.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/number_text.hpp"

namespace kesta::sim {
namespace {

namespace fs = std::filesystem;
using analysis::AlgorithmResult;

// Every capture is taken at this rate, and the file writer and droop measurement get the same
// figure, because a mismatch would scale every measured frequency and time. One sample is 50 ps,
// so 2'000'000 samples last 100 us and 100'000 last 5 us.
constexpr double FS = 20e9;

// The two strings go to parse_rate() as they stand. use() dereferences the result at once, so each
// row must be a pair that parse_rate() accepts.
struct RateCase {
    const char* data_rate;
    const char* protocol;
};
// Every rate; at 5 and 2.5 Gbps both protocols where their limits differ.
const std::vector<RateCase> kRates = {
    {"10Gbps", "IEEE"}, {"5Gbps", "NBase-T"}, {"2.5Gbps", "NBase-T"}};

// Returns the value of the first indicator with that name. A missing one gives a marker text
// instead of an empty string, so a failed comparison prints which indicator the result lacked.
std::string indicator(const AlgorithmResult& r, const std::string& name) {
    for (const auto& i : r.indicators)
        if (i.name == name) return i.value;
    return "<missing " + name + ">";
}

// std::stod reads the leading number and ignores any text after it. On the marker of a missing
// indicator it throws, which gtest reports as a failure of the test.
double number(const AlgorithmResult& r, const std::string& name) {
    return std::stod(indicator(r, name));
}

// gtest builds a new fixture for each test, so neither the bench nor the files pass from one test
// to the next. Inside a test the order is use(), then impair(), then a capture or trace, then
// run(). The loops reuse the file names, so a file has to be judged before the next round
// overwrites it.
class DutSignals : public ::testing::Test {
  protected:
    TempDir dir_;
    Bench bench_{7};

    // Takes the Ethernet type and scale from the bench as it is now, so the rate must be set
    // before this is called.
    analysis::AnalysisContext context(const std::string& method = "oscilloscope") {
        analysis::AnalysisContext ctx;
        ctx.eth_type = bench_.rate.eth_type;
        ctx.rate_scale = analysis::rate_scale_for(ctx.eth_type);
        ctx.linearity_method = method;
        ctx.image_dir = dir_.path() / "images";
        // An existing directory is no error here, which lets run() build a context many times in
        // one test.
        fs::create_directories(ctx.image_dir);
        return ctx;
    }

    // Resets the bench before setting rate and pattern, so callers apply impairments and the
    // disturber afterwards. The function returns void because ASSERT_TRUE needs that; a refused
    // pattern ends use() and marks the test failed.
    void use(const RateCase& rc, const std::string& pattern) {
        bench_.reset();
        bench_.rate = *parse_rate(rc.data_rate, rc.protocol);
        ASSERT_TRUE(bench_.set_patterns({pattern}));
    }

    // D+ and D- from the fixture's channel set 1, their difference saved as
    // the station saves the differential of a capture.
    fs::path capture(std::size_t samples) {
        // One acquisition serves both channel reads below, so D+ and D- are samples of the same
        // moments and can be subtracted.
        bench_.acquire(FS, samples);
        std::vector<float> dp(samples), dn(samples);
        bench_.channel_volts(1, dp);
        bench_.channel_volts(3, dn);
        std::vector<double> diff(samples);
        for (std::size_t i = 0; i < samples; ++i)
            diff[i] = static_cast<double>(dp[i]) - dn[i];
        const fs::path path = dir_.path() / "capture_diff.bin";
        EXPECT_TRUE(formats::save_voltage_data_to_bin(diff, path, 1.0 / FS));
        return path;
    }

    // The path takes whatever the algorithm reads: a binary capture, a trace CSV, a Touchstone
    // file or, for the droop, a list joined by semicolons.
    AlgorithmResult run(const std::string& algorithm, const std::string& path,
                        const std::string& method = "oscilloscope") {
        analysis::FilePaths paths;
        paths.diff = path;
        // Character 5 of the pattern name is the pair letter: "PAIR_C_TM_5" gives 'C'.
        return analysis::_process_algorithm(algorithm, paths, bench_.patterns[0][5],
                                            context(method));
    }
};

// The expected values are read back from the bench's impairments, so the case without an
// impairment checks the bench's defaults by the same lines. An excess of jitter must leave the
// frequency verdict alone, and the reverse.
TEST_F(DutSignals, ClockFrequencyAndJitterFollowTheirImpairmentsAtEveryRate) {
    struct Case {
        const char* name;
        double value;
    };
    for (const auto& rc : kRates) {
        for (const char* pattern : {"PAIR_A_TM_2_MASTER", "PAIR_D_TM_3_SLAVE"}) {
            const bool slave = std::string(pattern).find("SLAVE") != std::string::npos;
            // A named string, because the Case below keeps only its c_str() and the characters
            // must live as long as the loop.
            const std::string jitter_name = slave ? "slave_jitter_ps" : "jitter_ps";
            const std::string algorithm =
                slave ? "TX_TIMING_JITTER_SLAVE" : "TX_TIMING_JITTER_MASTER";
            // The empty name stands for the defaults. 60 ppm lies beyond the 50 ppm used for the
            // verdicts below, and 8 ps is compared with the limit of the rate under test.
            for (const Case& c : {Case{"", 0}, Case{"ppm", 60}, Case{jitter_name.c_str(), 8}}) {
                use(rc, pattern);
                if (*c.name) bench_.impair('*', c.name, c.value);
                // Read after impair(), by the pattern's own letter, so this also shows that '*'
                // reached that pair.
                const auto& imp = bench_.impairments[pattern[5]];
                const std::string where = std::string(rc.data_rate) + " " + pattern + " " + c.name;
                const std::string file = capture(2'000'000).string();
                const AlgorithmResult r = run(algorithm, file);
                const double ps = slave ? imp.slave_jitter_ps : imp.jitter_ps;
                // The limit is turned from seconds into picoseconds, the unit of the impairment it
                // is compared with.
                const double limit_ps = analysis::jitter_limit_for(bench_.rate.eth_type) * 1e12;
                // The tolerance is a tenth of the value: 8 ps accepts 7.2 to 8.8.
                EXPECT_NEAR(number(r, "Jitter"), ps, 0.1 * ps) << where;
                EXPECT_EQ(indicator(r, "Jitter Test Result"), ps > limit_ps ? "FAIL" : "PASS")
                    << where;
                EXPECT_NEAR(number(r, "Frequency Deviation"), imp.ppm, 1.0) << where;
                EXPECT_EQ(indicator(r, "Frequency Test Result"), imp.ppm > 50 ? "FAIL" : "PASS")
                    << where;
                // The separate clock frequency item is run for the master pattern only, on the
                // same capture, and must agree with the frequency verdict above.
                if (!slave) {
                    const AlgorithmResult f = run("TX_CLOCK_FREQ", file);
                    EXPECT_EQ(f.status, imp.ppm > 50 ? "FAIL" : "PASS") << where;
                }
            }
        }
    }
}

// Raising the level by 6 dB must fail both the mask and the power item, while the unshifted signal
// passes both for each type.
TEST_F(DutSignals, SpectrumSitsInsideTheMaskOfEveryEthernetTypeAtNominalPower) {
    const std::vector<RateCase> types = {{"10Gbps", "IEEE"},
                                         {"5Gbps", "MGBase-T"},
                                         {"2.5Gbps", "MGBase-T"},
                                         {"5Gbps", "NBase-T"},
                                         {"2.5Gbps", "NBase-T"}};
    for (const auto& rc : types) {
        for (double offset : {0.0, 6.0}) {
            use(rc, "PAIR_B_TM_5");
            bench_.impair('B', "psd_offset_db", offset);
            const std::string where = std::string(rc.data_rate) + " " + rc.protocol + " +" +
                                      util::full_precision(offset) + " dB";
            const std::string file = capture(1'000'000).string();
            const AlgorithmResult psd = run("TX_POWER_SPECTRAL_DENSITY", file);
            const AlgorithmResult power = run("POWER_LEVEL", file);
            const auto [lo, hi] = analysis::_get_power_level_limits(bench_.rate.eth_type);
            // The unshifted signal is expected halfway between the two power limits, and the
            // offset has to appear in the reading decibel for decibel, within 0.3.
            EXPECT_NEAR(number(power, "Power Level"), (lo + hi) / 2 + offset, 0.3) << where;
            EXPECT_EQ(psd.status, offset > 0 ? "FAIL" : "PASS") << where;
            EXPECT_EQ(power.status, offset > 0 ? "FAIL" : "PASS") << where;
            if (offset == 0) {
                // A pass by a hair is not enough: the reported deviation must exceed 0.5 at
                // nominal power.
                EXPECT_GT(number(psd, "PSD Max Deviation"), 0.5) << where;
            }
        }
    }
}

// The tightest SFDR each dual tone passes, dB below the weaker tone.
double required_sfdr(int dt, double scale, bool nonlinear) {
    // The threshold is negated into a positive distance, and a nonlinear pattern may be 8 dB
    // worse. A threshold of -50 would ask for 50 dB, or 42 dB when nonlinear.
    return -analysis::cal_eth_SFDR_thre(dt, scale) - (nonlinear ? 8.0 : 0.0);
}

// Each combination of rate, tone pair, pattern variant and intermodulation level is judged twice,
// from a waveform and from an analyzer trace, and both must reach the same verdict.
TEST_F(DutSignals, DualTonesOnTheOscilloscopeAndTheAnalyzerFollowTheIntermodulationLevel) {
    for (const auto& rc : kRates) {
        for (int dt = 1; dt <= 5; ++dt) {
            for (bool nonlinear : {false, true}) {
                for (double imd : {-65.0, -40.0}) {
                    const std::string pattern =
                        "PAIR_C_TM_4_P" + std::to_string(dt) + (nonlinear ? "_NONLINEAR" : "");
                    use(rc, pattern);
                    bench_.impair('C', "imd_dbc", imd);
                    // The station brings the disturber to its level before the capture.
                    bench_.disturber = {true, 45e6, DISTURBER_VPP_AT_TARGET};
                    const std::string where =
                        std::string(rc.data_rate) + " " + pattern + " " + util::full_precision(imd);
                    const std::string algorithm =
                        "TWO_TONE_FREQ_P" + std::to_string(dt) + (nonlinear ? "_NONLINEAR" : "");
                    // An intermodulation level of -40 dBc leaves 40 dB of distance and -65 leaves
                    // 65, so the case fails when that distance is below the required one.
                    const bool fails = -imd < required_sfdr(dt, bench_.rate.scale(), nonlinear);

                    // One Welch segment is 131072 / S samples: a few of them at every rate.
                    const std::size_t samples = bench_.rate.gbps < 5 ? 2'000'000 : 1'000'000;
                    const AlgorithmResult scope = run(algorithm, capture(samples).string());
                    EXPECT_EQ(scope.status, fails ? "FAIL" : "PASS") << where;
                    // At the default level the strongest spur may also be the
                    // window leakage of the disturber next to its excluded band.
                    if (imd > -50) {
                        EXPECT_NEAR(number(scope, "SFDR Max Deviation"), -imd, 1.5) << where;
                    } else {
                        // Only a lower bound holds here: at -65 dBc the reading must be above 60
                        // dB.
                        EXPECT_GT(number(scope, "SFDR Max Deviation"), -imd - 5) << where;
                    }

                    // The analyzer method reads the trace the scripts set up.
                    const double r = bench_.rate.gbps;
                    // Centre and span grow with the rate. At 10 Gbps they are 200 and 400 MHz, so
                    // the trace runs from 0 to 400 MHz; at 2.5 Gbps it ends at 100 MHz.
                    TraceSettings trace{20e6 * r, 40e6 * r, r == 10 ? 10000 : 2000,
                                        r == 10 ? 100e3 : 10e3};
                    const auto t =
                        analyzer_trace(dual_tone_lines(bench_.rate, bench_.mode,
                                                       bench_.impairments['C'], bench_.disturber),
                                       trace, bench_.rng());
                    const fs::path csv = dir_.path() / "trace_diff.csv";
                    // Fatal, because after a failed write the analysis would read the trace of an
                    // earlier round under the same name.
                    ASSERT_TRUE(formats::save_rsa_data(t.freq_hz, t.level_dbm, csv));
                    const AlgorithmResult rsa = run(algorithm, csv.string(), "spectrum_analyzer");
                    EXPECT_EQ(rsa.status, fails ? "FAIL" : "PASS") << where << " analyzer";
                    // The tight tolerance applies at both levels here, unlike on the oscilloscope.
                    EXPECT_NEAR(number(rsa, "SFDR Max Deviation"), -imd, 1.5) << where;
                }
            }
        }
    }
}

// The station finds the disturber check's lines in what it captured (the
// oscilloscope's waveform, the analyzer's trace): the level it proposes is
// the one that puts the disturber 7 dB below the tones, and that level passes.
TEST_F(DutSignals, TheDisturberCheckFindsItsLinesInTheCaptureOnBothInstruments) {
    for (const auto& rc : kRates) {
        for (bool rsa : {false, true}) {
            use(rc, "PAIR_A_TM_4_P2_NONLINEAR");
            const std::string where = std::string(rc.data_rate) + (rsa ? " analyzer" : " scope");
            const double r = bench_.rate.gbps;
            // One full round of the check: set the disturber, record it with the chosen
            // instrument, write the peak file and judge it. The same voltage goes to the bench and
            // to the check, which bases its proposal on it.
            auto check = [&](double vpp, bool on = true) {
                bench_.disturber = {on, 45e6, vpp};
                fs::path source;
                if (rsa) {
                    TraceSettings trace{20e6 * r, 40e6 * r, r == 10 ? 10000 : 2000,
                                        r == 10 ? 100e3 : 10e3, 50};
                    const auto t =
                        analyzer_trace(dual_tone_lines(bench_.rate, bench_.mode,
                                                       bench_.impairments['A'], bench_.disturber),
                                       trace, bench_.rng());
                    source = dir_.path() / "trace_peak.csv";
                    EXPECT_TRUE(formats::save_rsa_data(t.freq_hz, t.level_dbm, source));
                } else {
                    source = capture(1'000'000);
                }
                // The check below gets the pattern and the directory but no path, so the file must
                // bear the pattern's name with "_peak.txt".
                const fs::path peaks = dir_.path() / "PAIR_A_TM_4_P2_NONLINEAR_peak.txt";
                EXPECT_EQ(analysis::write_peak_file(source, peaks, 2, bench_.rate.scale(), rsa),
                          std::nullopt);
                return analysis::check_peak_file_for_pattern("PAIR_A_TM_4_P2_NONLINEAR", 2,
                                                             dir_.path(), vpp, rsa, rc.data_rate);
            };
            const auto first = check(0.3);
            EXPECT_FALSE(first.check_passed) << where;
            // Fatal, since the next lines dereference the proposal.
            ASSERT_TRUE(first.ideal_voltage_V) << where << " " << first.to_json().dump();
            EXPECT_NEAR(*first.ideal_voltage_V, DISTURBER_VPP_AT_TARGET, 0.002) << where;
            // Closes the loop: a new recording at the proposed voltage must pass.
            EXPECT_TRUE(check(*first.ideal_voltage_V).check_passed) << where;
            // With the generator off there is no disturber to find.
            const auto off = check(0.3, false);
            EXPECT_TRUE(off.interference_not_found) << where << " " << off.to_json().dump();
        }
    }
}

TEST_F(DutSignals, DroopMeasuredByTheScopeFollowsTheImpairment) {
    for (const auto& rc : kRates) {
        for (const char* pattern : {"PAIR_A_TM_6_POSITIVE", "PAIR_A_TM_6_NEGATIVE"}) {
            // One value on each side of the 10 percent that decides the verdict below.
            for (double droop : {2.0, 14.0}) {
                use(rc, pattern);
                bench_.impair('A', "droop_pct", droop);
                const std::size_t n = 100'000;
                bench_.acquire(FS, n);
                std::vector<float> dp(n), dn(n), diff(n);
                bench_.channel_volts(1, dp);
                bench_.channel_volts(3, dn);
                for (std::size_t i = 0; i < n; ++i)
                    diff[i] = dp[i] - dn[i];
                const bool rising = bench_.mode.negative == false;
                const std::string where = std::string(rc.data_rate) + " " + pattern;
                // Writes one reading to its own text file, as the analysis takes it; no reading
                // gives an empty file.
                const auto write = [&](const char* suffix, double t) {
                    const auto v = measure_vtime(diff, dp, FS, 0.0, rising, t, n / 10);
                    const fs::path path = dir_.path() / (std::string(pattern) + suffix);
                    std::ofstream(path) << (v ? util::full_precision(*v) : "");
                    return path.string();
                };
                // The order counts: early value, late value, picture. The picture is only named;
                // the test does not create it.
                const std::string files = write("_A10ns.txt", 1e-8) + ";" +
                                          write("_A90ns.txt", droop_late_point(bench_.rate)) + ";" +
                                          (dir_.path() / "screen.png").string();
                const AlgorithmResult r = run("MAXIMUM_OUTPUT_DROOP", files);
                EXPECT_NEAR(number(r, "Droop"), droop, 0.3) << where;
                EXPECT_EQ(r.status, droop > 10 ? "FAIL" : "PASS") << where;
                // The sign of the early reading follows the polarity: above zero for the positive
                // pattern, not for the negative one.
                EXPECT_EQ(number(r, "A10ns Value") > 0, rising) << where;
            }
        }
    }
}

TEST_F(DutSignals, ReturnLossFollowsTheMarginOnlyOnceCalibrated) {
    for (const auto& rc : kRates) {
        for (double margin : {6.0, -3.0}) {
            use(rc, "PAIR_D_TM_5_RL");
            bench_.impair('D', "rl_margin_db", margin);
            std::vector<double> f;
            // 201 evenly spaced points from 1 MHz to 50 MHz per Gbps. At 10 Gbps the last is 500
            // MHz and the step 2.495 MHz.
            for (int i = 0; i < 201; ++i)
                f.push_back(1e6 + (50e6 * bench_.rate.gbps - 1e6) * i / 200);
            const std::string where =
                std::string(rc.data_rate) + " " + util::full_precision(margin);
            // Both rounds use the same impairment, so calibration is the only difference between
            // them.
            for (bool calibrated : {true, false}) {
                const auto s11 = mdi_s11(bench_.rate, bench_.impairments['D'], f, calibrated);
                std::vector<double> re, im;
                for (const auto& s : s11) {
                    re.push_back(s.real());
                    im.push_back(s.imag());
                }
                const fs::path path = dir_.path() / "PAIR_D_TM_5_RL.s2p";
                ASSERT_TRUE(formats::write_touchstone_file(path, f, re, im));
                const AlgorithmResult r = run("MDI_RETURN_LOSS", path.string());
                if (calibrated) {
                    EXPECT_EQ(r.status, margin > 0 ? "PASS" : "FAIL") << where;
                    // The deviation keeps its sign: a margin of -3 dB has to be reported as about
                    // -3, not as 3.
                    EXPECT_NEAR(number(r, "Return Loss Max Deviation"), margin, 0.2) << where;
                } else {
                    // This must hold even with the 6 dB margin, or a bench without calibration
                    // could pass unnoticed.
                    EXPECT_EQ(r.status, "FAIL") << where << " uncalibrated";
                }
            }
        }
    }
}

}  // namespace
}  // namespace kesta::sim
