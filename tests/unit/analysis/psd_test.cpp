/*
 * Checks the power spectral density analysis, first its masks, verdicts and spectra in memory,
 * then whole waveform files and the charts. Most signals are cosines centred on one FFT bin, so
 * their power stays inside the band and the expected levels can be worked out by hand. bin_tone
 * makes the samples, amplitude_for sets their level, and write_bin stores them with a sample
 * interval that process_psd_and_power_level relies on. That call returns a density result and a
 * power level result together. The lower-level functions throw on bad arguments, while the
 * file-level one reports failures as indicator values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <regex>
#include <vector>

#include "analysis/plot/psd_chart.hpp"
#include "analysis/psd.hpp"
#include "formats/kesta_bin.hpp"
#include "tests/unit/test_dir.hpp"

namespace an = kesta::analysis;
namespace plot = kesta::analysis::plot;
namespace fs = std::filesystem;
using std::numbers::pi;

namespace {

// A cosine on the centre of bin k of an 8192-point segment.
std::vector<double> bin_tone(std::size_t n, double amplitude, std::size_t k,
                             std::size_t seg = 8192) {
    // Taking k * i modulo the segment length in integers keeps the cosine's argument small, so
    // rounding does not grow along a long record. The tone makes exactly k cycles per segment, and
    // every segment starts at the same phase of 0.3 rad.
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = amplitude * std::cos(2 * pi * double(k * i % seg) / double(seg) + 0.3);
    return v;
}

// Amplitude of a tone of `dbm` into 100 ohms.
double amplitude_for(double dbm) {
    // From P = V^2 / (2 R) with P in watts: 0 dBm gives sqrt(2 * 100 * 0.001) = 0.447 V, and 4.2
    // dBm gives 0.725 V.
    return std::sqrt(2 * 100 * 1e-3 * std::pow(10, dbm / 10));
}

// The default interval of 5e-11 s is 20 GS/s, at which an 8192-point segment has bins of 2.44 MHz.
fs::path write_bin(const fs::path& p, const std::vector<double>& v,
                   std::optional<double> interval = 5e-11) {
    // An ASSERT macro returns without a value, which this function cannot do because it returns a
    // path. A failed write is therefore recorded and the test goes on.
    EXPECT_TRUE(kesta::formats::save_voltage_data_to_bin(v, p, interval));
    return p;
}

// Overwrites the 8-byte interval at offset 48 with 0.0 and leaves the rest of the file alone.
// Opening for both reading and writing matters: with out alone the stream would truncate the file.
void clear_sample_interval(const fs::path& p) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    double zero = 0;
    f.seekp(48);
    f.write(reinterpret_cast<const char*>(&zero), 8);
}

// The pointer refers into r, so it is valid only while r lives and its indicators are unchanged.
// It is null if no indicator has that name.
const an::Indicator* find(const an::AlgorithmResult& r, const std::string& name) {
    for (const auto& i : r.indicators)
        if (i.name == name) return &i;
    return nullptr;
}

an::AnalysisContext context(const fs::path& dir, int eth_type = 1) {
    an::AnalysisContext c;
    c.eth_type = eth_type;
    c.image_dir = dir / "images";
    return c;
}

}  // namespace

TEST(PsdMask, BoundariesOfEveryType) {
    // NaN marks a frequency at which the type has no lower mask.
    const double none = NAN;
    // Rows sit on and next to the corners of each mask. From type 1 to 2 to 3 the frequencies
    // halve and the mask rises by 3 dB: the upper limit is -80.362 at 200 MHz, -77.362 at 100 MHz
    // and -74.362 at 50 MHz. The lower mask includes its first frequency for types 1 to 3 (5, 2.5
    // and 1.25 MHz), but for types 4 and 5 it begins just above 2.5 and 1.25 MHz. Its last
    // frequency is included, so type 1 has a limit at 400 MHz and none at 400.001.
    struct Case {
        int type;
        double mhz, upper, lower;
    } cases[] = {
        {1, 0, -78.5, none},
        {1, 4.999, -78.5, none},
        {1, 5, -78.5, -83.0},
        {1, 50, -78.5, -83.0},
        {1, 70, -78.5, -83.4},
        {1, 150, -79.5, -85.0},
        {1, 200, -80.362068965517238, -86.0},
        {1, 400, -83.810344827586206, -94.0},
        {1, 400.001, -83.810362068965517, none},
        {1, 730, -89.5, none},
        {1, 1790, -116.0, none},
        {1, 2000, -116.0, none},
        {2, 35, -75.5, -80.4},
        {2, 2.4, -75.5, none},
        {2, 2.5, -75.5, -80.0},
        {2, 25, -75.5, -80.0},
        {2, 75, -76.5, -82.0},
        {2, 100, -77.362068965517238, -83.0},
        {2, 200, -80.810344827586206, -91.0},
        {2, 200.01, -80.810689655172414, none},
        {2, 365, -86.5, none},
        {2, 955, -116.0, none},
        {2, 1000, -116.0, none},
        {3, 1.2, -72.5, none},
        {3, 1.25, -72.5, -77.0},
        {3, 12.5, -72.5, -77.0},
        {3, 17.5, -72.5, -77.4},
        {3, 37.5, -73.5, -79.0},
        {3, 50, -74.362068965517238, -80.0},
        {3, 100, -77.810344827586206, -88.0},
        {3, 101, -77.879310344827587, none},
        {3, 182.5, -83.5, none},
        {3, 507.5, -116.0, none},
        {4, 2.5, -77.7, none},
        {4, 2.6, -77.7, -82.2},
        {4, 25, -77.7, -82.2},
        {4, 35, -77.7, -82.6},
        {4, 75, -78.7, -84.2},
        {4, 100, -79.562068965517241, -85.2},
        {4, 200, -83.010344827586209, -93.2},
        {4, 201, -83.044827586206907, none},
        {4, 365, -88.7, none},
        {4, 911, -100.025, none},
        {4, 2000, -116.0, none},
        {5, 1.25, -74.689700043360187, none},
        {5, 1.3, -74.689700043360187, -79.189700043360187},
        {5, 12.5, -74.689700043360187, -79.189700043360187},
        {5, 50, -76.551769008877429, -82.189700043360187},
        {5, 100, -80.000044870946397, -90.189700043360187},
        {5, 486, -91.293103448275858, none},
        {5, 1800, -122.0 + 6, none},
    };
    for (const auto& c : cases) {
        const double hz = c.mhz * 1e6;
        // Passes the one frequency as a span of length 1, so each row is judged independently of
        // the others.
        auto m = an::cal_eth_psd_thre(c.type, std::span<const double>(&hz, 1));
        EXPECT_NEAR(m.upper[0], c.upper, 1e-9) << "type " << c.type << " at " << c.mhz;
        // NaN needs its own branch because a comparison with it is never true, whatever the
        // tolerance.
        if (std::isnan(c.lower))
            EXPECT_TRUE(std::isnan(m.lower[0])) << "type " << c.type << " at " << c.mhz;
        else
            EXPECT_NEAR(m.lower[0], c.lower, 1e-9) << "type " << c.type << " at " << c.mhz;
    }
    // A negative frequency is refused, while 0 Hz is valid, as the first row of the table shows.
    const double bad[] = {-1.0};
    const double ok[] = {1e6};
    EXPECT_THROW(an::cal_eth_psd_thre(1, bad), std::invalid_argument);
    // 0 and 6 are the nearest values on either side of the valid types 1 to 5.
    for (int t : {0, 6})
        EXPECT_THROW(an::cal_eth_psd_thre(t, ok), std::invalid_argument);
}

TEST(PsdJudge, MarginsAndViolations) {
    const double none = NAN;
    // The expected deviation is the smallest margin over all bins and both masks, negative when a
    // limit is broken. In the second row bin 0 has 2 dB to the upper and 1 dB to the lower mask,
    // bin 1 has 5 dB to each, so the result is 1. In the fourth row bin 1 lies 11 dB under its
    // lower mask, which outweighs the 10 dB violations of bin 0. Without any mask there is no
    // margin to take, and the result stays at infinity.
    struct Case {
        std::vector<double> psd, upper, lower;
        bool fail;
        double deviation;
    } cases[] = {
        {{-80, -85}, {-80, -80}, {none, -90}, false, 0.0},   // on the upper mask passes
        {{-82, -85}, {-80, -80}, {-83, -90}, false, 1.0},    // tightest of both sides
        {{-70, -85}, {-80, -80}, {none, -84}, true, -10.0},  // upper violation
        {{-70, -95}, {-80, -80}, {-60, -84}, true, -11.0},   // both fail: lower side counts
        {{-70, -100}, {none, none}, {none, none}, false, INFINITY},
        {{-INFINITY}, {-80}, {-90}, true, -INFINITY},  // empty bin fails the lower mask
    };
    for (const auto& c : cases) {
        auto j = an::psd_judge(c.psd, {c.upper, c.lower});
        EXPECT_EQ(j.test_fail, c.fail) << c.psd[0];
        // Subtracting equal infinities gives NaN, which would not fit within a tolerance, so these
        // are compared directly.
        if (std::isinf(c.deviation))
            EXPECT_EQ(j.max_deviation, c.deviation);
        else
            EXPECT_NEAR(j.max_deviation, c.deviation, 1e-12) << c.psd[0];
    }
    // The flags are kept per bin and per mask. Bin 0 at -70 is above its upper limit of -80 and
    // also below its lower limit of -60, so it is set in both lists; bin 1 at -95 breaks only the
    // lower one.
    auto j = an::psd_judge(std::vector<double>{-70, -95}, {{-80, -80}, {-60, -84}});
    EXPECT_EQ(j.upper_fail, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(j.lower_fail, (std::vector<std::uint8_t>{1, 1}));
    // Two levels against masks of one bin: differing lengths are refused.
    EXPECT_THROW(an::psd_judge(std::vector<double>{1, 2}, {{1}, {1}}), std::invalid_argument);
}

TEST(PsdProcess, BinsAtTheDefaultRateAndTonePowerInto100Ohms) {
    const double fs = an::DEFAULT_SAMPLE_RATE;
    // 4.2 dBm on bin 41 (100.1 MHz): the band holds all of its power.
    auto v = bin_tone(8192 * 12, amplitude_for(4.2), 41);
    std::vector<float> f(v.begin(), v.end());
    auto s = an::psd_process(f, fs);
    // Bin 1228 is at 2998.05 MHz and bin 1229 would be at 3000.49 MHz, so together with bin 0
    // there are 1229.
    ASSERT_EQ(s.freq_hz.size(), 1229u);  // 0 .. 3 GHz in steps of 2.44140625 MHz
    EXPECT_EQ(s.freq_hz[1], 2441406.25);
    EXPECT_EQ(s.freq_hz.back(), 1228 * 2441406.25);
    // Bin 1 at 2.44 MHz is below the band and bin 2 at 4.88 MHz inside it; at the top, bin 163 is
    // at 397.95 MHz and bin 164 would be at 400.39 MHz.
    EXPECT_EQ(s.band_freq_hz.front(), 2 * 2441406.25);   // first bin at or above 3 MHz
    EXPECT_EQ(s.band_freq_hz.back(), 163 * 2441406.25);  // last bin at or below 400 MHz
    EXPECT_NEAR(s.power_level_dbm, 4.2, 1e-6);
    // Per-bin powers add up to the level.
    double sum = 0;
    // Powers in dBm cannot be added directly, so each is turned into milliwatts first.
    for (double p : s.band_power_dbm)
        sum += std::pow(10, p / 10);
    EXPECT_NEAR(10 * std::log10(sum), s.power_level_dbm, 1e-9);
}

TEST(PsdProcess, WhiteNoiseDensityAndShortRecordScaling) {
    const double fs = 10e9, sigma = 0.05;
    // The fixed seed repeats the same noise on each run, so the narrow tolerance cannot fail at
    // random.
    std::mt19937_64 gen(5);
    std::normal_distribution<float> d(0, sigma);
    // 300 segments' worth of samples, enough averaging to bring the mean density within 0.03 dB.
    std::vector<float> x(8192 * 300);
    for (auto& v : x)
        v = d(gen);
    auto s = an::psd_process(x, fs);
    // The average is taken in milliwatts, as averaging noise in dB would come out too low. Bin 0
    // is left out, and the divisor reduced to match, because it has no negative-frequency twin
    // whose power a one-sided density adds.
    double mean_mw = 0;
    for (std::size_t k = 1; k < s.psd_dbm_hz.size(); ++k)
        mean_mw += std::pow(10, s.psd_dbm_hz[k] / 10);
    mean_mw /= s.psd_dbm_hz.size() - 1;
    // One-sided density 2 sigma^2 / fs into 100 ohms.
    EXPECT_NEAR(10 * std::log10(mean_mw), 10 * std::log10(2 * sigma * sigma / fs / 0.1), 0.03);

    // 4096 samples: one segment of 4096 points, bins fs/4096 apart, while the
    // power still takes fs/8192 per bin, so a tone reads 3.0103 dB low.
    auto t = bin_tone(4096, amplitude_for(4.0), 20, 4096);
    std::vector<float> tf(t.begin(), t.end());
    auto short_s = an::psd_process(tf, fs);
    EXPECT_EQ(short_s.freq_hz[1], fs / 4096);
    // 10 log10(2) is 3.0103, so the 4 dBm tone is expected at 0.9897 dBm.
    EXPECT_NEAR(short_s.power_level_dbm, 4.0 - 10 * std::log10(2.0), 1e-6);
}

TEST(PsdAlgorithm, ToneFileGivesBothResultsWithOneTimestamp) {
    TempDir dir;
    auto file = write_bin(dir.path() / "tm5.bin", bin_tone(8192 * 8, amplitude_for(4.2), 41));
    // The allowed level depends on the type: 4.2 dBm lies within 3.2 to 5.2 for type 1, but above
    // the 3.0 upper limit of types 2 and 5.
    struct Case {
        int type;
        const char* level_verdict;
        const char* upper;
        const char* lower;
    } cases[] = {{1, "PASS", "5.2", "3.2"}, {2, "FAIL", "3.0", "1.0"}, {5, "FAIL", "3.0", "1.0"}};
    for (const auto& c : cases) {
        auto r = an::process_psd_and_power_level(file, 'B', context(dir.path(), c.type));
        ASSERT_EQ(r.powerlevel_result.indicators.size(), 5u);
        EXPECT_EQ(r.powerlevel_result.indicators[0].value, "4.200");
        EXPECT_EQ(r.powerlevel_result.indicators[0].unit, "dBm");
        EXPECT_EQ(find(r.powerlevel_result, "Power Level Upper Limit")->value, c.upper);
        EXPECT_EQ(find(r.powerlevel_result, "Power Level Lower Limit")->value, c.lower);
        EXPECT_EQ(find(r.powerlevel_result, "Power Level Test Result")->value, c.level_verdict);
        EXPECT_EQ(r.powerlevel_result.status, c.level_verdict);
        EXPECT_EQ(find(r.powerlevel_result, "Power Level Fail")->value,
                  std::string(c.level_verdict) == "PASS" ? "0" : "1");

        // A pure tone leaves most bins empty of power: far under the lower mask.
        const auto& p = r.psd_result;
        ASSERT_EQ(p.indicators.size(), 4u);
        EXPECT_EQ(p.indicators[0].name, "PSD Power");
        EXPECT_EQ(p.indicators[0].value, "4.200");
        EXPECT_EQ(p.indicators[0].unit, "dBm/Hz");
        EXPECT_EQ(p.indicators[1].name, "PSD Max Deviation");
        // The value is text, so it is parsed back into a number for the comparison.
        EXPECT_LT(std::stod(p.indicators[1].value), -100);
        EXPECT_EQ(p.indicators[2].value, "FAIL");
        EXPECT_EQ(p.indicators[3].value, "1");
        EXPECT_EQ(p.status, "FAIL");

        ASSERT_EQ(p.result_images.size(), 1u);
        ASSERT_EQ(r.powerlevel_result.result_images.size(), 1u);
        const fs::path psd_png = p.result_images[0].second;
        const fs::path pl_png = r.powerlevel_result.result_images[0].second;
        EXPECT_EQ(p.result_images[0].first, "psd_image");
        EXPECT_EQ(r.powerlevel_result.result_images[0].first, "powerlevel_image");
        std::smatch m1, m2;
        // The match results hold iterators into these strings, so the names must be stored in
        // variables that outlive m1 and m2.
        const std::string n1 = psd_png.filename().string(), n2 = pl_png.filename().string();
        ASSERT_TRUE(std::regex_match(n1, m1, std::regex(R"(PairB_PSD_(\d{8}_\d{6})\.png)"))) << n1;
        ASSERT_TRUE(std::regex_match(n2, m2, std::regex(R"(PairB_Powerlevel_(\d{8}_\d{6})\.png)")));
        // Group 1 is the date and time part. Its equality ties the two images of one run together.
        EXPECT_EQ(m1[1], m2[1]);
        EXPECT_TRUE(fs::exists(psd_png));
        EXPECT_TRUE(fs::exists(pl_png));
        EXPECT_EQ(psd_png.parent_path(), dir.path() / "images");
    }
}

TEST(PsdAlgorithm, TheHeadersRateIsUsedAndNoneIsNotGuessed) {
    TempDir dir;
    // Bin 200 is 24.4 MHz at the header's 1 GS/s but 488 MHz (outside the
    // band) at the default 20 GS/s, which a header without a rate must not get.
    auto with_rate =
        write_bin(dir.path() / "a.bin", bin_tone(8192 * 4, amplitude_for(4.0), 200), 1e-9);
    auto r = an::process_psd_and_power_level(with_rate, 'A', context(dir.path()));
    EXPECT_EQ(r.powerlevel_result.indicators[0].value, "4.000");
    // The same file is analysed again with its interval zeroed, so the missing rate is the only
    // difference between the two runs.
    clear_sample_interval(with_rate);
    r = an::process_psd_and_power_level(with_rate, 'A', context(dir.path()));
    EXPECT_EQ(r.powerlevel_result.indicators[0].value, "N/A");
    // With no rate there is no verdict at all: the status stays empty instead of "FAIL", and
    // input_problem names the reason.
    EXPECT_FALSE(r.powerlevel_result.status);
    ASSERT_TRUE(r.powerlevel_result.input_problem);
    EXPECT_EQ(r.powerlevel_result.input_problem->kind, "no_sample_interval");
}

TEST(PsdAlgorithm, FailurePathsNeverThrow) {
    TempDir dir;
    auto ctx = context(dir.path());
    auto truncated = write_bin(dir.path() / "t.bin", std::vector<double>(20000, 0.1));
    // The file was written with 20000 samples but now has room for about 1000, so its data ends
    // early.
    fs::resize_file(truncated, 172 + 4 * 1000);
    { std::ofstream(dir.path() / "empty.bin"); }
    // As in the linearity tests, a missing path or file gives "N/A" and an unusable one "ERROR".
    // The last row pairs a good waveform with type 7, which has no mask, so a bad setting is
    // reported the same way as bad data.
    struct Case {
        std::optional<fs::path> path;
        const char* value;
        int eth_type;
    } cases[] = {
        {std::nullopt, "N/A", 1},
        {dir.path() / "absent.bin", "N/A", 1},
        {truncated, "ERROR", 1},
        {dir.path() / "empty.bin", "ERROR", 1},
        {dir.path(), "ERROR", 1},  // a directory is not a waveform
        {write_bin(dir.path() / "ok.bin", bin_tone(9000, 0.5, 41)), "ERROR", 7},
    };
    for (const auto& c : cases) {
        // The context is shared between rows, so the type has to be set anew for each.
        ctx.eth_type = c.eth_type;
        auto r = an::process_psd_and_power_level(c.path, 'C', ctx);
        ASSERT_EQ(r.psd_result.indicators.size(), 1u);
        EXPECT_EQ(r.psd_result.indicators[0].name, "PSD Power");
        EXPECT_EQ(r.psd_result.indicators[0].value, c.value);
        EXPECT_EQ(r.psd_result.indicators[0].unit, "dBm/Hz");
        EXPECT_EQ(r.psd_result.status, "FAIL");
        EXPECT_TRUE(r.psd_result.result_images.empty());
        ASSERT_EQ(r.powerlevel_result.indicators.size(), 1u);
        EXPECT_EQ(r.powerlevel_result.indicators[0].name, "Power Level");
        EXPECT_EQ(r.powerlevel_result.indicators[0].value, c.value);
        EXPECT_EQ(r.powerlevel_result.indicators[0].unit, "dBm");
        EXPECT_TRUE(r.powerlevel_result.result_images.empty());
    }
}

TEST(PsdAlgorithm, BackslashesInThePathAreFolderSeparators) {
    TempDir dir;
    fs::create_directories(dir.path() / "wave");
    write_bin(dir.path() / "wave" / "x.bin", bin_tone(8192 * 2, amplitude_for(4.2), 41));
    // The path under test is relative, so the working directory must be the folder that contains
    // wave.
    ScopedCwd cwd(dir.path());
    // Where a backslash is an ordinary character, this would name a single file called wave\x.bin,
    // which does not exist; the level of 4.200 shows that the file inside the folder was read.
    auto r = an::process_psd_and_power_level(fs::path("wave\\x.bin"), 'D', context(dir.path()));
    EXPECT_EQ(r.powerlevel_result.indicators[0].value, "4.200");
}

TEST(PsdChart, FailingRunsAndTheirBorderLines) {
    // Six bins; the mask is flat at -80 and the PSD steps over it.
    const std::vector<double> f{0, 1, 2, 3, 4, 5}, upper(6, -80.0), lower(6, NAN);
    // Builds a type 1 chart and returns a copy of its lines. The upper fail flags follow from the
    // -80 mask, and the lower ones stay 0 since the lower mask is NaN throughout.
    auto chart_for = [&](std::vector<double> psd) {
        std::vector<std::uint8_t> uf(6), lf(6, 0);
        for (int i = 0; i < 6; ++i)
            uf[i] = psd[i] > -80;
        auto c = plot::make_psd_chart({1, f, psd, upper, lower, uf, lf});
        return c.panels.at(0).lines;
    };
    // Three lines come first: PSD, upper and lower mask.
    auto from1 = chart_for({-90, -70, -70, -90, -90, -90});
    ASSERT_EQ(from1.size(), 5u);  // run + end border only
    EXPECT_EQ(from1[3].label, "fail part");
    EXPECT_EQ(from1[3].x, (std::vector<double>{1, 2}));
    EXPECT_EQ(from1[4].x[0], 2);
    EXPECT_DOUBLE_EQ(from1[4].x[1], 2.5);  // halfway from -70 to -90 meets -80
    EXPECT_DOUBLE_EQ(from1[4].y[1], -80);

    auto from2 = chart_for({-90, -90, -70, -90, -90, -70});
    // The order is three base lines, the run at bin 2, its start and end borders, then the run at
    // bin 5 and its start border. Bin 5 is the last one, so no later point exists to draw an end
    // border to.
    ASSERT_EQ(
        from2.size(),
        8u);  // run with start and end border, then a run to the last bin with its start border
    // The PSD climbs from -90 at bin 1 to -70 at bin 2 and crosses -80 halfway, at 1.5.
    EXPECT_DOUBLE_EQ(from2[4].x[0], 1.5);
    EXPECT_EQ(from2[4].x[1], 2);
    // Only the first run carries the "fail part" label, so the legend lists it once.
    EXPECT_EQ(from2[6].label, "");
    // A run of a single bin is given the same x twice, so that it still has two ends to draw
    // between.
    EXPECT_EQ(from2[6].x, (std::vector<double>{5, 5}));
    EXPECT_DOUBLE_EQ(from2[7].x[0], 4.5);

    auto chart =
        plot::make_psd_chart({2, f, std::vector<double>(6, -95.0), upper, lower,
                              std::vector<std::uint8_t>(6, 0), std::vector<std::uint8_t>(6, 0)});
    EXPECT_EQ(chart.panels[0].title, "5G MGBase-T Power Spectral Density");
    EXPECT_EQ(chart.panels[0].y_range->min,
              -120);  // round(-9.5) = -10 (even): -110, capped at -120
    // The top follows the upper mask, which is above the PSD here: -80 plus a margin of 10.
    EXPECT_EQ(chart.panels[0].y_range->max, -70);
    // Both levels end in 5, so each is a tie that rounds to the even ten: -55 to -60 and -25 to
    // -20.
    auto pl =
        plot::make_power_level_chart(std::vector<double>{3e6, 4e8}, std::vector<double>{-25, -55});
    EXPECT_EQ(pl.panels[0].y_range->min, -100);  // round(-5.5) = -6
    EXPECT_EQ(pl.panels[0].y_range->max, -0.0);  // round(-2.5) = -2
}
