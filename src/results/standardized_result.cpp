/*
 * Builds the record that is cached and reported for one test item from the algorithm's output and
 * the item's dictionary entry. build_standardized_result first settles the name and its anchor,
 * then copies the indicators, has them judged by the limit rules and finally fills the display
 * fields from the main indicator. to_json turns the finished record into the form the cache takes.
 */
#include "results/standardized_result.hpp"

#include "results/limit_rules.hpp"
#include "results/report_dict.hpp"
#include "results/result_text.hpp"
#include "results/value_text.hpp"

namespace kesta::results {

util::Json StandardizedResult::to_json() const {
    util::Json out{{"name", name},
                   {"status", status},
                   {"timestamp", timestamp},
                   {"anchor", anchor},
                   {"indicators", indicators},
                   {"result_images", result_images},
                   {"actual_value", actual_value},
                   {"margin", margin},
                   {"actual_values_formatted", actual_values_formatted},
                   {"num_indicators", num_indicators},
                   {"indicator_name", indicator_name},
                   {"pass_limits", pass_limits},
                   {"code_pattern", code_pattern},
                   {"test_mode", test_mode},
                   {"data_pair", data_pair}};
    // reason and source_files appear only when they hold something, so readers must test for the
    // keys.
    if (!reason.empty()) out["reason"] = reason;
    if (source_files.is_array() && !source_files.empty()) out["source_files"] = source_files;
    return out;
}

// The fallback used when the caller gives no describe function. A kind not listed here is shown as
// it is, with the path added if there is one.
std::string default_problem_text(const analysis::InputProblem& problem) {
    const std::string& kind = problem.kind;
    const std::string& p = problem.path;
    if (kind == "no_file") return "no file chosen";
    if (kind == "file_not_found") return "file not found: " + p;
    if (kind == "file_unreadable") return "file cannot be read: " + p;
    if (kind == "file_empty") return "file is empty: " + p;
    if (kind == "not_waveform") return "not a waveform capture: " + p;
    if (kind == "not_touchstone") return "not a Touchstone file: " + p;
    if (kind == "not_trace") return "not a spectrum trace CSV: " + p;
    return kind + (p.empty() ? "" : ": " + p);
}

StandardizedResult build_standardized_result(const util::Json& item,
                                             const analysis::AlgorithmResult& result,
                                             const std::map<std::string, util::Json>& dict_index,
                                             const std::string& pattern_name,
                                             const ProblemText& describe) {
    // Stays null when the item has no Id or the dictionary does not know it; the checks below then
    // fall back to the item's own data.
    util::Json entry = nullptr;
    if (item.is_object() && item.contains("Id")) {
        auto it = dict_index.find(id_text(item["Id"]));
        if (it != dict_index.end()) entry = it->second;
    }
    StandardizedResult out;
    if (entry.is_object() && entry.contains("ReportItemName") &&
        entry["ReportItemName"].is_string())
        out.name = entry["ReportItemName"].get<std::string>();
    else if (item.is_object() && item.contains("TestItem") && item["TestItem"].is_string())
        out.name = item["TestItem"].get<std::string>();
    out.timestamp = iso_local_now();
    // Must follow the choice of name, because the anchor is a hash of it; results of the same name
    // share an anchor.
    out.anchor = make_anchor(out.name);
    out.code_pattern = pattern_name;
    std::tie(out.data_pair, out.test_mode) = extract_data_pair_and_test_mode(pattern_name);

    if (result.input_problem)
        out.reason = describe ? describe(*result.input_problem)
                              : default_problem_text(*result.input_problem);
    for (const auto& f : result.source_files)
        out.source_files.push_back({{"path", f.path}, {"modified", f.modified}});

    util::Json algo = result.to_json();
    out.indicators = algo["indicators"];
    if (algo.contains("result_images")) out.result_images = algo["result_images"];
    // Counts the names the dictionary entry lists, not the indicators the algorithm measured.
    if (entry.is_object() && entry.contains("Indicator") && entry["Indicator"].is_array())
        out.num_indicators = static_cast<int>(entry["Indicator"].size());

    // Runs before the main indicator is changed below, so the verdict rests on what the algorithm
    // itself delivered.
    auto verdict = calculate_pass_status_and_margin(out.indicators, entry, result.status);
    out.status = verdict.status;
    out.margin = verdict.margin;
    out.pass_limits = verdict.limits;

    if (auto main = find_main_indicator(out.indicators, entry)) {
        // A reference, so the margin and limit added below end up in the indicators of the record.
        auto& ind = out.indicators[*main];
        std::string value = value_as_text(ind.value("value", util::Json("")));
        std::string unit = value_as_text(ind.value("unit", util::Json("")));
        out.actual_value = value + " " + unit;
        out.actual_values_formatted = format_value_for_display(out.actual_value);
        out.indicator_name = value_as_text(ind["name"]);
        // The record names the indicator's own limit; the dictionary's is
        // stored by the cache from the entry itself.
        out.pass_limits = ind.value("pass_limits", std::string());
        // Values the algorithm supplied are kept. The limit is added only after out.pass_limits
        // was read, so a limit taken from the dictionary shows up in the indicator but not in the
        // record's own field.
        if (!ind.contains("margin")) ind["margin"] = verdict.margin;
        if (!ind.contains("pass_limits")) ind["pass_limits"] = verdict.limits;
    } else if (out.indicators.size() > 1) {
        // Without a main indicator no single value can stand for the result, so only a placeholder
        // name is set; with no indicators at all, even that is left at its default.
        out.indicator_name = "Multiple";
    } else if (out.indicators.size() == 1) {
        out.indicator_name = "Unknown";
    }
    return out;
}

}  // namespace kesta::results
