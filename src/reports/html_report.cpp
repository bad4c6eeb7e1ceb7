/*
 * Builds Report.html from an HTML template and the measured items. generate_html_report() puts the
 * items in dictionary order, makes one summary row and one detail block for each, then replaces
 * the template's markers with the finished text and saves the file. Detail blocks take a short
 * form for up to one trial, and a form with statistics, trial table and images for more. The
 * helpers read loosely shaped JSON, so many missing or mistyped fields become fallbacks; a
 * standard exception that still occurs ends as an error answer, not as a throw.
 */
#include "reports/html_report.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "config/capture_folders.hpp"
#include "config/constants.hpp"
#include "reports/report_values.hpp"
#include "results/report_dict.hpp"
#include "results/result_text.hpp"
#include "results/value_statistics.hpp"
#include "results/value_text.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::reports {

namespace fs = std::filesystem;
using util::Json;

// Wraps the in-place util version: text is taken by value, so the caller's string stays as it was
// and the changed copy is returned.
std::string replace_all(std::string text, std::string_view marker, std::string_view by) {
    util::replace_all(text, marker, by);
    return text;
}

// The first matching rule decides. Both "data/" and "data\" are five characters long, so substr(5)
// leaves the rest: "data\eye.png" becomes report_dir/data/eye.png. A path under PROJECT_DIR is
// returned as stored, not joined to report_dir, and any other relative path is taken from
// report_dir.
fs::path resolve_report_image(const std::string& stored, const fs::path& report_dir) {
    fs::path p(stored);
    if (p.is_absolute()) return p;
    if (stored.rfind("data/", 0) == 0 || stored.rfind("data\\", 0) == 0)
        return report_dir / "data" / stored.substr(5);
    if (stored.rfind(std::string(config::PROJECT_DIR) + "/", 0) == 0) return p;
    return report_dir / p;
}

// With the protocol "IEEE802.3", "2.5Gbps" gives "2.5GBase-T"; with another protocol, say "abc",
// it gives "ABC 2.5G". A key that is absent, empty or not a string counts as 10Gbps or IEEE, and
// so do both keys of a config that is not an object.
std::string report_standard_name(const Json& config) {
    auto text = [&](const char* key, const char* fallback) {
        const auto it = config.is_object() ? config.find(key) : config.end();
        return config.is_object() && it != config.end() && it->is_string() &&
                       !it->get_ref<const std::string&>().empty()
                   ? it->get<std::string>()
                   : std::string(fallback);
    };
    std::string rate = text("data_rate", "10Gbps");
    if (rate.ends_with("bps")) rate.resize(rate.size() - 3);  // "2.5G"
    const std::string protocol = text("protocol", "IEEE");
    if (protocol.starts_with("IEEE")) return rate + "Base-T";
    return util::ascii_upper(protocol) + " " + rate;
}

