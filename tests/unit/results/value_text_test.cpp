/*
 * Pins how result texts are formatted, split into number and unit, and turned into margins, pair
 * and mode names and report anchors. The functions are called directly on literals, with no cache
 * or files involved.
 */
#include "results/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "results/result_text.hpp"

namespace kesta::results {
namespace {

using util::Json;

TEST(ValueText, DisplayFormatting) {
    // From 0.001 upwards a number gets three decimals, below that an exponent with two, and zero
    // falls on the exponent side. Text that is not one number with a unit comes back unchanged,
    // even its trailing space.
    const std::pair<Json, std::string> cases[] = {
        {"22.41%", "22.410 %"},
        {"0.0 ps", "0.00e+00 ps"},
        {"0.001 ps", "0.001 ps"},
        {"0.000999 ps", "9.99e-04 ps"},
        {"-27.58579519689083 ppm", "-27.586 ppm"},
        {"199.99448284096061 MHz", "199.994 MHz"},
        {"5e-05 ps", "5.00e-05 ps"},
        {"3 µs", "3.000 µs"},
        {"PASS ", "PASS "},
        {"--", "--"},
        {"N/A", "N/A"},
        {"", ""},
        {"1.2.3 V", "1.2.3 V"},
        {"  7 dB ", "7.000 dB"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(format_value_for_display(in), out) << in;
    EXPECT_EQ(format_actual_value_for_summary(""), "--");
    // The summary form replaces "N/A" with "--", which the display form leaves alone.
    EXPECT_EQ(format_actual_value_for_summary("N/A"), "--");
    EXPECT_EQ(format_actual_value_for_summary("2.35 ps"), "2.350 ps");
}

TEST(ValueText, Units) {
    EXPECT_EQ(extract_unit("2.35 ps"), "ps");
    EXPECT_EQ(extract_unit("22.41%"), "%");
    // No unit is found here, although the display form above does format "3 µs".
    EXPECT_EQ(extract_unit("3 µs"), "");
    EXPECT_EQ(extract_unit("12 °C"), "°C");
    EXPECT_EQ(extract_unit("N/A"), "");
    EXPECT_EQ(extract_unit("PASS"), "");
    EXPECT_EQ(extract_unit(0), "");
}

TEST(ValueText, NumericValueIsInfinityWhenUnreadable) {
    EXPECT_EQ(extract_numeric_value("2.35 ps"), 2.35);
    EXPECT_EQ(extract_numeric_value("1.5e-3 V"), 1.5e-3);
    EXPECT_EQ(extract_numeric_value(4.5), 4.5);
    // A leading space already makes the text unreadable here, while the display form accepts "  7
    // dB ".
    for (Json bad :
         {Json(" 5 ps"), Json("--"), Json("-"), Json("1.2.3"), Json(nullptr), Json("PASS")})
        EXPECT_TRUE(std::isinf(extract_numeric_value(bad))) << bad.dump();
}

TEST(ValueText, MarginValue) {
    // A missing margin counts as 0, but one that is present and unreadable counts as infinity and
    // so ranks above each real percentage.
    EXPECT_EQ(get_margin_value(Json::object()), 0.0);
    EXPECT_EQ(get_margin_value(Json{{"margin", "-12.50%"}}), -12.5);
    EXPECT_EQ(get_margin_value(Json{{"margin", 3}}), 3.0);
    EXPECT_TRUE(std::isinf(get_margin_value(Json{{"margin", "-"}})));
    EXPECT_TRUE(std::isinf(get_margin_value(Json{{"margin", ""}})));
    EXPECT_TRUE(std::isinf(get_margin_value(Json{{"margin", nullptr}})));
}

TEST(ResultText, PairAndMode) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(extract_data_pair_and_test_mode("PAIR_A_TM_2_MASTER"), P("Pair A", "TM2"));
    EXPECT_EQ(extract_data_pair_and_test_mode("PAIR_D_TM_6_NEGATIVE"), P("Pair D", "TM6"));
    EXPECT_EQ(extract_data_pair_and_test_mode("PAIR_B_TM_5"), P("Pair B", "TM5"));
    EXPECT_EQ(extract_data_pair_and_test_mode("PAIR_C_TM_4_P3_NONLINEAR"), P("Pair C", "TM4"));
    EXPECT_EQ(extract_data_pair_and_test_mode("SOMETHING"), P("N/A", "N/A"));
    // The pair letter is not limited to A to D.
    EXPECT_EQ(extract_data_pair_and_test_mode("PAIR_E_TM_2").first, "Pair E");
}

TEST(ResultText, AnchorIsMd5Prefix) {
    // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72
    EXPECT_EQ(make_anchor("abc"), "Test90015098Detail");
    EXPECT_EQ(make_anchor("时钟频率"), make_anchor("时钟频率"));
}

}  // namespace
}  // namespace kesta::results
