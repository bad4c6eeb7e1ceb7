/*
 * Checks how a limit text such as 3.2 <= VALUE <= 5.2 dBm turns a reading into a verdict and a
 * margin. The table cases call check_pass_fail and calculate_margin directly; the
 * PassStatusAndMargin tests go through calculate_pass_status_and_margin, which also weighs the
 * algorithm's verdict, the report dictionary entry and the indicator's own limit. A last test
 * feeds random texts and asks that nothing throws.
 */
#include "results/limit_rules.hpp"

#include <gtest/gtest.h>

namespace kesta::results {
namespace {

struct LimitCase {
    const char* actual;
    const char* limits;
    const char* verdict;
    const char* margin;
    friend void PrintTo(const LimitCase& c, std::ostream* os) {
        *os << c.actual << " vs " << c.limits;
    }
};

class LimitGrammar : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitGrammar, VerdictAndMargin) {
    const auto& c = GetParam();
    EXPECT_EQ(check_pass_fail(std::string(c.actual), std::string(c.limits)), c.verdict);
    // Margin and verdict are checked apart because one does not follow from the other: at the
    // bound both <= and < give 0.00%, yet the first passes and the second fails.
    EXPECT_EQ(calculate_margin(std::string(c.actual), std::string(c.limits)), c.margin);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, LimitGrammar,
    ::testing::Values(LimitCase{"4.2 dBm", "VALUE <= 5.2 dBm", "PASS", "19.23%"},
                      LimitCase{"4.2 dBm", "3.2 <= VALUE <= 5.2 dBm", "PASS", "50.00%"},
                      LimitCase{"6.2 dBm", "3.2 <= VALUE <= 5.2 dBm", "FAIL", "-50.00%"},
                      LimitCase{"2.2 dBm", "3.2 <= VALUE <= 5.2 dBm", "FAIL", "-50.00%"},
                      LimitCase{"-15 dB", "VALUE <= -10 dB", "PASS", "50.00%"},
                      // inclusive bounds pass at the limit with 0.00%, strict ones fail
                      LimitCase{"5.2 dBm", "VALUE <= 5.2 dBm", "PASS", "0.00%"},
                      LimitCase{"5.2 dBm", "VALUE < 5.2 dBm", "FAIL", "0.00%"},
                      LimitCase{"3 ps", "VALUE >= 3", "PASS", "0.00%"},
                      LimitCase{"3 ps", "VALUE > 3", "FAIL", "0.00%"},
                      LimitCase{"-50 ppm", "-50 <= VALUE <= 50 ppm", "PASS", "0.00%"},
                      LimitCase{"50 ppm", "-50 <= VALUE <= 50 ppm", "PASS", "0.00%"},
                      LimitCase{"1", "1 <= VALUE <= 1", "PASS", "-"},
                      LimitCase{"-1", "VALUE <= 0", "PASS", "-"},
                      LimitCase{"6", "value >= 4", "PASS", "50.00%"},
                      // unreadable inputs fail without a margin
                      LimitCase{"N/A ps", "VALUE <= 5", "FAIL", "-"},
                      LimitCase{"-", "VALUE <= 5", "FAIL", "-"}, LimitCase{"3", "-", "FAIL", "-"},
                      LimitCase{"3", "between 1 and 5", "FAIL", "-"},
                      // exponent notation is one number: 5e-05 ps is far inside 1 ps
                      LimitCase{"5e-05 ps", "VALUE <= 2 ps", "PASS", "100.00%"},
                      LimitCase{"2.5e-01 ps", "VALUE <= 1 ps", "PASS", "75.00%"},
                      LimitCase{"1.7e+01 ps", "VALUE <= 10 ps", "FAIL", "-70.00%"},
                      // a unit after the lower bound too is judged on both bounds
                      LimitCase{"6.2 dBm", "3.2 dBm <= VALUE <= 5.2 dBm", "FAIL", "-50.00%"},
                      LimitCase{"2.0 dBm", "3.2 dBm <= VALUE <= 5.2 dBm", "FAIL", "-60.00%"},
                      LimitCase{"4.2 dBm", "3.2 dBm <= VALUE <= 5.2 dBm", "PASS", "50.00%"}));

TEST(LimitRules, AbsentLimitFails) {
    EXPECT_EQ(check_pass_fail(std::string("3"), std::nullopt), "FAIL");
    EXPECT_EQ(calculate_margin(std::string("3"), std::nullopt), "-");
}

TEST(LimitRules, StripUnitsReadsTheFirstNumberAnywhere) {
    EXPECT_EQ(strip_units("2.5 ps"), 2.5);
    EXPECT_EQ(strip_units("-50.0 ppm"), -50.0);
    EXPECT_EQ(strip_units("Jitter 3 ps"), 3.0);
    EXPECT_EQ(strip_units("5."), 5.0);
    EXPECT_EQ(strip_units("1.5e-3 V"), 1.5e-3);
    EXPECT_FALSE(strip_units("N/A").has_value());
}

// The main indicator is the first in the list. A null limits leaves PassLimits out of the entry.
util::Json entry_with(const char* main, const char* limits) {
    util::Json e{{"TestItemId", 1}, {"Indicator", {main, "Other"}}};
    if (limits) e["PassLimits"] = limits;
    return e;
}

util::Json one_indicator(const char* name, const char* value, const char* unit) {
    return util::Json::array({{{"name", name}, {"value", value}, {"unit", unit}}});
}

TEST(PassStatusAndMargin, AlgorithmVerdictWinsButMarginIsComputed) {
    auto r = calculate_pass_status_and_margin(one_indicator("Jitter", "2", "ps"),
                                              entry_with("Jitter", "VALUE <= 4 ps"), "FAIL");
    EXPECT_EQ(r.status, "FAIL");
    EXPECT_EQ(r.margin, "50.00%");
    EXPECT_EQ(r.limits, "VALUE <= 4 ps");
}

TEST(PassStatusAndMargin, DictionaryJudgesWithoutAlgorithmStatus) {
    // No status, UNKNOWN and blanks count as no verdict, so the limit decides: (4 - 5) / 4 =
    // -25.00%.
    for (std::optional<std::string> status : {std::optional<std::string>{}, {"UNKNOWN"}, {"  "}}) {
        auto r = calculate_pass_status_and_margin(one_indicator("Jitter", "5", "ps"),
                                                  entry_with("Jitter", "VALUE <= 4 ps"), status);
        EXPECT_EQ(r.status, "FAIL");
        EXPECT_EQ(r.margin, "-25.00%");
    }
}

TEST(PassStatusAndMargin, ZeroValueIsNotJudged) {
    // 0 would satisfy the limit, yet it gets neither verdict nor margin; the limit is still handed
    // back.
    auto r = calculate_pass_status_and_margin(one_indicator("Droop", "0", "%"),
                                              entry_with("Droop", "VALUE <= 10 %"), std::nullopt);
    EXPECT_EQ(r.status, "UNKNOWN");
    EXPECT_EQ(r.margin, "-");
    EXPECT_EQ(r.limits, "VALUE <= 10 %");
}

TEST(PassStatusAndMargin, AValueThatWasNotMeasuredIsNeverJudged) {
    // Not-a-number, infinities and magnitudes from 9.9e+37 up, of either sign, override even a
    // verdict from the algorithm; 9.8e+37 below marks the other side of the border.
    for (const char* value : {"nan", "inf", "-inf", "NaN", "9.9e+37", "-9.91E+37", "1e+38"}) {
        for (const char* status : {"PASS", "FAIL"}) {
            auto r = calculate_pass_status_and_margin(one_indicator("PSD", value, "dBm/Hz"),
                                                      entry_with("PSD", "VALUE >= 0 dBm/Hz"),
                                                      std::string(status));
            EXPECT_EQ(r.status, "UNKNOWN") << value << " " << status;
            EXPECT_EQ(r.margin, "-") << value;
        }
    }
    // the largest real reading is still judged
    auto r = calculate_pass_status_and_margin(one_indicator("PSD", "9.8e+37", "dBm/Hz"),
                                              entry_with("PSD", "VALUE >= 0 dBm/Hz"), "PASS");
    EXPECT_EQ(r.status, "PASS");
}

TEST(PassStatusAndMargin, MissingMainIndicator) {
    // The entry's main indicator is Jitter, which the readings lack, so nothing can be held
    // against the limit: the algorithm's verdict stands, the margin is a dash and the limits stay
    // empty.
    auto r = calculate_pass_status_and_margin(one_indicator("Something", "1", "ps"),
                                              entry_with("Jitter", "VALUE <= 4 ps"), "PASS");
    EXPECT_EQ(r.status, "PASS");
    EXPECT_EQ(r.margin, "-");
    EXPECT_EQ(r.limits, "");
    auto none = calculate_pass_status_and_margin(util::Json::array(),
                                                 entry_with("Jitter", "VALUE <= 4"), std::nullopt);
    EXPECT_EQ(none.status, "UNKNOWN");
    EXPECT_EQ(none.margin, "-");
}

TEST(PassStatusAndMargin, IndicatorOwnLimitComesFirst) {
    auto inds = one_indicator("Jitter", "3", "ps");
    // 3 against 6 gives 50.00%, against the entry's 4 it would give 25.00%, so the margin shows
    // which limit was used.
    inds[0]["pass_limits"] = "VALUE <= 6 ps";
    auto r =
        calculate_pass_status_and_margin(inds, entry_with("Jitter", "VALUE <= 4 ps"), std::nullopt);
    EXPECT_EQ(r.limits, "VALUE <= 6 ps");
    EXPECT_EQ(r.margin, "50.00%");
    EXPECT_EQ(r.status, "PASS");
}

TEST(LimitRules, RandomTextsNeverThrow) {
    std::string alphabet = "VALUE<=>-+.0123456789e pps%";
    unsigned seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        std::string limit, actual;
        for (int k = 0; k < 20; ++k) {
            // A fixed seed makes a failure repeatable, and unsigned arithmetic wraps without
            // undefined behaviour. The character is picked from the upper bits, since the low bits
            // of such a generator repeat after a short period.
            seed = seed * 1103515245 + 12345;
            limit += alphabet[(seed >> 16) % alphabet.size()];
            seed = seed * 1103515245 + 12345;
            actual += alphabet[(seed >> 16) % alphabet.size()];
        }
        EXPECT_NO_THROW({
            check_pass_fail(actual, limit);
            calculate_margin(actual, limit);
        });
    }
}

}  // namespace
}  // namespace kesta::results
