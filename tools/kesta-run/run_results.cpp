/*
 * Decides what a run's trials say about each item and writes the outcome as JSON, JUnit XML or a
 * text table. The trials known before the run are recorded as keys; afterwards those are taken out
 * of the station's results, and what remains is judged by its worst trial. The record must
 * therefore be taken before the run adds anything. The writers and the exit status only read the
 * finished RunSummary, and an item without a clear verdict counts against the run just as a failed
 * one does.
 */
#include "kesta-run/run_results.hpp"

#include "kesta-run/json_fields.hpp"

#include <algorithm>
#include <cmath>

#include "util/html_escape.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"
#include "util/value_util.hpp"

namespace kesta::run {

using util::Json;

namespace {

// Stands in for an identity: two trials are the same when all four fields agree. A trial whose
// status or value changed after the first record therefore counts as new.
std::string trial_key(const Json& trial) {
    return text_of(trial, "timestamp") + "|" + text_of(trial, "anchor") + "|" +
           text_of(trial, "status") + "|" + text_of(trial, "actual_value");
}

// Null when the list is not an array or has no such id; the first match wins. The pointer leads
// into results_list, so it is valid only as long as that is.
const Json* entry_of(const Json& results_list, const std::string& id) {
    if (!results_list.is_array()) return nullptr;
    for (const auto& entry : results_list)
        if (text_of(entry, "test_id") == id) return &entry;
    return nullptr;
}

// The static empty array gives the function something to refer to when there is no usable list, so
// callers can loop without a check of their own.
const Json& trials_of(const Json& entry) {
    static const Json none = Json::array();
    if (!entry.is_object() || !entry.contains("test_results") || !entry["test_results"].is_array())
        return none;
    return entry["test_results"];
}

// The margin as a number; +infinity for none ("-", empty).
double margin_of(const Json& record) {
    // Infinity loses every "less than" test: a record without a margin never counts as beyond its
    // limit and never displaces a trial that has a finite one.
    if (!record.is_object() || !record.contains("margin")) return INFINITY;
    return util::get_margin_value(record);
}

// The trial that decides the item: the failing one with the smallest
// margin, else the smallest margin of all; the earliest on a tie.
const Json& worst_trial(const Json& trials) {
    // Failures are looked for first because margin alone can mislead: with a PASS at margin 0.2
    // and a FAIL without a margin, the smallest margin would pick the PASS. Here the PASS is
    // passed over and the FAIL decides.
    const bool any_fail = std::any_of(trials.begin(), trials.end(),
                                      [](const Json& t) { return text_of(t, "status") == "FAIL"; });
    const Json* worst = nullptr;
    for (const auto& t : trials) {
        if (any_fail && text_of(t, "status") != "FAIL") continue;
        // The null test lets in the first candidate even at infinite margin; the strict comparison
        // then keeps the earlier of two equal ones.
        if (!worst || margin_of(t) < margin_of(*worst)) worst = &t;
    }
    // worst stays null only for an empty list, where back() is not allowed either. Callers must
    // pass at least one trial, as item_outcomes does.
    return worst ? *worst : trials.back();
}

// The station joins value and unit with a blank, also an empty unit.
std::string shown_value(const Json& trial) {
    std::string v = text_of(trial, "actual_value_formatted");
    // A formatted value of nothing but blanks counts as missing, so the raw value is used instead.
    if (util::trim(v).empty()) v = text_of(trial, "actual_value");
    return std::string(util::trim(v));
}

std::string xml(std::string_view text) {
    // Control characters are not allowed in XML 1.0, not even escaped.
    std::string clean;
    // The cast matters where char is signed: the bytes of UTF-8 letters beyond ASCII would be
    // negative, compare below 0x20 and turn into blanks.
    for (char c : text)
        clean += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ? ' ' : c;
    return util::html_escape(clean);
}

// Pads by columns on the screen, not bytes, so names with wide characters line up. The comparison
// comes before the subtraction because an unsigned difference would wrap for text wider than the
// column.
std::string pad(const std::string& text, std::size_t width) {
    const std::size_t w = display_width(text);
    return text + std::string(w < width ? width - w : 0, ' ');
}

}  // namespace

// These words are also the keys of the counts in results_json; the two must change together.
std::string verdict_text(Verdict v) {
    switch (v) {
        case Verdict::pass:
            return "PASS";
        case Verdict::fail:
            return "FAIL";
        case Verdict::skipped:
            return "SKIPPED";
        case Verdict::unknown:
            break;
    }
    return "UNKNOWN";
}

// Maps each test id to the keys of its trials; an item without trials gets no entry. Anything but
// an array gives an empty map, so that every trial found later counts as new.
TrialsBefore trials_before(const Json& results_list) {
    TrialsBefore out;
    if (!results_list.is_array()) return out;
    for (const auto& entry : results_list)
        for (const auto& trial : trials_of(entry))
            out[text_of(entry, "test_id")].insert(trial_key(trial));
    return out;
}

// Tries the most telling source first: the trial's own reason, then its indicators, then the
// trial's own value and limits, and last a fixed sentence. The text is thus never empty.
std::string failure_reason(const Json& trial) {
    if (std::string reason = text_of(trial, "reason"); !reason.empty()) return reason;
    // The values beyond their limits; else the verdicts that failed (a value
    // that could not be judged).
    const auto parts = [&](bool by_margin) {
        std::string out;
        if (!trial.contains("indicators") || !trial["indicators"].is_array()) return out;
        for (const auto& ind : trial["indicators"]) {
            const std::string value = text_of(ind, "value");
            // The first pass keeps indicators with a negative margin, so -0.3 stays while 0.1 or
            // no margin is left out. The second keeps those whose value is the word FAIL.
            if (by_margin ? !(margin_of(ind) < 0) : value != "FAIL") continue;
            std::string shown = text_of(ind, "value_formatted");
            if (shown.empty()) shown = std::string(util::trim(value + " " + text_of(ind, "unit")));
            std::string part = text_of(ind, "name") + " " + shown;
            if (const std::string limits = text_of(ind, "pass_limits"); !limits.empty())
                part += " outside " + limits;
            if (const std::string margin = text_of(ind, "margin"); !margin.empty())
                part += " (margin " + margin + ")";
            // Several indicators are joined with "; ", each like "Rise 12 ns outside <10 ns
            // (margin -2)".
            out += (out.empty() ? "" : "; ") + part;
        }
        return out;
    };
    if (std::string out = parts(true); !out.empty()) return out;
    if (std::string out = parts(false); !out.empty()) return out;
    std::string out = text_of(trial, "indicator_name");
    const std::string value = shown_value(trial);
    if (!value.empty()) out += (out.empty() ? "" : " ") + value;
    if (const std::string limits = text_of(trial, "pass_limits"); !limits.empty())
        out += " outside " + limits;
    // A lone "-" means that there is no margin, so it is not worth printing.
    if (const std::string margin = text_of(trial, "margin"); !margin.empty() && margin != "-")
        out += " (margin " + margin + ")";
    return out.empty() ? "FAIL without a stated reason" : out;
}

// Gives one outcome per item, in the order of items, also for those left out or without a result,
// so the reports account for the whole selection.
std::vector<ItemOutcome> item_outcomes(const std::vector<ItemLeaf>& items,
                                       const std::set<std::string>& skipped,
                                       const Json& results_after, const TrialsBefore& before) {
    std::vector<ItemOutcome> out;
    for (const auto& item : items) {
        ItemOutcome o;
        o.id = item.id;
        o.name = item.name;
        o.code_pattern = item.code_pattern;
        // Has to come before the search for new trials: a skipped item has only old ones, and
        // would otherwise be reported as having no result from this run.
        if (skipped.count(item.id)) {
            o.verdict = Verdict::skipped;
            o.reason = "it already had results and --choice skip left it out";
            out.push_back(std::move(o));
            continue;
        }
        const Json* entry = entry_of(results_after, item.id);
        const auto known = before.find(item.id);
        if (entry) {
            // Keeps only what this run added: with two trials on record before and three now, one
            // is left. An item that is not in the record keeps all of its trials.
            for (const auto& trial : trials_of(*entry))
                if (known == before.end() || !known->second.count(trial_key(trial)))
                    o.trials.push_back(trial);
            if (const std::string name = text_of(*entry, "test_name"); !name.empty()) o.name = name;
        }
        // The verdict is not set on this path and stays at ItemOutcome's default. Leaving here
        // also keeps an empty list away from worst_trial.
        if (o.trials.empty()) {
            o.reason = "no result from this run";
            out.push_back(std::move(o));
            continue;
        }
        const Json& worst = worst_trial(o.trials);
        o.value = shown_value(worst);
        o.limit = text_of(worst, "pass_limits");
        o.margin = text_of(worst, "margin");
        // worst_trial returns a FAIL whenever there is one, so this single status speaks for all
        // the trials.
        const bool failed = text_of(worst, "status") == "FAIL";
        // A pass needs PASS from each trial. One PASS and one blank status is neither passed nor
        // failed, and ends in the last branch with a reason but no verdict set.
        const bool passed = std::all_of(o.trials.begin(), o.trials.end(), [](const Json& t) {
            return text_of(t, "status") == "PASS";
        });
        if (failed) {
            o.verdict = Verdict::fail;
            o.reason = failure_reason(worst);
        } else if (passed) {
            o.verdict = Verdict::pass;
        } else {
            o.reason = text_of(worst, "reason");
            if (o.reason.empty()) o.reason = "the station gave no verdict";
        }
        out.push_back(std::move(o));
    }
    return out;
}

// An error of the run outranks the verdicts: 2 for an error, 1 for a failed or unknown item, else
// 0. Skipped items do no harm, so a run that skipped all of them gives 0.
int exit_status(const RunSummary& summary) {
    if (!summary.error.empty()) return 2;
    const bool any_bad = std::any_of(summary.items.begin(), summary.items.end(), [](const auto& o) {
        return o.verdict == Verdict::fail || o.verdict == Verdict::unknown;
    });
    return any_bad ? 1 : 0;
}

Json results_json(const RunSummary& s) {
    Json counts{
        {"items", s.items.size()}, {"PASS", 0}, {"FAIL", 0}, {"UNKNOWN", 0}, {"SKIPPED", 0}};
    Json items = Json::array();
    for (const auto& o : s.items) {
        // The key must already be in counts: for an unlisted word, operator[] would add a null and
        // get<int> would throw.
        counts[verdict_text(o.verdict)] = counts[verdict_text(o.verdict)].get<int>() + 1;
        Json item{{"id", o.id},
                  {"name", o.name},
                  {"code_pattern", o.code_pattern},
                  {"verdict", verdict_text(o.verdict)},
                  {"value", o.value},
                  {"limit", o.limit},
                  {"margin", o.margin}};
        if (!o.reason.empty()) item["reason"] = o.reason;
        item["trials"] = o.trials;
        items.push_back(std::move(item));
    }
    const int status = exit_status(s);
    // The word is derived from the exit status, so the two cannot disagree in the output.
    Json out{{"outcome", status == 0   ? "passed"
                         : status == 1 ? "failed"
                                       : "error"},
             {"exit_status", status}};
    if (!s.error.empty()) out["reason"] = s.error;
    out["station"] = s.station;
    out["software_version"] = s.software_version;
    out["protocol"] = s.protocol;
    out["data_rate"] = s.data_rate;
    out["started"] = s.started;
    out["finished"] = s.finished;
    // Rounds to tenths of a second: 83.27 becomes 832.7, then 833, then 83.3.
    out["wall_time_s"] = std::round(s.wall_time_s * 10) / 10;
    out["repeat"] = s.repeat;
    out["choice"] = s.choice;
    out["instruments"] = s.instruments;
    out["report"] = s.report;
    out["summary"] = std::move(counts);
    out["items"] = std::move(items);
    return out;
}

std::string junit_xml(const RunSummary& s) {
    int failures = 0, skipped = 0;
    for (const auto& o : s.items) {
        // Unknown counts as a failure here to agree with exit_status, and because such items are
        // written as failure elements below.
        if (o.verdict == Verdict::fail || o.verdict == Verdict::unknown) ++failures;
        if (o.verdict == Verdict::skipped) ++skipped;
    }
    const int errors = s.error.empty() ? 0 : 1;
    // An error of the run gets a testcase of its own at the end, so it has to be counted: four
    // items and an error give tests="5".
    const std::size_t tests = s.items.size() + static_cast<std::size_t>(errors);
    const std::string time = util::format_fixed(s.wall_time_s, 1);
    const std::string suite = s.protocol + " " + s.data_rate;
    // There is a single suite, so the same totals serve both the outer and the inner element.
    const std::string counts = " tests=\"" + std::to_string(tests) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                               "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + time +
                               "\"";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"kesta-run\"" + counts + ">\n";
    out += "  <testsuite name=\"" + xml(suite) + "\"" + counts + " timestamp=\"" + xml(s.started) +
           "\">\n";
    out += "    <properties>\n";
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"station", s.station},
                                      {"software_version", s.software_version},
                                      {"repeat", std::to_string(s.repeat)}})
        out += "      <property name=\"" + name + "\" value=\"" + xml(value) + "\"/>\n";
    out += "    </properties>\n";
    for (const auto& o : s.items) {
        // The tag is left open on purpose: a pass closes it at once with "/>", the other verdicts
        // add a child element first.
        out += "    <testcase classname=\"" + xml(o.code_pattern) + "\" name=\"" +
               xml(o.id + " " + o.name) + "\"";
        const std::string detail = "value " + (o.value.empty() ? "--" : o.value) + ", limit " +
                                   (o.limit.empty() ? "--" : o.limit) + ", margin " +
                                   (o.margin.empty() ? "--" : o.margin) + ", " +
                                   std::to_string(o.trials.size()) + " trial(s)";
        if (o.verdict == Verdict::pass) {
            out += "/>\n";
        } else if (o.verdict == Verdict::skipped) {
            out += ">\n      <skipped message=\"" + xml(o.reason) + "\"/>\n    </testcase>\n";
        } else {
            out += ">\n      <failure type=\"" + verdict_text(o.verdict) + "\" message=\"" +
                   xml(o.reason) + "\">" + xml(detail) + "</failure>\n    </testcase>\n";
        }
    }
    if (errors)
        out += "    <testcase classname=\"kesta-run\" name=\"run\">\n      <error message=\"" +
               xml(s.error) + "\"/>\n    </testcase>\n";
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells the length of the sequence. A stray continuation byte, 0x80 to 0xBF,
        // counts as one character, so the loop always moves on.
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // The mask strips the length bits from the lead byte. For E4 B8 AD the length is 3 and the
        // mask 0x0F, which leaves 4; adding six bits from each following byte gives 0x4E2D, a wide
        // character of two columns.
        char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // Blocks that terminals draw two columns wide, such as Hangul, CJK and full-width forms.
        // Everything else counts as one column.
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
        width += wide ? 2 : 1;
        i += len;
    }
    return width;
}