namespace {

// The fallback serves for a missing key, a null or a record that is not an object, but not for an
// empty string; callers that want a second choice for empty text test it with blank(). The
// contains() check must come first, as operator[] on a const object needs an existing key.
std::string text_of(const Json& record, const char* key, const std::string& fallback = "") {
    if (!record.is_object() || !record.contains(key) || record[key].is_null()) return fallback;
    return results::value_as_text(record[key]);
}

bool blank(const std::string& s) {
    return results::trim_text(s).empty();
}

std::string file_name_of(const std::string& stored) {
    auto cut = stored.find_last_of("/\\");
    return cut == std::string::npos ? stored : stored.substr(cut + 1);
}

// Returns a reference, so the empty array is static and outlives the call. A result taken from
// item is valid no longer than item itself. It is an array in either case, which lets callers loop
// without checks.
const Json& trials_of(const Json& item) {
    static const Json none = Json::array();
    return item.is_object() && item.contains("test_results") && item["test_results"].is_array()
               ? item["test_results"]
               : none;
}

// result_images wins over image_paths whenever it is an object, even an empty one.
Json images_of(const Json& trial) {
    if (trial.is_object() && trial.contains("result_images") && trial["result_images"].is_object())
        return trial["result_images"];
    if (trial.is_object() && trial.contains("image_paths") && trial["image_paths"].is_object())
        return trial["image_paths"];
    return Json::object();
}

// The file is looked up where resolve_report_image() puts it, but the src is always data/ plus the
// bare file name, so the browser needs the image in the report's data folder. With the error_code
// overload, a failing lookup gives the not-found note instead of an exception.
std::string image_html(const std::string& stored, const fs::path& report_dir, bool framed) {
    std::error_code ec;
    if (!fs::exists(resolve_report_image(stored, report_dir), ec))
        return "<p style=\"color: red;\">图片文件不存在: " + html_escape(stored) + "</p>\n";
    std::string style =
        framed ? "width: 100%; border: 1px solid #ddd; border-radius: 4px;" : "width: 100%;";
    return "<img src=\"data/" + html_escape(file_name_of(stored)) + "\" style=\"" + style +
           "\" alt=\"" + html_escape(file_name_of(stored)) + "\">\n";
}

// "name (time)" of each capture a trial was computed from.
std::vector<std::string> capture_files_of(const Json& trial) {
    // Entries without a path are skipped. The strings returned are already escaped, so callers
    // insert them as they are.
    std::vector<std::string> out;
    if (!trial.is_object() || !trial.contains("source_files") || !trial["source_files"].is_array())
        return out;
    for (const auto& f : trial["source_files"]) {
        std::string path = text_of(f, "path");
        if (blank(path)) continue;
        std::string modified = text_of(f, "modified");
        // A trial's own capture is named with its folder: the file names of
        // one pattern's trials are the same.
        const std::filesystem::path folder = config::capture_folder_of(path);
        const std::string name = folder.empty()
                                     ? file_name_of(path)
                                     : folder.filename().string() + "/" + file_name_of(path);
        out.push_back(html_escape(name) +
                      (blank(modified) ? "" : " (" + html_escape(modified) + ")"));
    }
    return out;
}

// The style strings end in a semicolon so that callers can append further declarations.
const char* kCell = "border: 1px solid #ccc; padding: 8px;";
const char* kTable =
    "width: 100%; border-collapse: collapse; margin: 10px 0; font-family: Arial, 'Noto Sans CJK "
    "SC', sans-serif; page-break-inside: avoid;";
// Keeps a heading on the page of what follows it; the PDF converters do not
// all honour page-break-after on headings.
const char* kKeep = "<div style=\"page-break-inside: avoid;\">";
// th() looks for the exact text "text-align: center;" in here to make a left-aligned cell, so the
// two must change together.
const char* kHeadCell =
    "border: 1px solid #ccc; padding: 8px; text-align: center; font-weight: bold; "
    "background-color: #f0f0f0;";

std::string th(const std::string& text, bool left = false) {
    std::string style = kHeadCell;
    if (left) style = replace_all(style, "text-align: center;", "text-align: left;");
    return "<th style=\"" + style + "\">" + text + "</th>";
}

struct TrialsSection {
    std::string summary;  // the statistics table
    std::string rest;     // trials table and images
};

// Needs at least one trial, since it reads trials[0]; detail_block() calls it with two or more.
TrialsSection multiple_trials_section(const Json& item, const fs::path& report_dir) {
    const Json& trials = trials_of(item);
    std::vector<double> actuals, margins;
    // Each trial adds one entry to both lists, with an empty string parsed for a missing field, so
    // that an index means the same trial in margins and in trials.
    for (const auto& t : trials) {
        actuals.push_back(extract_report_number(
            t.is_object() && t.contains("actual_value") ? t["actual_value"] : Json("")));
        margins.push_back(
            extract_report_number(t.is_object() && t.contains("margin") ? t["margin"] : Json("")));
    }
    const auto a = results::value_statistics(actuals).value_or(results::ValueStatistics{});
    const auto m = results::value_statistics(margins).value_or(results::ValueStatistics{});
    // The first trial's unit labels all the statistics, so the trials are taken to share one unit.
    std::string unit = unit_after_number(text_of(trials[0], "actual_value"));
    // Items measured without a percentage margin (PSD, return loss) have no
    // margin statistics.
    const bool no_margin = std::none_of(trials.begin(), trials.end(), [](const Json& t) {
        return std::isfinite(results::get_margin_value(t));
    });
    auto pct = [&](double v, int d) {
        return no_margin ? std::string("-") : util::format_fixed(v, d) + "%";
    };

    std::string html = "<table style=\"" + std::string(kTable) + "\">\n<tr>" +
                       th("Overall Summary", true) + th("Actual Value") + th("Margin") + "</tr>\n";
    // The value column stays a number until format_small_value() adds the unit; the margin column
    // is text already, with two decimals for Avg, Min and Max, three for StdDev and Range, and one
    // for Sum.
    const std::pair<const char*, std::pair<double, std::string>> rows[] = {
        {"Avg", {a.mean, pct(m.mean, 2)}},     {"StdDev", {a.stddev, pct(m.stddev, 3)}},
        {"Range", {a.range, pct(m.range, 3)}}, {"Min", {a.min, pct(m.min, 2)}},
        {"Max", {a.max, pct(m.max, 2)}},       {"Sum", {a.sum, pct(m.sum, 1)}}};
    for (const auto& [label, cells] : rows) {
        html += "<tr style=\"background-color: #e8f4fd; font-style: italic; color: #0066cc;\">";
        html += "<td style=\"" + std::string(kCell) + "\">" + label + "</td>";
        html += "<td style=\"" + std::string(kCell) + " text-align: center;\">" +
                html_escape(format_small_value(cells.first, unit)) + "</td>";
        html += "<td style=\"" + std::string(kCell) + " text-align: center;\">" + cells.second +
                "</td></tr>\n";
    }
    html += "</table>\n";
    TrialsSection out{std::move(html), ""};
    // The move leaves html in an unspecified state; clear() makes it an empty string to build the
    // second part in.
    html.clear();

    // The worst trial has the lowest margin, and the strict comparison keeps the first of equals:
    // margins 12, 5, 5 mark Trial 2.
    std::size_t worst = 0;
    for (std::size_t i = 1; i < margins.size(); ++i)
        if (margins[i] < margins[worst]) worst = i;

    // The kKeep div opened here closes only after the capture list, so heading, table and files
    // are kept together on a page.
    html += std::string(kKeep) + "<h4 style=\"color: #333;\">Details of " +
            std::to_string(trials.size()) + " Worst Trials</h4>\n";
    html += "<table style=\"" + std::string(kTable) + "\">\n<tr>" + th("Pass") + th("Trial") +
            th("Actual Value") + th("Margin") + th("Result") + th("DataPair") + th("Test Mode") +
            "</tr>\n";
    for (std::size_t k = 0; k < trials.size(); ++k) {
        const Json& t = trials[k];
        // Only the exact text PASS gets the green mark; a missing status gets the red one and
        // reads UNKNOWN.
        bool pass = text_of(t, "status") == "PASS";
        std::string code = text_of(t, "code_pattern");
        auto [pair, mode] =
            results::extract_data_pair_and_test_mode(code.empty() ? text_of(t, "name") : code);
        std::string cell = "<td style=\"" + std::string(kCell) + " text-align: center;\">";
        html += "<tr style=\"background-color: #f8f8f8;\">" + cell +
                (pass ? "<span style=\"color: green; font-weight: bold;\">✓</span>"
                      : "<span style=\"color: red; font-weight: bold;\">✗</span>") +
                "</td>" + cell + "Trial " + std::to_string(k + 1) + (k == worst ? " (worst)" : "") +
                "</td>" + cell +
                html_escape(format_report_value(
                    t.is_object() && t.contains("actual_value") ? t["actual_value"] : Json(""))) +
                "</td>" + cell + html_escape(text_of(t, "margin")) + "</td>" + cell +
                html_escape(text_of(t, "status", "UNKNOWN")) + "</td>" + cell + html_escape(pair) +
                "</td>" + cell + html_escape(mode) + "</td></tr>\n";
    }
    html += "</table>\n";
    // The files stay with the trials they name.
    std::string captures;
    for (std::size_t k = 0; k < trials.size(); ++k)
        for (const auto& file : capture_files_of(trials[k]))
            captures += "<div style=\"padding-left: 20px;\">Trial " + std::to_string(k + 1) + ": " +
                        file + "</div>\n";
    if (!captures.empty()) html += "Capture Files:<br>\n" + captures;
    html += "</div>\n";

    for (std::size_t k = 0; k < trials.size(); ++k) {
        Json images = images_of(trials[k]);
        if (images.empty()) continue;
        html += std::string(kKeep) + "<h5 style=\"color: #666;\">Trial " + std::to_string(k + 1) +
                (k == worst ? " (worst)" : "") + " Images:</h5>\n";
        // The kKeep div holds the heading and the first image together and closes right after that
        // image, so that further images may go to new pages. If no entry is a string path, the
        // check after the loop closes it; otherwise the div would swallow what follows.
        bool first = true;
        for (const auto& [key, path] : images.items()) {
            if (!path.is_string()) continue;
            html += image_html(path.get<std::string>(), report_dir, true);
            if (first) html += "</div>\n";
            first = false;
        }
        if (first) html += "</div>\n";
    }
    out.rest = std::move(html);
    return out;
}

// Plain list used when multiple_trials_section() throws. It only copies stored texts and computes
// no statistics.
std::string fallback_trials_list(const Json& item) {
    const Json& trials = trials_of(item);
    std::string html = "Test Results (" + std::to_string(trials.size()) + " trials):<br>\n";
    for (std::size_t k = 0; k < trials.size(); ++k) {
        const Json& t = trials[k];
        html += "<div style=\"padding-left: 20px;\">" +
                std::string(text_of(t, "status") == "PASS" ? "✓" : "✗") + " Trial " +
                std::to_string(k + 1) + ": " + html_escape(text_of(t, "actual_value_formatted")) +
                " (Margin: " + html_escape(text_of(t, "margin")) + ")</div>\n";
    }
    return html;
}

std::string detail_block(const Json& item, const std::string& anchor, const fs::path& report_dir) {
    const Json& trials = trials_of(item);
    bool pass = text_of(item, "status") == "PASS";
    std::string name = text_of(item, "name");
    long long num_indicators =
        item.is_object() && item.contains("num_indicators") && item["num_indicators"].is_number()
            ? item["num_indicators"].get<long long>()
            : 0;
    std::string measurement = num_indicators == 1 ? text_of(item, "indicator_name") : name;
    // Chosen by the presence of the key; the summary row chooses by blank text instead.
    std::string margin = item.contains("worst_margin") ? text_of(item, "worst_margin")
                                                       : text_of(item, "margin", "N/A");

    // The lead (header and description) stays on one page; the rest may break.
    std::string body = "Test Item Description<br>\n";
    std::string rest;
    if (trials.size() <= 1) {
        if (trials.size() == 1) {
            auto [pair, mode] =
                results::extract_data_pair_and_test_mode(text_of(trials[0], "code_pattern"));
            // substr(5) drops a five-character prefix: "Pair A" becomes "A". It throws on a text
            // shorter than that, such as "N/A", so this test has to come first.
            if (pair != "N/A" && mode != "N/A")
                body += "Pair: " + html_escape(pair.substr(5)) +
                        "<br>\nTest Mode: " + html_escape(mode) + "<br>\n";
        }
        body += "Measurement: " + html_escape(measurement) + "<br>\n";
        // The worst values come first; the plain ones serve when those are missing or blank, and
        // N/A when the plain field is missing too.
        std::string value = text_of(item, "worst_actual_values_formatted");
        if (blank(value)) value = text_of(item, "actual_values_formatted", "N/A");
        value = format_report_value(value);
        if (num_indicators <= 1)
            body += "Actual Value: " + html_escape(value) + "<br>\n";
        else
            body += "Actual Values:<div style=\"padding-left: 20px;\">" + html_escape(value) +
                    "</div>\n";
        body += "Margin: " + html_escape(margin) +
                "<br>\nPass Limits: " + html_escape(text_of(item, "pass_limits")) + "<br>\n";
        if (trials.size() == 1)
            for (const auto& file : capture_files_of(trials[0]))
                body += "Capture File: " + file + "<br>\n";
        if (trials.size() == 1) {
            Json images = images_of(trials[0]);
            for (const auto& [key, path] : images.items())
                if (path.is_string())
                    rest += image_html(path.get<std::string>(), report_dir, false);
        }
    } else {
        body += "Measurement: " + html_escape(measurement) +
                "<br>\nMargin: " + html_escape(margin) +
                "<br>\nPass Limits: " + html_escape(text_of(item, "pass_limits")) + "<br>\n";
        // A failure in the statistics or tables costs this item only its detailed form; the report
        // goes on with the plain list.
        try {
            // Only the lead lines hold the header on its page; the tables
            // that follow may start the next one.
            auto section = multiple_trials_section(item, report_dir);
            rest = section.summary + section.rest;
        } catch (const std::exception& e) {
            util::warning("[报告] 多次测试明细生成失败:", e.what());
            rest = fallback_trials_list(item);
        }
    }
    std::string cls = pass ? "pass" : "fail";
    // The style stops before the bottom padding, which is added below: 15px when the lead is the
    // whole body, 1px when a second box with the rest follows, so that the two look like one.
    const std::string body_style =
        "background-color: white; font-family: Arial, 'Noto Sans CJK SC', sans-serif; color: "
        "black; padding: 15px 15px ";
    // The kKeep div wraps the header and the lead only. The bold title carries the anchor that the
    // summary row links to.
    std::string html =
        "<div class=\"ReportDetailBlock\" style=\"margin-top: 15px; border: 1px solid #ccc; "
        "background-color: #f9f9f9;\">\n" +
        std::string(kKeep) +
        "\n<div class=\"ReportDetailHeader\" style=\"background-color: #AAA; padding: 8px; "
        "font-family: Arial, 'Noto Sans CJK SC', sans-serif; color: white;\">"
        "<span class=\"" +
        cls + "\" style=\"font-weight: bold; margin-right: 10px;\">" + (pass ? "√" : "×") +
        "</span><b id=\"" + anchor + "\">Detail: " + html_escape(name) + "</b></div>\n" +
        "<div class=\"ReportDetailBody\" style=\"" + body_style + (rest.empty() ? "15px" : "1px") +
        ";\">\n" + body + "</div>\n</div>\n";
    // Stands outside the kKeep div, so long tables and images can move on to further pages.
    if (!rest.empty())
        html += "<div class=\"ReportDetailBody\" style=\"" + body_style +
                "15px; padding-top: 1px;\">\n" + rest + "</div>\n";
    return html + "</div>\n";
}

// Goes through the leaf entries of the dictionary and takes the first item with each id. Items the
// dictionary does not list are left out, so for leaves A, B and items B, X, A the result is A, B.
// With no dictionary, or when nothing matches, the items come back unchanged. The counts in
// generate_html_report() are made from the result.
Json ordered_items(const Json& items, const fs::path& dict_path) {
    auto dict = results::load_report_dict(dict_path);
    if (!dict) return items;
    Json ordered = Json::array();
    for (const auto& entry : *dict) {
        if (!entry.is_object() || !entry.value("IsLeaf", false) || !entry.contains("TestItemId"))
            continue;
        std::string id = results::id_text(entry["TestItemId"]);
        for (const auto& item : items)
            if (item.contains("TestItemId") && results::id_text(item["TestItemId"]) == id) {
                ordered.push_back(item);
                break;
            }
    }
    return ordered.empty() ? items : ordered;
}

// Missing and blank fields alike become N/A. The result is already escaped, ready for the
// template.
std::string device_field(const Json& devices, const char* key) {
    std::string v = text_of(devices, key);
    return blank(v) ? "N/A" : html_escape(v);
}

}  // namespace

