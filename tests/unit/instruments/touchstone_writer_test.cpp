/*
 * Turns frequencies with real and imaginary parts into Touchstone text, five header lines and then
 * one line per frequency, and writes that text to a file.
 */
#include "formats/touchstone_writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::formats {
namespace {

// getline adds no empty entry for a final newline, so the counts below are of real lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(TouchstoneWriter, HeaderAndDataLines) {
    // The first value is cut, not rounded: 1000000.7 is written as 1000000.
    const std::vector<double> f = {1000000.7, 2e6, 3e9};
    // One value more than there are frequencies. The 9.0 must not appear, since the frequencies
    // decide the number of lines.
    const std::vector<double> re = {0.1, -0.25, 1e-3, 9.0};
    const std::vector<double> im = {0.0, 0.5, -2.5e-7, 9.0};
    const auto lines = lines_of(touchstone_text(f, re, im, "2026-01-02 03:04:05"));
    ASSERT_EQ(lines.size(), 5u + 3u);
    EXPECT_EQ(lines[0].front(), '!');
    EXPECT_EQ(lines[1], "!Date: 2026-01-02 03:04:05");
    EXPECT_EQ(lines[2], "!S2P file: Measurement: S11, S21, S12, S22");
    EXPECT_EQ(lines[3], "!Correction: 1P/1");
    EXPECT_EQ(lines[4], "# Hz S RI R 50");
    // Three pairs for S21, S12 and S22, the same on each line; the given values fill S11 alone.
    const std::string fixed6 =
        "   7.000000000000e-11   7.000000000000e-11   7.000000000000e-11"
        "   7.000000000000e-11   7.000000000000e-11   7.000000000000e-11";
    EXPECT_EQ(lines[5], "    1000000   1.000000000000e-01   0.000000000000e+00" + fixed6);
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
    EXPECT_EQ(lines_of(*text).size(), 6u);
    // The parent is a regular file, so no directory can be made there. The failure is reported as
    // false, not thrown.
    EXPECT_FALSE(
        write_touchstone_file(dir.path() / "waveform" / "PAIR_A_TM_5_RL.s2p" / "x.s2p", f, re, im));
}

}  // namespace
}  // namespace kesta::formats