std::string text_table(const RunSummary& s) {
    // Standard error already names why nothing was tested.
    if (s.items.empty()) return s.error.empty() ? "No items were tested.\n" : "";
    std::vector<std::vector<std::string>> rows{
        {"Id", "Item", "Verdict", "Value", "Limit", "Margin"}};
    for (const auto& o : s.items)
        rows.push_back({o.id, o.name, verdict_text(o.verdict), o.value.empty() ? "--" : o.value,
                        o.limit.empty() ? "--" : o.limit, o.margin.empty() ? "--" : o.margin});
    // All widths must be known before the first line is written, hence the two passes over the
    // rows; the header row takes part as well.
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], display_width(row[c]));
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        // Two blanks separate the columns; the last one is not padded, so lines do not end in
        // blanks.
        for (std::size_t c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? pad(row[c], widths[c] + 2) : row[c];
        out += line + "\n";
    }
    // Reading a missing verdict from the map gives 0, so PASS and FAIL are printed even when there
    // are none. The other two appear only when they occurred.
    std::map<Verdict, int> counts;
    for (const auto& o : s.items)
        ++counts[o.verdict];
    out += "\n" + std::to_string(s.items.size()) +
           " items: " + std::to_string(counts[Verdict::pass]) + " PASS, " +
           std::to_string(counts[Verdict::fail]) + " FAIL";
    if (counts[Verdict::unknown])
        out += ", " + std::to_string(counts[Verdict::unknown]) + " UNKNOWN";
    if (counts[Verdict::skipped])
        out += ", " + std::to_string(counts[Verdict::skipped]) + " skipped";
    out += " in " + util::format_fixed(s.wall_time_s, 1) + " s\n";
    // The table has no column for reasons, so they follow here, one line for each item that counts
    // against the run.
    for (const auto& o : s.items)
        if (o.verdict == Verdict::fail || o.verdict == Verdict::unknown)
            out += verdict_text(o.verdict) + " " + o.id + " " + o.name + ": " + o.reason + "\n";
    // Reached with an error only if there are items too, so the reader sees their outcomes and
    // then why the run ended.
    if (!s.error.empty()) out += "The run could not be done: " + s.error + "\n";
    return out;
}

}  // namespace kesta::run
