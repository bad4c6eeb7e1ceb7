/*
 * Computes how far a pulse sags between two amplitude readings and judges it against a limit.
 * process_maximum_output_droop splits the path argument, reads both values through
 * read_amplitude_file and builds the indicator rows; a no-value reading leaves the droop unjudged,
 * and failures end in a result without a value. check_pulse_polarity runs on such a finished
 * result and reads the amplitudes back from the indicator text, so the row names and number format
 * tie the two together.
 */
#include "analysis/droop.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "analysis/result_images.hpp"
#include "formats/csv_rows.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

namespace {

// Callers pass "N/A" for absent input and "ERROR" for a failure. These rows lack the A10 and A90
// names, so check_pulse_polarity leaves such a result alone.
AlgorithmResult droop_result_without_value(const char* value) {
    AlgorithmResult r;
    r.indicators = {{"Positive Droop", value, "%"}, {"Negative Droop", value, "%"}};
    return r;
}

std::string trim(std::string s) {
    // The unsigned char parameter matters: isspace is undefined for negative char values, which
    // bytes of non-ASCII paths can have.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
    return s;
}

// Separators are unified first, so "C:\shots\a.png" gives "a.png" on any platform.
std::string file_name_of(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Amplitude> read_amplitude_file(const std::filesystem::path& path) {
    const auto text = util::read_text_file(path);
    if (!text) return std::nullopt;
    for (const auto& row : formats::split_csv_rows(*text)) {
        if (row.empty()) continue;
        // Tested before the number parse, because 9.9E+37 also has the form of a number and could
        // otherwise pass as volts.
        if (util::is_no_value_text(row[0])) return Amplitude{0.0, trim(row[0])};
        if (const auto v = util::parse_decimal(row[0])) return Amplitude{*v, std::nullopt};
    }
    // No usable row means 0 V, which as the A10 reading leads to FAIL, not to a pass.
    return Amplitude{};
}

void check_pulse_polarity(AlgorithmResult& result, bool positive_pulse) {
    if (result.input_problem && result.input_problem->no_verdict) return;
    const auto reading = [&](std::string_view name) -> std::optional<double> {
        for (const auto& i : result.indicators)
            if (i.name == name) return util::parse_decimal(i.value);
        return std::nullopt;
    };
    const auto a10 = reading("A10ns Value"), a90 = reading("A90ns Value");
    // A zero A10 has no polarity. The text holds six decimals, so an amplitude of 0.0000004 V
    // counts as zero here too.
    if (!a10 || !a90 || *a10 == 0.0) return;
    const std::string detail =
        "A10 " + util::format_fixed(*a10, 6) + " V, A90 " + util::format_fixed(*a90, 6) + " V";
    // A90 of exactly 0 is let through, as it has no sign to contradict A10; the droop is then 100
    // %.
    if ((*a10 > 0) != (*a90 > 0) && *a90 != 0.0) {
        util::warning("跌落测试两个幅度符号相反, 不判定:", detail);
        for (auto& i : result.indicators)
            if (i.name == "Droop" || i.name == "Droop Test Result") i.value = "N/A";
        result = unmeasured(std::move(result), {"droop_polarity", "", detail});
        return;
    }
    // The status stays as it was: with a positive pattern, A10 = -0.9 V only adds the reason
    // "droop_negative_pulse".
    if ((*a10 > 0) != positive_pulse) {
        util::warning("跌落测试脉冲极性与测试模式不符:", detail);
        result.input_problem = InputProblem{
            positive_pulse ? "droop_negative_pulse" : "droop_positive_pulse", "", detail};
    }
}

AlgorithmResult process_maximum_output_droop(const std::optional<std::string>& diff, char,
                                             const AnalysisContext&) {
    try {
        if (!diff) {
            util::warning("跌落测试缺少幅度文件路径");
            return droop_result_without_value("N/A");
        }
        std::filesystem::path a10_path, a90_path;
        std::string image_ref;
        if (diff->find(';') != std::string::npos) {
            std::vector<std::string> parts;
            std::size_t start = 0;
            for (;;) {
                const auto semi = diff->find(';', start);
                // On the last part semi is npos, and substr cuts the oversized length at the end
                // of the string. Empty parts are kept, so "a;b;" counts as three.
                parts.push_back(diff->substr(start, semi - start));
                if (semi == std::string::npos) break;
                start = semi + 1;
            }
            // Parts after the third are ignored.
            if (parts.size() < 3) {
                util::error("跌落测试路径数量不足:", parts.size(), *diff);
                return droop_result_without_value("ERROR");
            }
            a10_path = trim(parts[0]);
            a90_path = trim(parts[1]);
            image_ref = "data/" + file_name_of(trim(parts[2]));
        } else {
            a10_path = a90_path = *diff;
            const std::string base = std::filesystem::path(file_name_of(*diff)).stem().string();
            image_ref = "data/" + base + "_Droop_" + image_timestamp() + ".png";
        }
        std::error_code ec;
        if (!std::filesystem::exists(a10_path, ec) || !std::filesystem::exists(a90_path, ec)) {
            util::warning("跌落测试幅度文件不存在:", a10_path.string(), a90_path.string());
            return droop_result_without_value("N/A");
        }
        const auto a10_read = read_amplitude_file(a10_path);
        const auto a90_read = read_amplitude_file(a90_path);
        // Caught at the end of this function, so an unreadable file gives "ERROR" while a missing
        // one gives "N/A".
        if (!a10_read || !a90_read) throw std::runtime_error("cannot read the amplitude files");
        if (a10_read->no_value || a90_read->no_value) {
            // If both readings are invalid, the reason names A10 and its file.
            const bool at_10 = a10_read->no_value.has_value();
            const std::string reading =
                at_10 ? "A10 " + *a10_read->no_value : "A90 " + *a90_read->no_value;
            util::warning("跌落测试幅度为仪器的无效值:", reading);
            const auto shown = [](const Amplitude& a) {
                return a.no_value ? std::string("N/A") : util::format_fixed(a.volts, 6);
            };
            AlgorithmResult r;
            r.indicators = {{"A10ns Value", shown(*a10_read), "V"},
                            {"A90ns Value", shown(*a90_read), "V"},
                            {"Droop", "N/A", "%"},
                            {"Droop Limit", "10.0", "%"},
                            {"Droop Test Result", "N/A", ""}};
            return unmeasured(std::move(r),
                              {"no_value", (at_10 ? a10_path : a90_path).string(), reading});
        }
        const double a10 = a10_read->volts;
        const double a90 = a90_read->volts;

        double droop = 0.0;
        bool measurable = a10 != 0.0;
        if (measurable) {
            // Dividing by A10 cancels the sign, so both polarities compare alike: 1.0 and 0.92 V
            // give 8 %, and so do -1.0 and -0.92 V.
            droop = (a10 - a90) / a10 * 100.0;
        } else {
            util::warning("A10ns幅度为0, 无法计算跌落");
        }
        // An amplitude of 0 cannot be judged, so it is not a pass.
        const bool pass = measurable && droop <= DROOP_LIMIT_PERCENT;
        // The verdict uses the unrounded droop: 10.0004 % is shown as 10.000 and still fails.
        AlgorithmResult r;
        r.indicators = {
            {"A10ns Value", util::format_fixed(a10, 6), "V"},
            {"A90ns Value", util::format_fixed(a90, 6), "V"},
            {"Droop", util::format_fixed(droop, 3), "%"},
            {"Droop Limit", "10.0", "%"},
            {"Droop Test Result", pass ? "PASS" : "FAIL", ""},
            {"droop_image", image_ref, ""},
        };
        r.status = pass ? "PASS" : "FAIL";
        r.result_images = {{"droop_image", image_ref}};
        // The log picks values by position, so the first three rows must keep their order.
        util::info("跌落测试完成: A10", r.indicators[0].value, "A90", r.indicators[1].value, "跌落",
                   r.indicators[2].value, "%");
        return r;
    } catch (const std::exception& e) {
        util::error("跌落测试失败:", e.what());
        return droop_result_without_value("ERROR");
    }
}

}  // namespace kesta::analysis
