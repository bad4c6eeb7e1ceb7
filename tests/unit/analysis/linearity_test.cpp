/*
 * Checks the two-tone distortion analysis, from its frequency and limit tables up to the finished
 * report and chart. Trace builds a flat analyzer trace in memory with a few lines moved onto exact
 * frequencies, while two_tone_record supplies a sampled waveform that sfdr_process turns into a
 * spectrum. Both go to sfdr_analyse, whose first argument is true for the trace and false for the
 * computed spectrum. The process_two_tone tests write such signals to files and choose the source
 * through linearity_method. On unusable input sfdr_analyse throws, whereas process_two_tone
 * answers with a single "N/A" or "ERROR" indicator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <regex>
#include <set>
#include <vector>

#include "analysis/linearity.hpp"
#include "analysis/plot/sfdr_chart.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/trace_csv.hpp"
#include "tests/unit/analysis/synthetic_tones.hpp"
#include "tests/unit/test_dir.hpp"

namespace an = kesta::analysis;
namespace plot = kesta::analysis::plot;
namespace fs = std::filesystem;
using std::numbers::pi;

namespace {

// An analyzer-style trace on a 0.1 MHz grid (RBW 0.2 MHz) at -100 dBm, with
// lines placed at exact frequencies by moving the nearest grid point.
struct Trace {
    // Frequencies in Hz and levels in dBm, paired by index; 4001 points cover 0 to 400 MHz.
    std::vector<double> f, l;
    Trace() {
        for (int i = 0; i <= 4000; ++i)
            f.push_back(i * 1e5), l.push_back(-100);
    }
    // The grid index is the frequency in steps of 0.1 MHz, rounded: 36.71875 MHz gives 367.1875,
    // so point 367 moves from 36.7 to 36.71875 MHz. A point moves by half a step at most, which
    // keeps the frequencies in ascending order. The frequency must lie within 0 to 400 MHz, and a
    // second line that rounds to the same point replaces the first. Returning the object lets
    // calls be chained.
    Trace& line(double hz, double dbm) {
        auto i = static_cast<std::size_t>(std::lround(hz / 1e5));
        f[i] = hz;
        l[i] = dbm;
        return *this;
    }
};

// The tones of dual tone 1 at scale 1, followed by two products: 2 * 36.71875 - 41.40625 =
// 32.03125 and 2 * 41.40625 - 36.71875 = 46.09375 MHz.
const double A1 = 36.71875e6, B1 = 41.40625e6, IM_2A_B = 32.03125e6, IM_3B_2A = 46.09375e6;

// Charts go to an images folder below the test's own directory, so nothing is left elsewhere.
an::AnalysisContext context(const fs::path& dir, const char* method = "oscilloscope") {
    an::AnalysisContext c;
    c.image_dir = dir / "images";
    c.linearity_method = method;
    return c;
}

}  // namespace

TEST(Linearity, SfdrLimitTable) {
    // Rows are dual tones 1 to 5, columns the scales 1, 0.5 and 0.25. Halving the scale lowers the
    // limit by 20 log10(2) = 6.021 dB until it stops at -54.5: row 3 goes from -45.449 to -51.470,
    // and the next step would give -57.491, so it stays at -54.500.
    const double want[5][3] = {{-54.500, -54.500, -54.500},
                               {-50.346, -54.500, -54.500},
                               {-45.449, -51.470, -54.500},
                               {-41.629, -47.649, -53.670},
                               {-38.540, -44.561, -50.581}};
    const double scales[3] = {1, 0.5, 0.25};
    for (int dt = 1; dt <= 5; ++dt)
        for (int s = 0; s < 3; ++s)
            EXPECT_NEAR(an::cal_eth_SFDR_thre(dt, scales[s]), want[dt - 1][s], 5e-4)
                << "DT" << dt << " S=" << scales[s];
    // A number outside 1..4 takes the row of 5.
    EXPECT_EQ(an::dual_tone_frequencies_mhz(9, 1), an::dual_tone_frequencies_mhz(5, 1));
    // Exact comparison works here because both frequencies are binary fractions and a factor of
    // 0.25 changes only the exponent.
    EXPECT_EQ(an::dual_tone_frequencies_mhz(2, 0.25),
              (std::pair{78.90625 * 0.25, 80.46875 * 0.25}));
}

TEST(Linearity, IntermodulationFrequencies) {
    auto im = an::cal_intermodulation_freq(1, 1, 120, 400e6, false);
    // The order matters to the checks below, since binary_search needs a sorted list.
    EXPECT_TRUE(std::is_sorted(im.begin(), im.end()));
    EXPECT_EQ(std::set<double>(im.begin(), im.end()).size(), im.size());
    EXPECT_GE(im.front(), 1e6);
    EXPECT_LE(im.back(), 400e6);
    // Tones, their sum and difference, 2A - B, and 2.5 A - 1.5 B of the
    // half-integer orders all belong to the list.
    for (double f : {A1, B1, 4.6875e6, 78.125e6, IM_2A_B, 29.6875e6, IM_3B_2A})
        EXPECT_TRUE(std::binary_search(im.begin(), im.end(), f)) << f;
    // 404.6875 MHz lies above the 400 MHz limit passed in, so it must have been cut off.
    EXPECT_FALSE(std::binary_search(im.begin(), im.end(), 400e6 + 4.6875e6));

    // The non-linearity list is the same list without 44.7 .. 45.3 MHz.
    std::size_t removed = 0;
    for (int dt = 1; dt <= 5; ++dt)
        for (double s : {1.0, 0.5, 0.25}) {
            // The upper limit shrinks with the scale, just as the tones do: 400, 200 and 100 MHz.
            auto lin = an::cal_intermodulation_freq(dt, s, 120, 400e6 * s, false);
            auto non = an::cal_intermodulation_freq(dt, s, 120, 400e6 * s, true);
            std::vector<double> kept;
            // Both ends of the gap belong to it, so a product at exactly 44.7 or 45.3 MHz is
            // dropped too.
            for (double f : lin)
                if (f < 44.7e6 || f > 45.3e6) kept.push_back(f);
            EXPECT_EQ(non, kept) << dt << " " << s;
            removed += lin.size() - non.size();
        }
    // Without this the loop would also pass if no product ever fell into the gap, and the removal
    // would go untested.
    EXPECT_GT(removed, 0u);
}

TEST(Linearity, SpurAgainstTheLimitOnAnAnalyzerTrace) {
    // The spur's distance is counted from the weaker tone. Dual tone 1 needs 54.5 dB, and exactly
    // 54.5 still passes; the nonlinear variant needs 8 dB less, so 46.5 passes and 46.4 fails.
    struct Case {
        bool nonlinear;
        double spur_below;
        bool fail;
    } cases[] = {{false, 54.5, false}, {false, 54.4, true}, {false, 60, false},
                 {true, 46.5, false},  {true, 46.4, true},  {true, 54.4, false}};
    for (auto c : cases) {
        Trace t;
        // With a distance of 54.5 the spur sits at -12 - 54.5 = -66.5 dBm. The second product at
        // -75 dBm stays below even the weakest spur of the table, -72 dBm, so it becomes a
        // candidate but never the spur.
        t.line(A1, -10).line(B1, -12).line(IM_2A_B, -12 - c.spur_below).line(IM_3B_2A, -75);
        auto r = an::sfdr_analyse(true, c.nonlinear, t.f, t.l, 1, 1);
        EXPECT_TRUE(r.tones_found);
        EXPECT_EQ(r.test_fail, c.fail) << c.spur_below << " nonlinear " << c.nonlinear;
        EXPECT_NEAR(r.max_deviation, c.spur_below, 1e-9);
        // t_hi is the stronger tone and t_lo the weaker one, whatever their order in frequency.
        EXPECT_EQ(r.t_hi.freq_hz, A1);
        EXPECT_EQ(r.t_lo.freq_hz, B1);
        EXPECT_EQ(r.spur.freq_hz, IM_2A_B);
        EXPECT_EQ(r.candidates.size(), 2u);  // -75 dBm is within 70 dB of the strongest line
    }
}

TEST(Linearity, ToneDetectionEdges) {
    // 0.99 RBW from tone A: a tone above -20 dBm, a spur candidate at -20.
    {
        Trace t;
        // 0.198 MHz is 0.99 of the 0.2 MHz RBW, so the line still counts as tone A. The result
        // carries the frequency where the line was found, not the nominal one.
        t.line(A1 + 0.198e6, -19.9).line(B1, -12).line(IM_2A_B, -80);
        auto r = an::sfdr_analyse(true, false, t.f, t.l, 1, 1);
        EXPECT_TRUE(r.tones_found);
        EXPECT_EQ(r.t_lo.level_dbm, -19.9);
        EXPECT_EQ(r.t_lo.freq_hz, A1 + 0.198e6);
    }
    {
        Trace t;
        t.line(A1 + 0.198e6, -20.0).line(B1, -12).line(IM_2A_B, -60).line(IM_3B_2A, -70);
        auto r = an::sfdr_analyse(true, false, t.f, t.l, 1, 1);
        EXPECT_FALSE(r.tones_found);
        // The three strongest candidates stand in for both tones and the spur.
        EXPECT_EQ(r.t_hi.level_dbm, -20.0);
        EXPECT_EQ(r.t_lo.level_dbm, -60.0);
        EXPECT_EQ(r.spur.level_dbm, -70.0);
        EXPECT_NEAR(r.max_deviation, 10.0, 1e-12);
    }
    {  // one RBW away is outside
        Trace t;
        // One Hz beyond the RBW the strong line is neither tone nor candidate. The single product
        // at -80 dBm cannot stand in for two tones and a spur, hence the exception.
        t.line(A1 + 0.2e6 + 1, -10).line(B1, -12).line(IM_2A_B, -80);
        EXPECT_THROW(an::sfdr_analyse(true, false, t.f, t.l, 1, 1), std::runtime_error);
    }
    {  // equal tones: both roles take tone 1's frequency
        Trace t;
        t.line(A1, -11).line(B1, -11).line(IM_2A_B, -80);
        auto r = an::sfdr_analyse(true, false, t.f, t.l, 1, 1);
        EXPECT_EQ(r.t_hi.freq_hz, A1);
        EXPECT_EQ(r.t_lo.freq_hz, A1);
    }
    {  // no spur candidate with both tones present
        Trace t;
        // The floor at -100 dBm is 90 dB under the strongest line, outside the 70 dB window for
        // candidates, so nothing is left to serve as the spur.
        t.line(A1, -10).line(B1, -12);
        EXPECT_THROW(an::sfdr_analyse(true, false, t.f, t.l, 1, 1), std::runtime_error);
    }
    // A trace of two points is rejected; short.csv further down takes the same case through a
    // file.
    std::vector<double> two{1e6, 2e6};
    EXPECT_THROW(an::sfdr_analyse(true, false, two, two, 1, 1), std::runtime_error);
}

TEST(Linearity, OscilloscopeSpectrumOfKnownTones) {
    // Inside this test fs is the sample rate and hides the namespace alias of that name.
    const double fs = 1.024e9;
    // Two segments of 131072 samples. The bin width is 1.024e9 / 131072 = 7812.5 Hz, which puts A1
    // exactly on bin 4700 and B1 on bin 5300.
    auto v = two_tone_record(-10, -13, -63, 131072 * 2);
    std::vector<float> f(v.begin(), v.end());
    auto spec = an::sfdr_process(f, fs, 1);
    EXPECT_EQ(spec.freq_hz[1], 7812.5);
    EXPECT_EQ(spec.freq_hz.back(), 400e6);
    // A bin-centred tone keeps 2/3 of its power in its own Hann bin.
    const double hann_loss = 10 * std::log10(1.5);
    EXPECT_NEAR(spec.level_dbm[4700], -10 - hann_loss, 1e-6);
    EXPECT_NEAR(spec.level_dbm[5300], -13 - hann_loss, 1e-6);
    // A bin without power has the level log10(0), minus infinity; -200 dBm keeps it finite and far
    // below any candidate.
    for (auto& l : spec.level_dbm)
        if (!std::isfinite(l)) l = -200;
    auto r = an::sfdr_analyse(false, false, spec.freq_hz, spec.level_dbm, 1, 1);
    EXPECT_TRUE(r.tones_found);
    EXPECT_NEAR(r.t_lo.freq_hz, B1, 1e-3);
    // The window loss of 1.761 dB applies to tone and spur alike and cancels: -13 - (-63) = 50.
    // That misses the 54.5 dB limit but meets the 46.5 dB of the nonlinear variant checked next.
    EXPECT_NEAR(r.max_deviation, 50.0, 1e-6);
    EXPECT_TRUE(r.test_fail);
    EXPECT_FALSE(an::sfdr_analyse(false, true, spec.freq_hz, spec.level_dbm, 1, 1).test_fail);

    // Half rate: twice the segment, half the range.
    auto half = an::sfdr_process(std::vector<float>(262144 * 2, 0.1f), fs, 0.5);
    EXPECT_EQ(half.freq_hz[1], fs / 262144);
    EXPECT_LE(half.freq_hz.back(), 200e6);
}

TEST(Linearity, ResultsFromBothSources) {
    TempDir dir;
    auto bin = dir.path() / "tm4.bin";
    // The interval goes into the file along with the samples, so that the analysis works at 1.024
    // GS/s and the tones stay on their bins.
    ASSERT_TRUE(kesta::formats::save_voltage_data_to_bin(two_tone_record(-10, -13, -63, 131072 * 2),
                                                         bin, 1 / 1.024e9));
    struct Case {
        bool nonlinear;
        const char* verdict;
        const char* name;
    } cases[] = {{false, "FAIL", R"(PairC_SFDR_P1_\d{8}_\d{6}\.png)"},
                 {true, "PASS", R"(PairC_SFDR_P1_nonlinear_\d{8}_\d{6}\.png)"}};
    for (auto c : cases) {
        auto r = an::process_two_tone(bin, 'C', 1, c.nonlinear, context(dir.path()));
        // Stops the test before the indexing below could run past the end.
        ASSERT_EQ(r.indicators.size(), 3u);
        EXPECT_EQ(r.indicators[0].name, "SFDR Test Result");
        EXPECT_EQ(r.indicators[0].value, c.verdict);
        EXPECT_EQ(r.indicators[1].name, "SFDR Max Deviation");
        EXPECT_EQ(r.indicators[1].value, "50.000");
        EXPECT_EQ(r.indicators[1].unit, "dBc");
        // The third indicator repeats the verdict as a number, 1 for a failure.
        EXPECT_EQ(r.indicators[2].value, std::string(c.verdict) == "PASS" ? "0" : "1");
        EXPECT_EQ(r.status, c.verdict);
        ASSERT_EQ(r.result_images.size(), 1u);
        EXPECT_EQ(r.result_images[0].first, "sfdr_image");
        const fs::path png = r.result_images[0].second;
        EXPECT_TRUE(std::regex_match(png.filename().string(), std::regex(c.name))) << png;
        EXPECT_TRUE(fs::exists(png));
    }

    Trace t;
    // The distance is -12 - (-70) = 58 dB, more than the 54.5 dB needed, so this one passes.
    t.line(A1, -10).line(B1, -12).line(IM_2A_B, -70);
    auto csv = dir.path() / "trace.csv";
    ASSERT_TRUE(kesta::formats::save_rsa_data(t.f, t.l, csv));
    auto r = an::process_two_tone(csv, 'A', 1, false, context(dir.path(), "spectrum_analyzer"));
    EXPECT_EQ(r.indicators[0].value, "PASS");
    EXPECT_EQ(r.indicators[1].value, "58.000");
}

TEST(Linearity, FailurePathsNeverThrow) {
    TempDir dir;
    auto truncated = dir.path() / "t.bin";
    ASSERT_TRUE(
        kesta::formats::save_voltage_data_to_bin(std::vector<double>(5000, 0.1), truncated));
    // 572 bytes cannot hold 5000 samples, so the data ends before the sample count that was
    // written.
    fs::resize_file(truncated, 172 + 400);
    auto short_trace = dir.path() / "short.csv";
    ASSERT_TRUE(kesta::formats::save_rsa_data(std::vector<double>{1e6, 2e6},
                                              std::vector<double>{-10, -20}, short_trace));
    auto garbage = dir.path() / "garbage.csv";
    { std::ofstream(garbage) << "not,a\ntrace,at all\n"; }
    auto silent = dir.path() / "silent.bin";
    ASSERT_TRUE(kesta::formats::save_voltage_data_to_bin(std::vector<double>(140000, 0.0), silent));
    // "N/A" means there was no file to read, either no path or an absent one; "ERROR" means a file
    // exists but cannot be analysed by the chosen method.
    struct Case {
        std::optional<fs::path> path;
        const char* method;
        const char* value;
    } cases[] = {
        {std::nullopt, "oscilloscope", "N/A"},
        {dir.path() / "absent.bin", "oscilloscope", "N/A"},
        {truncated, "oscilloscope", "ERROR"},
        {short_trace, "spectrum_analyzer", "ERROR"},
        {garbage, "spectrum_analyzer", "ERROR"},
        {truncated, "spectrum_analyzer", "ERROR"},  // a waveform is not a trace
    };
    for (const auto& c : cases) {
        auto r = an::process_two_tone(c.path, 'B', 2, false, context(dir.path(), c.method));
        ASSERT_EQ(r.indicators.size(), 1u);
        EXPECT_EQ(r.indicators[0].name, "SFDR Test Result");
        EXPECT_EQ(r.indicators[0].value, c.value) << (c.path ? c.path->string() : "none");
        EXPECT_EQ(r.indicators[0].unit, "");
        EXPECT_EQ(r.status, "FAIL");
        EXPECT_TRUE(r.result_images.empty());
    }
    // Silence has no tones: its flat floor stands in for them and the spur,
    // which judges as a failure, never a pass.
    auto r = an::process_two_tone(silent, 'B', 2, false, context(dir.path()));
    EXPECT_EQ(r.status, "FAIL");
    // Tone and spur have the same level, so their distance is 0 dB, far short of the limit.
    EXPECT_EQ(r.indicators.at(1).value, "0.000");
}

TEST(SfdrChart, TitlesAndRanges) {
    // The extremes set the y range tested at the end: the peak of -5 gives the top and -200 the
    // bottom.
    std::vector<double> f{0, 1e6, 2e6}, l{-33, -5, -200};
    plot::SfdrChartInput in;
    in.freq_hz = f;
    in.level_dbm = l;
    // An unknown type still gets a chart, with "Unknown" in its title, instead of an error.
    struct Case {
        int type, dt;
        bool nonlinear;
        const char* title;
    } cases[] = {{1, 1, false, "10GBase-T Transmitter Linearity DT1 test"},
                 {5, 3, true, "2.5G NBase-T Transmitter Non-Linearity DT3 test"},
                 {9, 5, false, "Unknown Transmitter Linearity DT5 test"}};
    for (auto c : cases) {
        in.eth_type = c.type;
        in.dual_tone = c.dt;
        in.nonlinear = c.nonlinear;
        auto chart = plot::make_sfdr_chart(in);
        EXPECT_EQ(chart.panels[0].title, c.title);
        EXPECT_EQ(chart.width_in, 12);
        EXPECT_EQ(chart.height_in, 6);
    }
    auto chart = plot::make_sfdr_chart(in);
    // -200 is already a multiple of ten, and a margin of 10 below it gives -210.
    EXPECT_EQ(chart.panels[0].y_range->min, -210);
    EXPECT_EQ(chart.panels[0].y_range->max, 10);  // round(-0.5) = -0 gives 10
}
