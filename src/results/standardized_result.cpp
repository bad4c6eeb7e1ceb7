/*
 * Turns one test item and its algorithm's result into the record that is stored and shown. The
 * limit dictionary entry found by the item's id gives the name and is passed on to the judging.
 * Readings that are not measured values are cleared first, then the indicators are judged, and the
 * verdict is withheld when a problem forbids one. Last, the main indicator fills the headline
 * value, limits and name. The order matters: judging before the clearing would hold placeholder
 * texts against the limits.
 */
#include "results/standardized_result.hpp"

#include "results/limit_rules.hpp"
#include "results/report_dict.hpp"
#include "results/result_text.hpp"
#include "results/value_text.hpp"
#include "util/number_text.hpp"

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
    if (!reason.empty()) out["reason"] = reason;
    if (!image_error.empty()) out["image_error"] = image_error;
    if (source_files.is_array() && !source_files.empty()) out["source_files"] = source_files;
    return out;
}

// Tries the known kinds one after another; the path and the detail are used only where the
// sentence has a place for them.
std::string default_problem_text(const analysis::InputProblem& problem) {
    const std::string& kind = problem.kind;
    const std::string& p = problem.path;
    const std::string& d = problem.detail;
    if (kind == "no_file") return "no file chosen";
    if (kind == "file_not_found") return "file not found: " + p;
    if (kind == "file_unreadable") return "file cannot be read: " + p;
    if (kind == "file_empty") return "file is empty: " + p;
    if (kind == "not_waveform") return "not a waveform capture: " + p;
    if (kind == "not_touchstone") return "not a Touchstone file: " + p;
    if (kind == "not_trace") return "not a spectrum trace CSV: " + p;
    if (kind == "samples_not_finite")
        return "not measured: the capture holds a sample that is not a number (" + d + "): " + p;
    if (kind == "no_sample_interval")
        return "not measured: the capture has no sample interval the oscilloscope measured (" + d +
               "): " + p;
    if (kind == "no_value")
        return "not measured: the instrument answered \"no value\" (" + d + "): " + p;
    if (kind == "value_not_measured") return "not measured: " + d + " is not a measured value";
    if (kind == "droop_polarity")
        return "not measured: the 10 ns and 90 ns readings have opposite signs (" + d +
               "), so they are not on one pulse; this pair's edge was not at the trigger";
    // Both kinds share this sentence and differ only in the word for the polarity.
    if (kind == "droop_negative_pulse" || kind == "droop_positive_pulse")
        return std::string("a ") + (kind == "droop_negative_pulse" ? "negative" : "positive") +
               " pulse in a test of the other polarity (" + d +
               "): check the test mode and the D+ and D- wiring";
    if (kind == "clock_rate_mismatch")
        return "not measured: the capture's clock is " + d +
               ": the file does not fit this project's protocol and data rate: " + p;
    if (kind == "clock_far")
        return "the capture's clock is far from nominal (" + d + "): check the signal: " + p;
    if (kind == "capture_unfit")
        return "the capture does not fit this project's data rate (" + d + "): " + p;
    if (kind == "image_not_written") return "chart not saved in " + p + ": " + d;
    // A kind without a sentence of its own still gives a usable line, with empty parts left out:
    // kind "x", path "a.csv" and detail "3" give "x: a.csv (3)", and kind "x" alone gives "x".
    return kind + (p.empty() ? "" : ": " + p) + (d.empty() ? "" : " (" + d + ")");
}

