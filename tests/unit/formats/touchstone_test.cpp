/*
 * Checks that Touchstone text in its many spellings becomes frequencies in hertz and S-parameter
 * matrices, and that bad text is refused. Most cases hand literal text and a port count to
 * parse_touchstone; read_touchstone gets a path alone. Matrices are row-major, so in a two-port
 * S12 is index 1 and S21 index 2, whatever order the text lists them in. Refusals must arrive as
 * TouchstoneError, because the random-input test catches nothing else.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include "formats/touchstone.hpp"
#include "tests/unit/test_dir.hpp"

namespace fmt = kesta::formats;
using cd = std::complex<double>;

namespace {

std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts)
        out += p;
    return out;
}

// Twelve decimals are thirteen significant digits, so 0.07 becomes 7.000000000000e-02 and reads
// back as the same double. The exact comparisons of the station file rest on such short values.
std::string exp12(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.12e", v);
    return buf;
}

// The layout the station's capture writes: RI pairs, frequency in whole Hz.
std::string station_file(const std::vector<double>& f, const std::vector<cd>& s11) {
    std::string t =
        "!Analyzer identification\n!Date\n!S2P file: Measurement: S11, S21, S12, S22\n"
        "!Correction: 1P/1\n# Hz S RI R 50\n";
    for (std::size_t i = 0; i < f.size(); ++i) {
        t += "    ";
        t += std::to_string(static_cast<long long>(f[i]));
        for (double v : {s11[i].real(), s11[i].imag(), 7e-11, 7e-11, 7e-11, 7e-11, 7e-11, 7e-11}) {
            t += "   ";
            t += exp12(v);
        }
        // Records end in CR LF but the header lines in LF alone, so the parser meets both in one
        // file.
        t += "\r\n";
    }
    return t;
}

}  // namespace

TEST(Touchstone, ReadsTheStationsOwnFile) {
    TempDir dir;
    const auto p = dir.path() / "PAIR_A_TM_5_RL.s2p";
    std::vector<double> f{1000000, 250000000, 500000000};
    std::vector<cd> s{{0.1, 0.0}, {-0.05, 0.07}, {0.0, -0.3}};
    { std::ofstream(p, std::ios::binary) << station_file(f, s); }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before this read opens it.
    auto d = fmt::read_touchstone(p);
    EXPECT_EQ(d.ports, 2);
    EXPECT_EQ(d.reference_ohms, 50);
    EXPECT_EQ(d.frequency_hz, f);
    for (std::size_t k = 0; k < f.size(); ++k) {
        EXPECT_EQ(d.s11(k), s[k]);
        EXPECT_EQ(d.s[k][3], cd(7e-11, 7e-11));
    }
}

TEST(Touchstone, EveryOptionLineFormatGivesTheSameNetwork) {
    // S11 = 0.5 at -60 degrees, S21 = 0.25 at 30, S12 = 0.1 at 0, S22 = 0.01 at 90; at 100 MHz.
    const double db11 = 20 * std::log10(0.5), db21 = 20 * std::log10(0.25), db12 = -20, db22 = -40;
    const cd s11 = std::polar(0.5, -std::numbers::pi / 3),
             s21 = std::polar(0.25, std::numbers::pi / 6);
    // Each case spells the same 100 MHz point, be it 0.1 GHz or 1e5 kHz. The dB texts carry six
    // decimals, so 20 * log10(0.5) is written -6.020600; the checks below therefore allow 1e-6.
    struct Case {
        const char* options;
        std::string data;
    } cases[] = {
        {"# MHz S MA R 50", "100 0.5 -60 0.25 30 0.1 0 0.01 90"},
        {"# GHz S DB R 50", "0.1 " + std::to_string(db11) + " -60 " + std::to_string(db21) +
                                " 30 " + std::to_string(db12) + " 0 " + std::to_string(db22) +
                                " 90"},
        {"#hz s ri r 50", cat({"100000000 ", exp12(s11.real()), " ", exp12(s11.imag()), " ",
                               exp12(s21.real()), " ", exp12(s21.imag()), " 0.1 0 0 0.01"})},
        {"# kHz MA", "1e5 0.5 -60 0.25 30 0.1 0 0.01 90"},
        {"", "0.1 0.5 -60 0.25 30 0.1 0 0.01 90"},  // default GHz S MA R 50
        {"# S MA MHz R 75  ! any order", "100 0.5 -60 0.25 30\n 0.1 0 0.01 90"},
    };
    for (const auto& c : cases) {
        auto d = fmt::parse_touchstone(cat({"! net\n", c.options, "\n", c.data, "\n"}), 2);
        ASSERT_EQ(d.frequency_hz.size(), 1u) << c.options;
        EXPECT_NEAR(d.frequency_hz[0], 100e6, 1e-6) << c.options;
        EXPECT_NEAR(std::abs(d.s11(0) - s11), 0, 1e-6) << c.options;
        EXPECT_NEAR(std::abs(d.s[0][2] - s21), 0, 1e-6) << c.options;  // S21 is row 2, column 1
        EXPECT_NEAR(std::abs(d.s[0][1] - cd(0.1, 0)), 0, 1e-6) << c.options;
    }
    EXPECT_EQ(fmt::parse_touchstone("# MHz S MA R 75\n1 0.5 0\n", 1).reference_ohms, 75);
}

TEST(Touchstone, ImpedanceAndAdmittanceBecomeS) {
    // For one port S11 = (z - 1) / (z + 1), so z = 3 gives 2/4 = 0.5, and an admittance of 3 gives
    // the opposite sign. The matrix [[2, 1], [1, 2]] gives 0.25 in every place. In the 2.0 case
    // 100 ohms over 50 is z = 2, hence 1/3, and the file's own port count must win over the 7
    // passed in.
    struct Case {
        std::string text;
        int ports;
        cd s11, s21;
    } cases[] = {
        {"# Hz Z RI R 50\n1 3 0\n", 1, {0.5, 0}, {}},   // normalised z = 3
        {"# Hz Y RI R 50\n1 3 0\n", 1, {-0.5, 0}, {}},  // normalised y = 3
        {"# Hz Z RI R 50\n1 2 0 1 0 1 0 2 0\n", 2, {0.25, 0}, {0.25, 0}},
        {"[Version] 2.0\n# Hz Z RI R 50\n[Number of Ports] 1\n[Network Data]\n1 100 0\n[End]\n"
         "garbage after the end\n",
         7,
         {1.0 / 3, 0},
         {}},  // 2.0 data are in ohms
    };
    for (const auto& c : cases) {
        auto d = fmt::parse_touchstone(c.text, c.ports);
        EXPECT_NEAR(std::abs(d.s11(0) - c.s11), 0, 1e-12) << c.text;
        if (d.ports == 2) {
            EXPECT_NEAR(std::abs(d.s[0][2] - c.s21), 0, 1e-12);
        }
    }
    // The order 12_21 puts S12 before S21, so 0.2 must land at index 1 and 0.3 at index 2. The
    // noise row must not disturb this.
    auto v2 = fmt::parse_touchstone(
        "[Version] 2.0\n# Hz S RI R 50\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
        "[Number of Frequencies] 1\n[Network Data]\n5 0.1 0 0.2 0 0.3 0 0.4 0\n[Noise Data]\n"
        "5 1 0.5 10 0.2\n[End]\n",
        2);
    EXPECT_EQ(v2.s[0][1], cd(0.2, 0));  // S12 as listed
    EXPECT_EQ(v2.s[0][2], cd(0.3, 0));
}

TEST(Touchstone, MultiPortRecordsAndTwoPortNoiseData) {
    std::string four = "# Hz S RI R 50\n1";
    // Entry i has the value i, so a value tells its place in the matrix. The frequency stands
    // alone on the line before the four rows.
    for (int i = 0; i < 16; ++i)
        four += cat({i % 4 == 0 ? "\n" : " ", std::to_string(i), " 0"});
    four += "\n";
    auto d = fmt::parse_touchstone(four, 4);
    EXPECT_EQ(d.s[0][0], cd(0, 0));
    EXPECT_EQ(d.s[0][4], cd(4, 0));  // row-major: S21 starts the second line
    // The frequency falling from 2 back to 1 starts the noise rows, which hold five numbers
    // instead of nine. Only the two network records may be counted.
    auto noisy = fmt::parse_touchstone(
        "# MHz S MA R 50\n1 1 0 0 0 0 0 1 0\n2 1 0 0 0 0 0 1 0\n1 2.5 0.5 10 0.3\n2 2.6 0.5 11 "
        "0.3\n",
        2);
    EXPECT_EQ(noisy.frequency_hz, (std::vector<double>{1e6, 2e6}));
    EXPECT_EQ(fmt::touchstone_ports_from_name("a.s2p"), 2);
    EXPECT_EQ(fmt::touchstone_ports_from_name("A.S4P"), 4);
    EXPECT_EQ(fmt::touchstone_ports_from_name("a.s12p"), 12);
    for (const char* name : {"a.txt", "a.sp", "a.s0p", "a.sxp", "s2p"})
        EXPECT_EQ(fmt::touchstone_ports_from_name(name), 0) << name;
}

TEST(Touchstone, MalformedContentIsRefusedWithAReason) {
    // These are parsed with a port count of 2, so a record needs nine numbers. One has the letter
    // O for a zero. The next test wants nan refused as TouchstoneNoValue, so that type must also
    // be catchable as TouchstoneError.
    const char* bad[] = {
        "",
        "! only comments\n# Hz S RI R 50\n",
        "# Hz S RI R 50\n1 0.1 0 0 0 0 0\n",  // incomplete two-port record
        "# Hz S RI R 50\n1 0.1 O 0 0 0 0 0 0\n",
        "# Hz S RI R 50\n1 nan 0 0 0 0 0 0 0\n",
        "# Hz S XX R 50\n1 0.1 0 0 0 0 0 0 0\n",
        "# Hz H RI R 50\n1 0.1 0 0 0 0 0 0 0\n",
        "# Hz S RI R\n1 0.1 0 0 0 0 0 0 0\n",
        "# Hz S RI R -5\n1 0.1 0 0 0 0 0 0 0\n",
        "# Hz S RI R 50\n-1 0.1 0 0 0 0 0 0 0\n",
        "[Number of Ports] 0\n# Hz S RI R 50\n1 0.1 0\n",
    };
    for (const char* t : bad) {
        try {
            fmt::parse_touchstone(t, 2);
            ADD_FAILURE() << "accepted: " << t;
        } catch (const fmt::TouchstoneError& e) {
            EXPECT_NE(std::string(e.what()).find("Touchstone"), std::string::npos);
        }
    }
    // The conversion (z - 1) / (z + 1) would divide -2 by 0, so even a well-formed record has to
    // be refused.
    EXPECT_THROW(fmt::parse_touchstone("# Hz Z RI R 50\n1 -1 0\n", 1),
                 fmt::TouchstoneError);  // z = -1: no S
    TempDir dir;
    EXPECT_THROW(fmt::read_touchstone(dir.path() / "none.s2p"), fmt::TouchstoneError);
    EXPECT_THROW(fmt::read_touchstone(dir.path()), fmt::TouchstoneError);
}

TEST(Touchstone, TheAnalyzersNoValueIsToldApartFromMalformedText) {
    // 1e400 is too large for a double and counts as no value, not as malformed text. The marker
    // sits in the second record: a good first one must not save the file.
    for (const char* value : {"9.9E+37", "9.91e37", "-9.9e37", "nan", "inf", "-inf", "1e400"}) {
        const std::string text =
            std::string("# Hz S RI R 50\n1 0.1 0 0 0 0 0 0 0\n2 ") + value + " 0 0 0 0 0 0 0\n";
        EXPECT_THROW(fmt::parse_touchstone(text, 2), fmt::TouchstoneNoValue) << value;
    }
    // 9.8e37 is still data, so the limit lies above it and no higher than 9.9e37.
    EXPECT_NO_THROW(fmt::parse_touchstone("# Hz S RI R 50\n1 9.8e37 0 0 0 0 0 0 0\n", 2));
}

TEST(Touchstone, RandomAndTruncatedInputNeverCrashes) {
    const std::string good = station_file({1e6, 2e6, 3e6}, {{0.1, 0}, {0.2, 0.1}, {0.3, -0.1}});
    std::mt19937 gen(42);
    std::size_t accepted = 0;
    // The <= includes the whole text, so at least one cut is a complete file and the count checked
    // below must be above zero.
    for (std::size_t cut = 0; cut <= good.size(); ++cut) {
        try {
            fmt::parse_touchstone(good.substr(0, cut), 2);
            ++accepted;
        } catch (const fmt::TouchstoneError&) {
        }
    }
    EXPECT_GT(accepted, 0u);
    const std::string alphabet = "0123456789.eE+- \n\t#![]!RIMAdbHzSZYsrgk,\r\x01\xff";
    for (int round = 0; round < 3000; ++round) {
        // Each round starts from a fresh copy, so its 1 to 8 edits do not pile up. Every third
        // round replaces the edited text with 0 to 299 random bytes.
        std::string t = good;
        const int edits = 1 + static_cast<int>(gen() % 8);
        for (int e = 0; e < edits; ++e)
            t[gen() % t.size()] = alphabet[gen() % alphabet.size()];
        if (round % 3 == 0) {
            t.clear();
            for (int i = gen() % 300; i > 0; --i)
                t += static_cast<char>(gen() % 256);
        }
        try {
            auto d = fmt::parse_touchstone(t, 1 + static_cast<int>(gen() % 3));
            EXPECT_EQ(d.frequency_hz.size(), d.s.size());
        } catch (const fmt::TouchstoneError&) {
        }
    }
}
