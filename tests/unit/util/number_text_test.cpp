/*
 * Checks conversion between doubles and text in both directions. One formatter must give the
 * shortest text that reads back as the same double, others round to a given number of decimals,
 * and the parser accepts a complete decimal number or nothing. Fixed tables cover the edges, and a
 * random run covers the round trip.
 */
#include "util/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace kesta::util {

TEST(FullPrecision, MatchesTheShortestRoundTripStyle) {
    // Whole numbers keep a ".0", and the notation switches at both ends: 0.0001 is plain but 1e-05
    // is not, and 1234567890123456.0 is plain but 1e+16 is not. Exponents have a sign and at least
    // two digits.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1e-05, "1e-05"},
        {200.0, "200.0"},
        {1.7000000000000001e-07, "1.7000000000000001e-07"},
        {1e16, "1e+16"},
        {0.0001, "0.0001"},
        {0.045, "0.045"},
        {-27.58579519689083, "-27.58579519689083"},
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.0, "0.0"},
        {-0.5, "-0.5"},
        {1.5e-300, "1.5e-300"},
        {2.5e+100, "2.5e+100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(full_precision(c.value), c.text) << c.text;
}

TEST(FullPrecision, ReadsBackAsTheSameDouble) {
    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(-10.0, 10.0);
    std::uniform_int_distribution<int> exp(-30, 30);
    for (int i = 0; i < 20000; ++i) {
        double v = mant(rng) * std::pow(10.0, exp(rng));
        std::string text = full_precision(v);
        double back = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(ec, std::errc{}) << text;
        // Exact equality without a tolerance is intended, since one lost digit would already give
        // a neighbouring double.
        ASSERT_EQ(back, v) << text;
    }
}

TEST(FormatFixed, RoundsToTheGivenDecimals) {
    EXPECT_EQ(format_fixed(3.14159, 3), "3.142");
    // The sign survives even when the value rounds to zero.
    EXPECT_EQ(format_fixed(-0.0004, 2), "-0.00");
    EXPECT_EQ(format_fixed(7.0, 3), "7.000");
    EXPECT_EQ(format_exponent(0.000999, 2), "9.99e-04");
    EXPECT_EQ(format_exponent(0.0, 2), "0.00e+00");
}

// Instrument replies, lab files and value texts share this one reader.
TEST(ParseDecimal, NumbersOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    // A number too large for a double reads as infinity with its sign, and one too small as 0.0,
    // yet the words "inf" and "nan" are refused. Blanks around the number are accepted, while a
    // unit, a second sign, a decimal comma or a hex prefix makes the whole text invalid.
    const std::vector<std::pair<const char*, std::optional<double>>> cases = {
        {" 1.5e-3\n", 1.5e-3}, {"+2", 2.0},
        {"-7.25", -7.25},      {".5", 0.5},
        {"5.", 5.0},           {"+9.9E37", 9.9e37},
        {"1e400", inf},        {"-1e400", -inf},
        {"1e-400", 0.0},       {"", std::nullopt},
        {" ", std::nullopt},   {"+-5", std::nullopt},
        {"++1", std::nullopt}, {"1.0V", std::nullopt},
        {"1,0", std::nullopt}, {"0x10", std::nullopt},
        {"1e", std::nullopt},  {"1.2.3", std::nullopt},
        {"nan", std::nullopt}, {"inf", std::nullopt},
        {"N/A", std::nullopt}, {"5 V", std::nullopt},
        {".", std::nullopt},   {"-", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parse_decimal(text), value) << '"' << text << '"';
}

}  // namespace kesta::util
