/*
 * Judges a measured value against a limit text and expresses its distance from the limit as a
 * percentage. Verdict and margin both take the first number of the value, then try the limit forms
 * in a fixed order: range, upper bound, lower bound. calculate_pass_status_and_margin ties them
 * together: it finds the main indicator, settles which limit text applies, then fills in the
 * margin and, when the algorithm gave no usable status, the verdict.
 */
#include "results/limit_rules.hpp"

#include <cmath>
#include <regex>

#include "results/value_text.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::results {

namespace {

// Limits are plain decimals; only measured values may carry an exponent.
const std::string kLimitNumber = R"(([+-]?\d*\.?\d+))";

// Capture groups count from `before`, so the bound is m[2] where the prefix captures the operator
// and m[1] where it does not. icase lets "value" match as well.
std::regex limit_regex(const std::string& before, const std::string& after = {}) {
    return std::regex(before + kLimitNumber + after, std::regex::ECMAScript | std::regex::icase);
}

// The lower bound may carry a unit ("3.2 dBm <= VALUE <= 5.2 dBm"); such a
// range is judged on both bounds, as its margin is.
const std::regex& range_pattern() {
    // Compiled once, on the first call, and shared by later calls.
    static const std::regex re = limit_regex("", R"([^<]*?<=\s*VALUE\s*<=\s*)" + kLimitNumber);
    return re;
}
const std::regex& upper_verdict_pattern() {
    static const std::regex re = limit_regex(R"(VALUE\s*(<=|<)\s*)");
    return re;
}
const std::regex& lower_verdict_pattern() {
    static const std::regex re = limit_regex(R"(VALUE\s*(>=|>)\s*)");
    return re;
}
const std::regex& upper_margin_pattern() {
    static const std::regex re = limit_regex(R"(VALUE\s*<[=\s]*)");
    return re;
}
const std::regex& lower_margin_pattern() {
    static const std::regex re = limit_regex(R"(VALUE\s*>[=\s]*)");
    return re;
}

// NaN makes every ordered comparison false, so an unreadable bound ends in "FAIL", or in "-" for
// the margin of a range.
double to_double(const std::ssub_match& m) {
    return parse_whole_number(m.str()).value_or(NAN);
}

std::string percent(double m) {
    return util::format_fixed(m, 2) + "%";
}

}  // namespace

std::string check_pass_fail(const std::optional<std::string>& actual,
                            const std::optional<std::string>& limits) {
    if (!limits || *limits == "-" || !actual || *actual == "-") return "FAIL";
    auto x = strip_units(*actual);
    if (!x) return "FAIL";
    std::smatch m;
    // The range must be tried first: its right half, "VALUE <= 50", also matches the upper
    // pattern, and -80 would then pass "-50 <= VALUE <= 50".
    if (std::regex_search(*limits, m, range_pattern())) {
        double lo = to_double(m[1]), hi = to_double(m[2]);
        return (lo <= *x && *x <= hi) ? "PASS" : "FAIL";
    }
    if (std::regex_search(*limits, m, upper_verdict_pattern())) {
        double hi = to_double(m[2]);
        // The operator decides the edge: 5.2 fails "VALUE < 5.2" but passes "VALUE <= 5.2".
        bool pass = m[1].str() == "<" ? *x < hi : *x <= hi;
        return pass ? "PASS" : "FAIL";
    }
    if (std::regex_search(*limits, m, lower_verdict_pattern())) {
        double lo = to_double(m[2]);
        bool pass = m[1].str() == ">" ? *x > lo : *x >= lo;
        return pass ? "PASS" : "FAIL";
    }
    return "FAIL";
}

