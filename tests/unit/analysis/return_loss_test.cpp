/*
 * Checks reflection measurements against a frequency-dependent limit, from a two-port text file to
 * the verdict and its image. Generated files give the first S-parameter a chosen level, so the
 * margin at a frequency can be worked out by hand. The limit line, the judgement and the chart
 * setup are also called directly with small vectors. Bad input makes the limit and judgement
 * functions throw, while the file-level function turns failures into a single indicator and a FAIL
 * status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "analysis/plot/return_loss_chart.hpp"
#include "analysis/return_loss.hpp"
#include "tests/unit/test_dir.hpp"

namespace an = kesta::analysis;
namespace plot = kesta::analysis::plot;
namespace fs = std::filesystem;

namespace {

// A two-port file whose S11 has the level `db(f)` at each frequency, in RI
// form with a phase that turns, as an analyzer would report it.
template <typename F>
fs::path write_s2p(const fs::path& p, const std::vector<double>& mhz, F db) {
    // The option line declares frequencies in Hz, S-parameters as real and imaginary parts, and a
    // 50 ohm reference. A row is the frequency and four complex values, of which the last three
    // are zero here.
    std::ofstream out(p);
    out << "! test network\n# Hz S RI R 50\n";
    for (double m : mhz) {
        // S-parameters are amplitude ratios, hence the division by 20: -20 dB gives a magnitude of
        // 0.1. Because the phase turns with frequency, the level can be recovered just by
        // combining both parts.
        const auto s = std::polar(std::pow(10, db(m) / 20), m * 0.07);
        char line[256];
        std::snprintf(line, sizeof line, "%.0f %.15e %.15e 0 0 0 0 0 0\n", m * 1e6, s.real(),
                      s.imag());
        out << line;
    }
    return p;
}

std::vector<double> mhz_range(double from, double to, double step) {
    std::vector<double> v;
    // The small slack keeps the end point when repeated addition has pushed f slightly above it.
    for (double f = from; f <= to + 1e-9; f += step)
        v.push_back(f);
    return v;
}

std::pair<int, int> png_size(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    unsigned char h[24] = {};
    in.read(reinterpret_cast<char*>(h), 24);
    // A PNG file stores width and height as big-endian 32-bit numbers at offsets 16 and 20, so the
    // first 24 bytes are enough. If the file cannot be read, the zeroed buffer gives a size of 0 x
    // 0.
    auto be = [&](int o) { return (h[o] << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3]; };
    return {be(16), be(20)};
}

an::AnalysisContext context(const fs::path& dir, int type = 1, double scale = 1) {
    an::AnalysisContext c;
    c.eth_type = type;
    c.rate_scale = scale;
    c.image_dir = dir / "images";
    return c;
}

}  // namespace

TEST(ReturnLoss, LimitLine) {
    // The limit is flat at -16 dB up to 40 MHz, then rises by 10 log10(f / 40): at 100 MHz, -16 +
    // 3.9794 = -12.0206. Type 1 is steeper above 400 MHz, with -6 + 30 log10(500 / 400) = -3.0927,
    // while types 2 and 5 keep the first slope at 500 MHz.
    struct Case {
        int type;
        double mhz, limit;
    } cases[] = {{1, 1, -16.0},     {1, 40, -16.0},    {1, 100, -12.0206}, {1, 400, -6.0},
                 {1, 500, -3.0927}, {1, 1000, 5.9382}, {2, 40, -16.0},     {2, 400, -6.0},
                 {2, 500, -5.0309}, {5, 500, -5.0309}, {3, 1000, -2.0206}};
    for (auto c : cases) {
        const double hz = c.mhz * 1e6;
        EXPECT_NEAR(an::calc_return_loss_thre(c.type, std::span<const double>(&hz, 1))[0], c.limit,
                    5e-5)
            << c.type << " " << c.mhz;
    }
    const double hz = 1e6;
    for (int t : {0, 6})
        EXPECT_THROW(an::calc_return_loss_thre(t, std::span<const double>(&hz, 1)),
                     std::invalid_argument);
}

TEST(ReturnLoss, JudgementOnAndOverTheLimit) {
    auto on = an::return_loss_judge(std::vector<double>{-16, -30}, std::vector<double>{-16, -16});
    EXPECT_FALSE(on.test_fail);
    EXPECT_EQ(on.max_deviation, 0.0);
    // The deviation is limit minus measurement, and the smallest value counts: the points give 1
    // and -2, so the result is -2.
    auto over = an::return_loss_judge(std::vector<double>{-17, -10}, std::vector<double>{-16, -12});
    EXPECT_TRUE(over.test_fail);
    EXPECT_EQ(over.max_deviation, -2.0);
    // NaN fails the test, although it does not compare as greater than the limit.
    auto nan = an::return_loss_judge(std::vector<double>{NAN, -30}, std::vector<double>{-16, -16});
    EXPECT_TRUE(nan.test_fail);
    EXPECT_THROW(an::return_loss_judge(std::vector<double>{}, std::vector<double>{}),
                 std::invalid_argument);
}

TEST(ReturnLoss, MinusTwentyDecibelsPassesWithFourDecibelsMargin) {
    TempDir dir;
    auto file = write_s2p(dir.path() / "PAIR_A_TM_5_RL.s2p", mhz_range(1, 500, 1),
                          [](double) { return -20.0; });
    // The limit is lowest in the flat part up to 40 MHz, so the smallest margin is -16 + 20 = 4
    // dB. It grows with frequency and reaches 16.907 dB at 500 MHz.
    auto r = an::process_mdi_return_loss(file, 'A', context(dir.path()));
    ASSERT_EQ(r.indicators.size(), 3u);
    EXPECT_EQ(r.indicators[0].name, "MDI Return Loss");
    EXPECT_EQ(r.indicators[0].value, "PASS");
    EXPECT_EQ(r.indicators[0].unit, "");
    EXPECT_EQ(r.indicators[1].name, "Return Loss Max Deviation");
    EXPECT_EQ(r.indicators[1].value, "4.000");
    EXPECT_EQ(r.indicators[1].unit, "dB");
    EXPECT_EQ(r.indicators[2].value, "0");
    EXPECT_EQ(r.status, "PASS");
    ASSERT_EQ(r.result_images.size(), 1u);
    EXPECT_EQ(r.result_images[0].first, "return_loss_image");
    const fs::path png = r.result_images[0].second;
    EXPECT_TRUE(std::regex_match(png.filename().string(),
                                 std::regex(R"(PairA_MDI_Return_Loss_\d{8}_\d{6}\.png)")));
    EXPECT_EQ(png_size(png), std::make_pair(3600, 1800));  // 12 x 6 inches at 300 dpi

    // The margin at 500 MHz alone.
    auto top = write_s2p(dir.path() / "top.s2p", {500}, [](double) { return -20.0; });
    EXPECT_EQ(an::process_mdi_return_loss(top, 'A', context(dir.path())).indicators[1].value,
              "16.907");
}

TEST(ReturnLoss, PointsBeyondThePlotRangeAreJudged) {
    TempDir dir;
    // Type 2 plots to 250 MHz; at 1 GHz its limit is -2.02 dB and -1 dB fails.
    auto file = write_s2p(dir.path() / "x.s2p", {10, 100, 1000},
                          [](double m) { return m > 500 ? -1.0 : -25.0; });
    // At 10 and 100 MHz, -25 dB is well under the limit, so the failure can come just from the 1
    // GHz point: -2.0206 + 1 = -1.0206. The scale of 0.5 shortens the plot, not the judgement.
    auto r = an::process_mdi_return_loss(file, 'B', context(dir.path(), 2, 0.5));
    EXPECT_EQ(r.status, "FAIL");
    EXPECT_EQ(r.indicators[0].value, "FAIL");
    EXPECT_EQ(r.indicators[1].value, "-1.021");
    EXPECT_EQ(r.indicators[2].value, "1");
}

TEST(ReturnLoss, FailurePathsNeverThrow) {
    TempDir dir;
    auto good = write_s2p(dir.path() / "g.s2p", {10, 20}, [](double) { return -20.0; });
    auto bad = dir.path() / "bad.s2p";
    { std::ofstream(bad) << "# Hz S RI R 50\n1 0.1 0 0\n"; }
    // The path is used as given: a backslash is part of the name here.
    auto odd = write_s2p(dir.path() / "a\\b.s2p", {10}, [](double) { return -20.0; });
    // The malformed file has a data row of four values instead of nine, and the row with type 7
    // pairs a good file with an unsupported type. The single indicator carries the unit dB here,
    // whereas a finished verdict has an empty unit.
    struct Case {
        std::optional<fs::path> path;
        int type;
        const char* value;
    } cases[] = {{std::nullopt, 1, "N/A"},
                 {dir.path() / "none.s2p", 1, "N/A"},
                 {bad, 1, "ERROR"},
                 {good, 7, "ERROR"},
                 {dir.path(), 1, "ERROR"}};
    for (const auto& c : cases) {
        auto r = an::process_mdi_return_loss(c.path, 'C', context(dir.path(), c.type));
        ASSERT_EQ(r.indicators.size(), 1u);
        EXPECT_EQ(r.indicators[0].name, "MDI Return Loss");
        EXPECT_EQ(r.indicators[0].value, c.value);
        EXPECT_EQ(r.indicators[0].unit, "dB");
        EXPECT_EQ(r.status, "FAIL");
        EXPECT_TRUE(r.result_images.empty());
    }
    EXPECT_EQ(an::process_mdi_return_loss(odd, 'C', context(dir.path())).status, "PASS");
}

TEST(ReturnLossChart, TitlesAndRanges) {
    std::vector<double> f{1e6, 1e8}, s{-25, -8}, l{-16, -12};
    struct Case {
        int type;
        double scale;
        const char* title;
        double x_max;
    } cases[] = {{1, 1, "10GBase-T Return Loss Test", 500},
                 {4, 0.5, "5G NBase-T Return Loss Test", 250},
                 {3, 0.25, "2.5G MGBase-T Return Loss Test", 125},
                 {0, 1, "Return Loss Test", 500}};
    // The frequency axis ends at 500 MHz times the scale. Type 0 gets a title without a standard
    // name, so the chart accepts a type that the limit function refuses.
    for (auto c : cases) {
        auto chart = plot::make_return_loss_chart({c.type, c.scale, f, s, l});
        EXPECT_EQ(chart.panels[0].title, c.title);
        EXPECT_EQ(chart.panels[0].x_range->max, c.x_max);
        EXPECT_EQ(chart.dpi, 300);
    }
    auto chart = plot::make_return_loss_chart({1, 1, f, s, l});
    // The measured values set the range: -25 gives round(-2.5) * 10 - 10 = -30, with the half
    // going to the even neighbour, and -8 gives -10 + 10 = 0.
    EXPECT_EQ(chart.panels[0].y_range->min, -30);   // round(-2.5) = -2
    EXPECT_EQ(chart.panels[0].y_range->max, 0);     // max(round(-0.8) * 10 + 10, 0)
    EXPECT_EQ(chart.panels[0].lines[0].x[1], 100);  // MHz
}
