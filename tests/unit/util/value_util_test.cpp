/*
 * Pins down, in tables of input and expected result, how measured values written as text are split
 * into number and unit and shown again. The readers differ on purpose in where a number may start
 * and in what they answer when there is none: infinity, 0.0 or an empty optional. A last test
 * feeds random texts to the functions and compares two of the readers with each other.
 */
#include "util/value_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kesta::util::Json;
namespace vu = kesta::util;

namespace {

// The answer of extract_numeric_value and get_margin_value for something that is not a number.
// Infinity equals itself, so EXPECT_EQ works on it, which it would not with NaN.
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(ValueUtil, ExtractUnit) {
    struct Case {
        Json value;
        const char* unit;
    };
    // The unit is what follows a leading number, trimmed; blanks before the number are allowed.
    // JSON numbers carry no unit, and neither does text without a number in front.
    const Case cases[] = {
        {"0.04502569073874721 ps", "ps"},
        {"-27.58579519689083 ppm", "ppm"},
        {"22.41%", "%"},
        {"  199.99 MHz  ", "MHz"},
        {"25 \u00B0C", "\u00B0C"},
        {"1.5e-3 dBm", "dBm"},
        {"5 \u00B5s", ""},  // a unit must start with an ASCII letter, % or °
        {"3 \u03A9", ""},
        {"12.5", ""},
        {"ps 12", ""},  // no number first
        {"--", ""},
        {"N/A", ""},
        {"", ""},
        {nullptr, ""},
        {0.0, ""},
        {2.5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(vu::extract_unit(c.value), c.unit);
    }
}

TEST(ValueUtil, ExtractNumericValue) {
    struct Case {
        Json value;
        double expected;
    };
    // The number must start at the first character, so " 5 ps" gives INF here although
    // extract_unit accepts leading blanks. A second decimal point or an exponent without digits
    // spoils the whole text instead of being cut off.
    const Case cases[] = {
        {"0.045 ps", 0.045},
        {"-27.5 ppm", -27.5},
        {"1.5e-3 s", 1.5e-3},
        {"5e-05 ps", 5e-05},
        {"+3", 3.0},
        {"22.41%", 22.41},
        {7, 7.0},
        {2.5, 2.5},
        {" 5 ps", INF},
        {"--", INF},
        {"-", INF},
        {"1.2.3 V", INF},
        {"5e ps", INF},
        {"ps", INF},
        {"", INF},
        {nullptr, INF},
        {Json::array(), INF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(vu::extract_numeric_value(c.value), c.expected);
    }
}

TEST(ValueUtil, FormatValueForDisplay) {
    struct Case {
        Json value;
        const char* shown;
    };
    // Magnitudes from 0.001 up get three decimals, smaller ones two decimals and an exponent:
    // "0.001 ps" stays as it is, "0.000999 ps" becomes "9.99e-04 ps". Text that is no number comes
    // back unchanged, with its blanks, as "PASS " shows. The JSON number 0 is shown as "0", unlike
    // the text "0.0 ps".
    const Case cases[] = {
        {"0.04502569073874721 ps", "0.045 ps"},
        {"-27.58579519689083 ppm", "-27.586 ppm"},
        {"199.99448284096061 MHz", "199.994 MHz"},
        {"22.41%", "22.410 %"},
        {"0.0 ps", "0.00e+00 ps"},
        {"0.001 ps", "0.001 ps"},
        {"0.000999 ps", "9.99e-04 ps"},
        {"-0.0001234 V", "-1.23e-04 V"},
        {"5e-05 ps", "5.00e-05 ps"},
        {"  12 dB  ", "12.000 dB"},
        {"5 \u00B5s", "5.000 \u00B5s"},  // kept from 'µ' on, unlike extract_unit
        {"7", "7.000"},
        {2.5, "2.500"},
        {"PASS ", "PASS "},
        {"1.2.3 V", "1.2.3 V"},
        {"--", "--"},
        {"N/A", "N/A"},
        {"", ""},
        {0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(vu::format_value_for_display(c.value), c.shown);
    }
    EXPECT_EQ(vu::format_actual_value_for_summary("0.5 dB"), "0.500 dB");
    // The summary shows one placeholder for these empty values, and the number 0 counts among
    // them.
    for (const Json& none : {Json(nullptr), Json(""), Json(0), Json("--"), Json("N/A")})
        EXPECT_EQ(vu::format_actual_value_for_summary(none), "--") << none.dump();
}

TEST(ValueUtil, MarginValue) {
    struct Case {
        Json record;
        double expected;
    };
    // A record without a margin reads as 0.0, but a margin that is present and unreadable, null
    // included, reads as INF. Blanks are allowed on both sides of the number, as in " 3 % ".
    const Case cases[] = {
        {Json{{"margin", "12.34%"}}, 12.34},
        {Json{{"margin", "-12.50%"}}, -12.5},
        {Json{{"margin", " 3 % "}}, 3.0},
        {Json{{"margin", 4.5}}, 4.5},
        {Json::object(), 0.0},
        {Json{{"margin", "-"}}, INF},
        {Json{{"margin", ""}}, INF},
        {Json{{"margin", "12.3.4%"}}, INF},
        {Json{{"margin", nullptr}}, INF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(vu::get_margin_value(c.record), c.expected);
    }
}

TEST(ValueUtil, StripUnitsFindsFirstNumberAnywhere) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    // The search passes over what cannot begin a number: in "+-5" the plus has no digit after it,
    // so the match starts at the minus and gives -5. An incomplete exponent is dropped, so "x3e"
    // gives 3, where extract_numeric_value refuses "5e ps".
    const Case cases[] = {
        {"2.5 ps", 2.5},         {"-50.0 ppm", -50.0},
        {"Jitter 3 ps", 3.0},    {"5.", 5.0},
        {"-.5 V", -0.5},         {"5e-05 ps", 5e-05},  // one number, not 5
        {"5.e3 Hz", 5000.0},     {"1.7000000000000001e-07", 1.7000000000000001e-07},
        {"+-5", -5.0},           {"x3e", 3.0},
        {"N/A", std::nullopt},   {"", std::nullopt},
        {nullptr, std::nullopt}, {0.25, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(vu::strip_units(c.value), c.expected);
    }
}

TEST(ValueUtil, PairAndTestModeFromNames) {
    using P = std::pair<std::string, std::string>;
    struct Case {
        const char* name;
        P pair_mode;
    };
    // The first pair letter wins, and a test mode counts only if its digits are not run into a
    // letter: "X_PAIR_E_PAIR_B_TM_12x_TM_3" passes over 12x and gives Pair E with TM3. Without a
    // pair the mode is not reported alone, so "TM_2_MASTER" gives N/A twice.
    const Case cases[] = {
        {"PAIR_A_TM_2_MASTER", P{"Pair A", "TM2"}},
        {"PAIR_D_TM_6_NEGATIVE", P{"Pair D", "TM6"}},
        {"PAIR_B_TM_5", P{"Pair B", "TM5"}},
        {"PAIR_C_TM_4_P3_NONLINEAR", P{"Pair C", "TM4"}},
        {"PAIR_E_TM_2", P{"Pair E", "TM2"}},
        {"X_PAIR_E_PAIR_B_TM_12x_TM_3", P{"Pair E", "TM3"}},
        {"TM_2_MASTER", P{"N/A", "N/A"}},
        {"PAIR_", P{"N/A", "N/A"}},
        {"", P{"N/A", "N/A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vu::extract_data_pair_and_test_mode(c.name), c.pair_mode);
    }
    // code_pattern takes precedence over name; an empty one falls back to the name, and a record
    // with neither gives N/A twice.
    EXPECT_EQ(vu::extract_data_pair_and_test_mode_from_trial(
                  Json{{"code_pattern", "PAIR_B_TM_5"}, {"name", "PAIR_A_TM_2_MASTER"}}),
              (P{"Pair B", "TM5"}));
    EXPECT_EQ(vu::extract_data_pair_and_test_mode_from_trial(
                  Json{{"code_pattern", ""}, {"name", "PAIR_A_TM_2_MASTER"}}),
              (P{"Pair A", "TM2"}));
    EXPECT_EQ(vu::extract_data_pair_and_test_mode_from_trial(Json::object()), (P{"N/A", "N/A"}));
}

TEST(ValueUtil, ReportFormatterAndReaders) {
    struct Case {
        Json value;
        const char* shown;
        double read;
    };
    const Case cases[] = {
        {"12.3456 dB", "12.346 dB", 12.3456},
        {"7", "7.000", 7.0},
        {"22.41%", "22.410 %", 22.41},
        {"0.0004 ps", "0.000 ps", 0.0004},
        {"5e-05 ps", "0.000 ps", 5e-05},
        {2.5, "2.500", 2.5},
        {"-3.5 dBm", "-3.500 dBm", -3.5},
        {" 5 ps", " 5 ps", 0.0},  // blank first: no number start, and the whole is no number
        {" 5 ", "5.000", 0.0},
        {"+4", "4.000", 0.0},
        {"--", "--", 0.0},
        {"-", "-", 0.0},
        {"N/A", "N/A", 0.0},
        {"PASS", "PASS", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(vu::format_value_for_display_report(c.value), c.shown);
        EXPECT_EQ(vu::extract_numeric_value_report(c.value), c.read);
    }
    EXPECT_EQ(vu::format_small_value(0.0005, "ps"), "5.00e-04 ps");
    EXPECT_EQ(vu::format_small_value(12.34567, "%"), "12.346 %");
    // The blank before the unit is written even when the unit is empty.
    EXPECT_EQ(vu::format_small_value(0.0, ""), "0.00e+00 ");
}

}  // namespace

namespace {

// Random texts over the characters the grammars care about: every reader
// answers without crashing, and the readers agree on what they accept.
TEST(ValueUtil, RandomTextsNeverBreakTheReaders) {
    // Entries are whole characters or words, so a random text never splits a multi-byte character
    // and remains valid UTF-8.
    const std::string alphabet[] = {"0", "1", "9", ".",      "-",      "+",   "e", "E", " ",
                                    "%", "p", "s", "\u00B0", "\u00B5", "P",   "A", "I", "R",
                                    "_", "T", "M", "D",      "\t",     "N/A", "--"};
    // A fixed seed makes each run produce the same texts, so a failure can be repeated.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped before the modulo. The multiplication wraps, which is defined for unsigned
        // types.
        return state >> 8;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = static_cast<int>(next() % 12);
        for (int i = 0; i < length; ++i)
            text += alphabet[next() % std::size(alphabet)];
        SCOPED_TRACE(text);
        const Json value(text);
        // The results are dropped: these calls only have to return without crashing or throwing.
        vu::extract_unit(value);
        vu::format_value_for_display(value);
        vu::format_actual_value_for_summary(value);
        vu::format_value_for_display_report(value);
        vu::extract_numeric_value_report(value);
        vu::get_margin_value(Json{{"margin", text}});
        vu::extract_data_pair_and_test_mode(text);
        const double shared = vu::extract_numeric_value(value);
        const auto verdict = vu::strip_units(value);
        // A text that starts with a whole number is read the same way by both.
        if (std::isfinite(shared) && !text.empty() && (text[0] >= '0' && text[0] <= '9')) {
            ASSERT_TRUE(verdict);
            EXPECT_EQ(*verdict, shared);
        }
    }
}

}  // namespace