HtmlReportResult generate_html_report(const HtmlReportInput& input) {
    HtmlReportResult out;
    const auto& paths = input.paths;
    try {
        // Without a template there is nothing to fill in, so this returns early with an error
        // answer and no anchors.
        auto tmpl = util::read_text_file(paths.template_file);
        if (!tmpl) {
            out.answer = {{"status", "error"},
                          {"message", "HTML模板文件不存在: " + paths.template_file.string()}};
            return out;
        }
        Json items =
            ordered_items(input.items.is_array() ? input.items : Json::array(), paths.report_dict);
        std::size_t passed = 0;
        // One item run more than once is enough to switch both column headings of the summary to
        // their "Worst" form.
        bool repeated = false;
        for (const auto& item : items) {
            if (text_of(item, "status") == "PASS") ++passed;
            if (item.value("test_count", 0) > 1) repeated = true;
        }
        bool all_pass = passed == items.size();

        // Embedding the logo as base64 makes the report independent of the logo file; if that
        // cannot be read, its path is used instead.
        std::string logo = paths.logo_file.string();
        if (auto bytes = util::read_text_file(paths.logo_file))
            logo = "data:image/png;base64," + base64_encode(*bytes);

        std::string rows, details;
        for (const auto& item : items) {
            std::string name = text_of(item, "name");
            // The same anchor goes into the row's link and the detail block's id, which ties the
            // two together.
            std::string anchor = results::make_anchor(name);
            bool pass = text_of(item, "status") == "PASS";
            std::string actual = text_of(item, "worst_actual_value");
            if (blank(actual)) actual = text_of(item, "actual_value");
            std::string margin = text_of(item, "worst_margin");
            if (blank(margin)) margin = text_of(item, "margin");
            rows += "<tr><td class=\"" + std::string(pass ? "pass\">√" : "fail\">×") + "</td><td>" +
                    text_of(item, "failure_count", "0") + "</td><td>" +
                    text_of(item, "test_count", "0") + "</td><td><a href=\"#" + anchor + "\">" +
                    html_escape(name) + "</a></td><td>" + html_escape(format_report_value(actual)) +
                    "</td><td>" + html_escape(margin) + "</td><td>" +
                    html_escape(text_of(item, "pass_limits")) + "</td></tr>\n";
            details += detail_block(item, anchor, paths.report_dir);
            // Records an anchor for the caller under the item's id, made from the last trial's
            // name rather than the item's. Items without trials or id add none.
            const Json& trials = trials_of(item);
            if (!trials.empty() && item.contains("TestItemId"))
                out.anchors.emplace_back(results::id_text(item["TestItemId"]),
                                         results::make_anchor(text_of(trials.back(), "name")));
        }
        details += "<br><br><a href=\"#SummaryOfResults\" style=\"color: black;\">Summary</a>\n";

        // Moves the template out of tmpl, whose text must not be relied on after this.
        std::string html = std::move(*tmpl);
        html = replace_all(html, "<!--logoPath-->", logo);
        html = replace_all(html, "<!--PassOrFail-->", all_pass ? "PASS" : "FAIL");
        html = replace_all(html, "<!--PassOrFailColor-->", all_pass ? "green" : "red");
        // The template is worded for 10GBASE-T; a report of another standard
        // or rate says which it was run for.
        html = replace_all(html, "10GBase-T Compliance Test",
                           html_escape(report_standard_name(input.config)) + " Compliance Test");
        html = replace_all(html, "<!--Version-->", std::string(config::VERSION));
        const std::pair<const char*, const char*> device_markers[] = {
            {"<!--DeviceModel-->", "scope_model"},     {"<!--DeviceSN-->", "scope_serial"},
            {"<!--DeviceVersion-->", "scope_version"}, {"<!--VNAModel-->", "vna_model"},
            {"<!--VNASerial-->", "vna_serial"},        {"<!--VNAVersion-->", "vna_version"},
            {"<!--RSAModel-->", "rsa_model"},          {"<!--RSASerial-->", "rsa_serial"},
            {"<!--RSAVersion-->", "rsa_version"},      {"<!--AWGModel-->", "awg_model"},
            {"<!--AWGSerial-->", "awg_serial"},        {"<!--AWGVersion-->", "awg_version"}};
        for (const auto& [marker, key] : device_markers)
            html = replace_all(html, marker, device_field(input.devices, key));
        html = replace_all(html, "<!--Technology Spec-->",
                           html_escape(text_of(input.config, "protocol", "IEEE802.3")));
        html = replace_all(html, "<!--Data Rate-->",
                           html_escape(text_of(input.config, "data_rate", "10Gbps")));
        html = replace_all(html, "<!--Comment-->", html_escape(text_of(input.settings, "comment")));
        // One pass fills two places: a table row for each field that is not blank, and a subtitle
        // with name, serial and revision. The values "X", "12" and "B" give the parts "X", "S/N
        // 12" and "Rev. B", joined by middle dots in the order of REPORT_DEVICE_FIELDS.
        std::string device_rows, device_line;
        for (const auto& field : REPORT_DEVICE_FIELDS) {
            const std::string value = text_of(input.settings, field.key);
            if (blank(value)) continue;
            device_rows += "<tr><td>" + std::string(field.label) + "</td><td><pre>" +
                           html_escape(value) + "</pre></td></tr>\n";
            const std::string_view key = field.key;
            if (key == "dut_name" || key == "dut_serial" || key == "dut_revision")
                device_line += (device_line.empty() ? "" : " &middot; ") +
                               std::string(key == "dut_name"     ? ""
                                           : key == "dut_serial" ? "S/N "
                                                                 : "Rev. ") +
                               html_escape(value);
        }
        html = replace_all(html, "<!--DeviceUnderTest-->", device_rows);
        // With no name, serial or revision the whole subtitle is left out, not just its text.
        html = replace_all(
            html, "<!--DeviceSummary-->",
            device_line.empty() ? "" : "<div class=\"subtitle device\">" + device_line + "</div>");
        // This is the local time at which the report is made, not one taken from the items.
        html = replace_all(html, "<!--TestTime-->", util::local_time_text("%Y-%m-%d %H:%M:%S"));
        html = replace_all(html, "<!--TestTotalNumber-->", std::to_string(items.size()));
        html = replace_all(html, "<!--TestPassedNumber-->", std::to_string(passed));
        html = replace_all(html, "<!--TestFailedNumber-->", std::to_string(items.size() - passed));
        html = replace_all(html, "<!-- TestResult -->", rows);
        html = replace_all(html, "<!--ActualValueHeader-->",
                           repeated ? "Worst Actual" : "Actual Value");
        html = replace_all(html, "<!--MarginHeader-->", repeated ? "Worst Margin" : "Margin");
        // Put in last, so no later replacement searches the details for markers.
        html = replace_all(html, "<!-- Report Detail -->", details);

        fs::path target = paths.report_dir / "Report.html";
        util::write_text_file_atomic(target, html);
        std::string report_path = (paths.report_dir / "Report.html").generic_string();
        // The text lookup is optional. A {target_path} in its message is filled in below with the
        // path of the saved report.
        std::string message =
            input.text ? input.text("html_save_success") : "HTML报告已保存到: {target_path}";
        out.answer = {{"status", "success"},
                      {"message", replace_all(message, "{target_path}", report_path)},
                      {"report_path", report_path}};
    } catch (const std::exception& e) {
        util::error("[报告] 生成HTML报告失败:", e.what());
        out.answer = {{"status", "error"},
                      {"message", std::string("生成HTML报告失败: ") + e.what()}};
        // Anchors collected before the failure would point into a report that was not completed,
        // so they are dropped.
        out.anchors.clear();
    }
    return out;
}

}  // namespace kesta::reports