std::string calculate_margin(const std::optional<std::string>& actual,
                             const std::optional<std::string>& limits) {
    if (!limits || !actual || *actual == "-") return "-";
    auto x = strip_units(*actual);
    if (!x) return "-";
    std::smatch m;
    if (std::regex_search(*limits, m, range_pattern())) {
        double lo = to_double(m[1]), hi = to_double(m[2]);
        // Turns away equal, reversed and NaN bounds, which also rules out dividing by a zero
        // width.
        if (!(lo < hi)) return "-";
        double width = hi - lo, mid = (lo + hi) / 2;
        // Distance to the nearer bound as a share of the width, so the middle of the range gives
        // the largest margin, 50%. For -50 to 50, a value of 30 gives (50 - 30) / 100 = 20.00%,
        // and 60 gives -10.00%.
        double margin = *x <= mid ? (*x - lo) / width * 100 : (hi - *x) / width * 100;
        if (lo <= *x && *x <= hi) return percent(margin);
        return "-" + percent(std::fabs(margin));
    }
    if (std::regex_search(*limits, m, upper_margin_pattern())) {
        double hi = to_double(m[1]);
        if (hi == 0) return "-";
        // Dividing by the magnitude keeps the sign right for negative limits: -12 against "VALUE
        // <= -10" gives 2 / 10 = 20.00%.
        return percent((hi - *x) / std::fabs(hi) * 100);
    }
    if (std::regex_search(*limits, m, lower_margin_pattern())) {
        double lo = to_double(m[1]);
        if (lo == 0) return "-";
        return percent((*x - lo) / std::fabs(lo) * 100);
    }
    return "-";
}

std::optional<std::size_t> find_main_indicator(const util::Json& indicators,
                                               const util::Json& entry) {
    if (!indicators.is_array() || !entry.is_object()) return std::nullopt;
    auto names = entry.find("Indicator");
    if (names == entry.end() || !names->is_array() || names->empty()) return std::nullopt;
    const util::Json& main_name = names->front();
    for (std::size_t i = 0; i < indicators.size(); ++i) {
        const auto& ind = indicators[i];
        if (ind.is_object() && ind.contains("name") && ind["name"] == main_name) return i;
    }
    return std::nullopt;
}

StatusAndMargin calculate_pass_status_and_margin(
    const util::Json& indicators, const util::Json& entry,
    const std::optional<std::string>& algorithm_status) {
    // Blank text and "UNKNOWN" count as no status, which leaves the verdict to the limits.
    bool usable =
        algorithm_status && !trim_text(*algorithm_status).empty() && *algorithm_status != "UNKNOWN";
    // A margin that was not computed is "-", never "0%": that reads as a
    // value right on the limit.
    StatusAndMargin out{usable ? *algorithm_status : "UNKNOWN", "-", ""};
    if (!indicators.is_array() || indicators.empty()) return out;
    auto main = find_main_indicator(indicators, entry);
    if (!main) {
        util::warning("[分析] 未找到主指标:",
                      entry.is_object() ? entry.value("TestItem", std::string()) : std::string());
        return out;
    }
    const auto& ind = indicators[*main];
    std::string value = ind.contains("value") ? value_as_text(ind["value"]) : "0";
    std::string unit =
        ind.contains("unit") && ind["unit"].is_string() ? ind["unit"].get<std::string>() : "";
    // The indicator's own limits come first; the entry's PassLimits stand in only when those are
    // absent or empty.
    std::string limits = ind.contains("pass_limits") && ind["pass_limits"].is_string()
                             ? ind["pass_limits"].get<std::string>()
                             : "";
    if (limits.empty() && entry.is_object() && entry.contains("PassLimits") &&
        entry["PassLimits"].is_string())
        limits = entry["PassLimits"].get<std::string>();
    // Set before the no-value return, so the caller gets the limit text even when nothing is
    // judged.
    out.limits = limits;
    if (util::is_no_value_text(value)) {
        // Not a measured number: no verdict, whatever the algorithm said.
        util::warning("[分析] 主指标不是测量值, 不判定:", value);
        out.status = "UNKNOWN";
        out.margin = "-";
        return out;
    }
    if (!limits.empty() && !value.empty() && value != "0") {
        std::string actual = unit.empty() ? value : value + " " + unit;
        out.margin = calculate_margin(actual, limits);
        if (!usable) out.status = check_pass_fail(actual, limits);
    }
    return out;
}

}  // namespace kesta::results
