/*
 * Pins the exact texts and numbers the report derives from measured values, and sets them beside
 * the shared readers in results. The report helpers format a value, pick out its number or unit,
 * and encode text for HTML; the comparison table runs one input through both families so that
 * their deliberate differences stay fixed.
 */
#include "reports/report_values.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "results/value_text.hpp"

namespace kesta::reports {
namespace {

using util::Json;

// A number at the very start gets three decimals and one space before its unit, so "22.41%"
// becomes "22.410 %". A leading plus or space is not read as a number, and such text passes
// through unchanged.
TEST(ReportValues, FormatterNeverUsesExponents) {
    const std::pair<Json, std::string> cases[] = {
        {"12.3456 dB", "12.346 dB"},
        {"7", "7.000"},
        {"22.41%", "22.410 %"},
        {"5e-05 ps", "0.000 ps"},
        {"1.5e+02 MHz", "150.000 MHz"},
        {"--", "--"},
        {"N/A", "N/A"},
        {"PASS", "PASS"},
        {"+5 dB", "+5 dB"},
        {" 5 ps", " 5 ps"},
        {Json(2.5), "2.500"},
        {"-3 dB", "-3.000 dB"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(format_report_value(in), out) << in.dump();
}

TEST(ReportValues, SmallValuesAndUnits) {
    // Tiny values and zero use an exponent here. An empty unit still leaves the separating space,
    // as the next case shows.
    EXPECT_EQ(format_small_value(0.0005, "ps"), "5.00e-04 ps");
    EXPECT_EQ(format_small_value(2.0, ""), "2.000 ");
    EXPECT_EQ(format_small_value(0.0, "ppm"), "0.00e+00 ppm");
    EXPECT_EQ(unit_after_number("2.5 ps"), "ps");
    EXPECT_EQ(unit_after_number("5e-05 ps"), "ps");
    EXPECT_EQ(unit_after_number("N/A"), "");
}

// The same texts read by the shared readers, the verdict reader and the
// report: each has its own failure value, and the report must not lose rows.
TEST(ReportValues, ReadersDifferWhereTheyShould) {
    struct Case {
        const char* text;
        double shared;  // extract_numeric_value
        double report;  // extract_report_number
        const char* shown_shared;
        const char* shown_report;
    };
    // Infinity marks a failed shared read, where the report reader gives 0.0. It equals itself, so
    // EXPECT_EQ works on it as it would not on NaN.
    const double inf = INFINITY;
    const Case cases[] = {
        {"2.5 ps", 2.5, 2.5, "2.500 ps", "2.500 ps"},
        {" 5 ps", inf, 0.0, "5.000 ps", " 5 ps"},
        {"--", inf, 0.0, "--", "--"},
        {"-", inf, 0.0, "-", "-"},
        {"5e-05 ps", 5e-05, 5e-05, "5.00e-05 ps", "0.000 ps"},
        {"12.34%", 12.34, 12.34, "12.340 %", "12.340 %"},
        {"+3 dB", 3.0, 0.0, "3.000 dB", "+3 dB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(results::extract_numeric_value(c.text), c.shared) << c.text;
        EXPECT_EQ(extract_report_number(c.text), c.report) << c.text;
        EXPECT_EQ(results::format_value_for_display(c.text), c.shown_shared) << c.text;
        EXPECT_EQ(format_report_value(c.text), c.shown_report) << c.text;
    }
}

TEST(ReportValues, EscapeAndBase64) {
    EXPECT_EQ(html_escape("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;");
    // Three bytes fill four characters exactly; two bytes fill three and need one "=" as padding.
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode(""), "");
}

}  // namespace
}  // namespace kesta::reports
