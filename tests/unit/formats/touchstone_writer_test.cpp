/*
 * These tests follow S-parameter data from vectors to text, to a file and back. The first checks
 * the exact lines of touchstone_text, the second the file and directory made by
 * write_touchstone_file, and the third hands such a file to read_touchstone and compares numbers.
 * The last test ties writer and reader together, so a change to the text layout has to suit both.
 */
#include "formats/touchstone_writer.hpp"

#include "formats/touchstone.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::formats {
namespace {

// A final newline adds no empty entry, so the line counts below are exact.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(TouchstoneWriter, HeaderAndDataLines) {
    // The first frequency is printed as 1000000, so the fraction is cut off; rounding would give
    // 1000001. The fourth value in re and im has no frequency and must not produce a row.
    const std::vector<double> f = {1000000.7, 2e6, 3e9};
    const std::vector<double> re = {0.1, -0.25, 1e-3, 9.0};
    const std::vector<double> im = {0.0, 0.5, -2.5e-7, 9.0};
    const auto lines = lines_of(touchstone_text(f, re, im, "2026-01-02 03:04:05"));
    ASSERT_EQ(lines.size(), 5u + 3u);
    EXPECT_EQ(lines[0].front(), '!');
    EXPECT_EQ(lines[1], "!Date: 2026-01-02 03:04:05");
    EXPECT_EQ(lines[2], "!S2P file: Measurement: S11, S21, S12, S22");
    EXPECT_EQ(lines[3], "!Correction: 1P/1");
    EXPECT_EQ(lines[4], "# Hz S RI R 50");
    // Three fixed real and imaginary pairs fill the S21, S12 and S22 columns, because only S11 is
    // supplied.
    const std::string fixed6 =
        "   7.000000000000e-11   7.000000000000e-11   7.000000000000e-11"
        "   7.000000000000e-11   7.000000000000e-11   7.000000000000e-11";
    EXPECT_EQ(lines[5], "    1000000   1.000000000000e-01   0.000000000000e+00" + fixed6);
    // A minus sign comes after the three separating spaces and does not use one up, so columns
    // shift by one character.
    EXPECT_EQ(lines[6], "    2000000   -2.500000000000e-01   5.000000000000e-01" + fixed6);
    EXPECT_EQ(lines[7], "    3000000000   1.000000000000e-03   -2.500000000000e-07" + fixed6);
}

TEST(TouchstoneWriter, WritesFileAndCreatesDirectory) {
    TempDir dir;
    const auto path = dir.path() / "waveform" / "PAIR_A_TM_5_RL.s2p";
    const std::vector<double> f = {1e6}, re = {0.5}, im = {-0.5};
    ASSERT_TRUE(write_touchstone_file(path, f, re, im));
    const auto text = util::read_text_file(path);
    ASSERT_TRUE(text.has_value());
    // Five header lines and one data row.
    EXPECT_EQ(lines_of(*text).size(), 6u);
    // The parent of this path is the regular file written above, so no directory can be made there
    // and the writer returns false.
    EXPECT_FALSE(
        write_touchstone_file(dir.path() / "waveform" / "PAIR_A_TM_5_RL.s2p" / "x.s2p", f, re, im));
}

TEST(TouchstoneWriter, ReadBackByTheReturnLossReader) {
    TempDir dir;
    const auto path = dir.path() / "PAIR_B_TM_5_RL_20260101_000000.s2p";
    const std::vector<double> f = {1e6, 5.5e8, 1e9};
    const std::vector<double> re = {0.1, -0.123456789012345, 3e-5};
    const std::vector<double> im = {-0.2, 0.5, -1e-12};
    ASSERT_TRUE(write_touchstone_file(path, f, re, im));
    const TouchstoneData data = read_touchstone(path);
    EXPECT_EQ(data.ports, 2);
    EXPECT_EQ(data.reference_ohms, 50.0);
    // Whole hertz values pass through the integer column unchanged, which allows an exact
    // comparison. The loop below also relies on the equal length.
    ASSERT_EQ(data.frequency_hz, f);
    for (std::size_t k = 0; k < f.size(); ++k) {
        // Thirteen significant digits survive the exponent form.
        EXPECT_NEAR(data.s11(k).real(), re[k], 1e-12 * std::max(1.0, std::abs(re[k])));
        EXPECT_NEAR(data.s11(k).imag(), im[k], 1e-12 * std::max(1.0, std::abs(im[k])));
        // Index 0 is S11, so 1 to 3 are the filled-in parameters.
        for (std::size_t other = 1; other < 4; ++other) {
            EXPECT_NEAR(data.s[k][other].real(), 7e-11, 1e-20);
            EXPECT_NEAR(data.s[k][other].imag(), 7e-11, 1e-20);
        }
    }
}

}  // namespace
}  // namespace kesta::formats