StandardizedResult build_standardized_result(const util::Json& item,
                                             const analysis::AlgorithmResult& result,
                                             const std::map<std::string, util::Json>& dict_index,
                                             const std::string& pattern_name,
                                             const ProblemText& describe) {
    // Stays null when the item has no Id or the dictionary does not know it, so the uses below
    // test is_object() first.
    util::Json entry = nullptr;
    if (item.is_object() && item.contains("Id")) {
        auto it = dict_index.find(id_text(item["Id"]));
        if (it != dict_index.end()) entry = it->second;
    }
    StandardizedResult out;
    // The dictionary's name goes before the item's own; with neither as a string the name stays
    // empty. It must be settled before the anchor, which is computed from it.
    if (entry.is_object() && entry.contains("ReportItemName") &&
        entry["ReportItemName"].is_string())
        out.name = entry["ReportItemName"].get<std::string>();
    else if (item.is_object() && item.contains("TestItem") && item["TestItem"].is_string())
        out.name = item["TestItem"].get<std::string>();
    out.timestamp = iso_local_now();
    out.anchor = make_anchor(out.name);
    out.code_pattern = pattern_name;
    std::tie(out.data_pair, out.test_mode) = extract_data_pair_and_test_mode(pattern_name);

    // An empty `describe` counts as false, so callers that pass nothing get the English texts.
    const auto text = [&](const analysis::InputProblem& p) {
        return describe ? describe(p) : default_problem_text(p);
    };
    for (const auto& f : result.source_files)
        out.source_files.push_back({{"path", f.path}, {"modified", f.modified}});
    if (result.image_problem) out.image_error = text(*result.image_problem);

    util::Json algo = result.to_json();
    out.indicators = algo["indicators"];
    // A value that is not a measured number is shown as none and never judged.
    std::optional<analysis::InputProblem> problem = result.input_problem;
    // Must run before the judging and before the reason is written, because it changes both the
    // indicator values and `problem`.
    for (auto& ind : out.indicators) {
        if (!ind.is_object() || !ind.contains("value")) continue;
        const std::string value = value_as_text(ind["value"]);
        if (!util::is_no_value_text(value)) continue;
        // A problem that already withholds the verdict is kept; a milder one gives way to this
        // one. The new problem withholds the verdict itself, so with several unmeasured indicators
        // the first is the one named, as "name = value" with the text from before it becomes
        // "N/A".
        if (!problem || !problem->no_verdict)
            problem = analysis::InputProblem{
                "value_not_measured", "",
                value_as_text(ind.value("name", util::Json(""))) + " = " + value, true};
        ind["value"] = "N/A";
    }
    if (problem) out.reason = text(*problem);
    // Read after the loop, since an unmeasured indicator may have set the problem there.
    const bool no_verdict = problem && problem->no_verdict;
    if (algo.contains("result_images")) out.result_images = algo["result_images"];
    if (entry.is_object() && entry.contains("Indicator") && entry["Indicator"].is_array())
        out.num_indicators = static_cast<int>(entry["Indicator"].size());

    auto verdict = calculate_pass_status_and_margin(out.indicators, entry, result.status);
    // Only status and margin are overruled; the limits found by the judging are still reported.
    if (no_verdict) {
        verdict.status = "UNKNOWN";
        verdict.margin = "-";
    }
    out.status = verdict.status;
    out.margin = verdict.margin;
    out.pass_limits = verdict.limits;

    // The headline joins value and unit with a space, so "3.2" and "ns" become "3.2 ns", and the
    // display text is formatted from that joined text.
    if (auto main = find_main_indicator(out.indicators, entry)) {
        auto& ind = out.indicators[*main];
        std::string value = value_as_text(ind.value("value", util::Json("")));
        std::string unit = value_as_text(ind.value("unit", util::Json("")));
        out.actual_value = value + " " + unit;
        out.actual_values_formatted = format_value_for_display(out.actual_value);
        out.indicator_name = value_as_text(ind["name"]);
        // The record names the indicator's own limit; the dictionary's is
        // stored by the cache from the entry itself.
        out.pass_limits = ind.value("pass_limits", std::string());
        // An indicator's own margin and limits win; the verdict's fill the gaps. This comes after
        // the record has read the indicator's limits, so filled-in limits do not reach the record.
        if (!ind.contains("margin")) ind["margin"] = verdict.margin;
        if (!ind.contains("pass_limits")) ind["pass_limits"] = verdict.limits;
    } else if (out.indicators.size() > 1) {
        // Without a main indicator the headline value stays empty, and this word tells several
        // indicators from a single unmatched one. With no indicators the name stays empty too.
        out.indicator_name = "Multiple";
    } else if (out.indicators.size() == 1) {
        out.indicator_name = "Unknown";
    }
    return out;
}

}  // namespace kesta::results
