/*
 * Builds the reports a user asks for and answers with a JSON status and message. The items come
 * from the live result cache, picked by walking the test tree, either all of them or a selection;
 * from these the HTML report is generated first, and the PDF is made from that HTML file. Anchors
 * found on the way are handed back beside the answer, and a separate call writes them into the
 * cache. The generating functions work on the items and context they are given and do not touch
 * the live entries, which the collecting and anchor calls do.
 */
#include "reports/report_manager.hpp"

#include <algorithm>
#include <cctype>

#include "config/project_file_reads.hpp"
#include "reports/page_numbers.hpp"
#include "reports/pdf_check.hpp"
#include "reports/simplified_pdf.hpp"
#include "results/report_dict.hpp"
#include "util/logger.hpp"

namespace kesta::reports {

namespace fs = std::filesystem;
using util::Json;

// The defaults replace the whole object when the file cannot be read or holds something else. An
// object that lacks a key is returned as it is, so callers must expect missing keys.
Json load_report_settings(const fs::path& file) {
    auto settings = config::read_project_json(file);
    if (!settings || !settings->is_object()) return Json{{"format", "html"}, {"path", ""}};
    return *settings;
}

void save_report_settings(const Json& settings, const fs::path& file) {
    util::write_json_file(file, settings, true);
}

namespace {

// Walks depth first in the order of the tree, which becomes the order of items in the report. A
// node marked as a leaf is visited and its children, if it has some, are still walked. Nodes that
// are not objects are skipped.
template <typename F>
void each_leaf(const Json& nodes, F&& visit) {
    if (!nodes.is_array()) return;
    for (const auto& node : nodes) {
        if (!node.is_object()) continue;
        if (node.value("IsLeaf", false) && node.contains("Id")) visit(node);
        if (node.contains("children")) each_leaf(node["children"], visit);
    }
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The name "error" replaces each "{error}" in the message; a message without the marker comes back
// unchanged.
std::string replace_placeholder(std::string text, const std::string& name,
                                const std::string& value) {
    return replace_all(std::move(text), "{" + name + "}", value);
}

}  // namespace

// Writes TestItemId into the live entry before copying it, so the cache itself changes and this
// must run where changing it is allowed. Entries with no leaf in the tree are left out.
Json collect_report_items(Json& live_entries, const Json& tree) {
    Json items = Json::array();
    each_leaf(tree, [&](const Json& node) {
        std::string id = results::id_text(node["Id"]);
        // This check must come first, because operator[] below would add an empty entry for an
        // unknown id.
        if (!live_entries.contains(id)) return;
        live_entries[id]["TestItemId"] = node["Id"];
        items.push_back(live_entries[id]);
    });
    return items;
}

// Unlike collect_report_items, this leaves the live entries alone and puts TestItemId and the
// reduced trials into a copy. An item needs a leaf in the tree, a cache entry and a key in the
// selection.
Json collect_selection_items(const Json& live_entries, const Json& tree, const Json& selection) {
    Json items = Json::array();
    if (!selection.is_object()) return items;
    each_leaf(tree, [&](const Json& node) {
        std::string id = results::id_text(node["Id"]);
        if (!live_entries.contains(id) || !selection.contains(id)) return;
        Json copy = live_entries[id];
        copy["TestItemId"] = node["Id"];
        const Json& chosen = selection[id];
        // A missing or empty "selected_trials" means no narrowing: the item keeps all its trials.
        if (chosen.is_object() && chosen.contains("selected_trials") &&
            chosen["selected_trials"].is_array() && !chosen["selected_trials"].empty() &&
            copy["test_results"].is_array()) {
            Json trials = Json::array();
            for (const auto& index : chosen["selected_trials"]) {
                // Indices count from 0 and are taken in the order given, repeats included. With
                // three trials, [2, 0, 5] yields the third and the first and drops the 5. The
                // signed type lets a negative index fail the range check instead of wrapping to a
                // huge one.
                if (!index.is_number_integer()) continue;
                long long k = index.get<long long>();
                if (k >= 0 && k < static_cast<long long>(copy["test_results"].size()))
                    trials.push_back(copy["test_results"][static_cast<std::size_t>(k)]);
            }
            copy["test_results"] = trials;
            // The count must follow the shortened list, or the item would claim trials it no
            // longer holds.
            copy["test_count"] = trials.size();
        }
        items.push_back(std::move(copy));
    });
    return items;
}

void apply_report_anchors(Json& live_entries,
                          const std::vector<std::pair<std::string, std::string>>& anchors) {
    for (const auto& [id, anchor] : anchors) {
        // An entry may have left the cache since the items were collected; it is skipped rather
        // than created again by operator[].
        if (!live_entries.contains(id)) continue;
        auto& trials = live_entries[id]["test_results"];
        if (trials.is_array() && !trials.empty()) trials.back()["anchor"] = anchor;
    }
}

// Without a text source the key itself is the message, so an answer is never left without words.
std::string ReportContext::message(const std::string& key) const {
    if (text) return text(key);
    return key;
}

// Tries the external converters, then the simplified writer, and treats both results alike: number
// the pages, check the file, copy it out. Until that last copy an existing file at pdf_path is
// untouched.
Json save_to_pdf(const fs::path& html_path, const fs::path& pdf_path,
                 const ReportContext& context) {
    const auto failed = [](const std::string& why) {
        util::error("[报告]", why);
        return Json{{"status", "error"}, {"message", why}};
    };
    // Made and numbered aside; the target is replaced only by a whole document.
    ScratchDir scratch;
    if (scratch.path.empty()) return failed("PDF转换失败: 无法创建临时目录");
    const fs::path made = scratch.path / "report.pdf";
    // `made` ends in ".pdf", so this call takes its PDF branch whatever ending pdf_path has.
    if (!execute_save_report_command(html_path, made, context.converters)) {
        util::warning("[报告] PDF转换器均不可用或失败，生成简化PDF");
        Json answer = write_simplified_pdf(html_path, made, context.paths.logo_file);
        if (answer.value("status", "") != "success") return answer;
    }
    // A report without page numbers is still a report: a failed stamp is logged only.
    stamp_page_numbers(made);
    // The check comes after the stamping, so it judges the bytes that will be delivered, including
    // those of the simplified writer.
    if (!pdf_complete(made)) return failed("PDF文件不完整: " + pdf_path.string());
    try {
        // For a bare name such as "out.pdf" the parent path is empty and cannot be created; the
        // absolute form always names a folder.
        const fs::path folder = fs::absolute(pdf_path).parent_path();
        fs::create_directories(folder);
        util::copy_file_atomic(made, pdf_path);
    } catch (const std::exception& e) {
        return failed("PDF文件写入失败: " + std::string(e.what()));
    }
    return {{"status", "success"}, {"message", "PDF转换成功: " + pdf_path.string()}};
}

namespace {

HtmlReportInput html_input(const Json& items, const ReportContext& context) {
    HtmlReportInput in;
    in.items = items;
    in.config = context.config;
    in.settings = context.settings;
    in.devices = context.devices;
    in.paths = context.paths;
    // Holds the context by reference, so the returned input must not outlive it. Both callers use
    // it within a single call.
    in.text = [&context](const std::string& key) { return context.message(key); };
    return in;
}

}  // namespace

// Writes to the two paths the context names. A failed PDF lowers the answer to "partial_success"
// as long as the HTML file is there, and exceptions become an "error" answer.
GeneratedReport generate_report(const Json& items, const ReportContext& context) {
    GeneratedReport out;
    try {
        auto html = generate_html_report(html_input(items, context));
        // Taken before the status is looked at, so the caller gets the anchors even with an error
        // answer.
        out.anchors = html.anchors;
        if (html.answer.value("status", "") != "success") {
            std::string message = html.answer.value("message", "");
            out.answer = {
                {"status", "error"},
                {"message", "HTML报告生成失败: " + (message.empty() ? "未知错误" : message)}};
            return out;
        }
        fs::path html_path = context.html_path(), pdf_path = context.pdf_path();
        std::error_code ec;
        if (!fs::exists(html_path, ec)) {
            out.answer = {{"status", "error"}, {"message", "HTML报告文件不存在"}};
            return out;
        }
        Json pdf = save_to_pdf(html_path, pdf_path, context);
        // Both conditions are needed: a PDF left from an earlier run exists too, but must not pass
        // for a new one.
        bool pdf_ok = pdf.value("status", "") == "success" && fs::exists(pdf_path, ec);
        if (pdf_ok) {
            out.answer = {{"status", "success"},
                          {"message", "HTML和PDF报告生成成功"},
                          {"html_path", html_path.generic_string()},
                          {"pdf_path", pdf_path.generic_string()}};
        } else if (fs::exists(html_path, ec)) {
            out.answer = {{"status", "partial_success"},
                          {"message", "HTML报告生成成功，PDF报告生成失败"},
                          {"html_path", html_path.generic_string()}};
        } else {
            out.answer = {{"status", "error"}, {"message", "报告生成失败"}};
        }
    } catch (const std::exception& e) {
        out.answer = {{"status", "error"}, {"message", std::string("报告生成失败: ") + e.what()}};
    }
    return out;
}

// "HTML" with "out" gives "out.html", while "out.html" stays as it is. The format is compared in
// lower case, the ending exactly as typed. For other formats the path is returned unchanged.
std::string report_target_path(const std::string& format, const std::string& path) {
    for (const char* kind : {"html", "pdf"}) {
        const std::string ext = std::string(".") + kind;
        if (lower(format) == kind) return ends_with(path, ext) ? path : path + ext;
    }
    return path;
}

// Generates the HTML report at the context's own path first, then copies or converts it to the
// user's path. The cheap checks on path and selection run before that work starts.
GeneratedReport save_report_logic(const std::string& format, const std::string& path,
                                  const Json& selected_items, bool selection_empty,
                                  const ReportContext& context) {
    GeneratedReport out;
    // Fills `out` and returns a copy of it, so anchors stored earlier travel with whichever answer
    // ends the call.
    auto answer = [&](const std::string& status, const std::string& message) {
        out.answer = {{"status", status}, {"message", message}};
        return out;
    };
    try {
        if (path.empty()) return answer("error", context.message("report_path_empty"));
        if (selection_empty) return answer("error", context.message("no_test_results_selected"));
        // Reached when something was selected but none of it led to an item, a different case from
        // an empty selection.
        if (selected_items.empty()) return answer("error", "生成报告失败: 没有勾选的测试项");
        auto html = generate_html_report(html_input(selected_items, context));
        out.anchors = html.anchors;
        if (html.answer.value("status", "") != "success") {
            std::string message = html.answer.value("message", "");
            return answer("error", "生成报告失败: " + (message.empty() ? "未知错误" : message));
        }
        fs::path report = context.html_path();
        std::error_code ec;
        if (!fs::exists(report, ec))
            return answer("error", context.message("html_report_not_found"));

        if (lower(format) == "html") {
            const std::string target_text = report_target_path(format, path);
            fs::path target(target_text);
            // A bare file name has no parent to create; "data" is then made in the working
            // directory.
            if (target.has_parent_path()) fs::create_directories(target.parent_path());
            // The images first: a copy is announced only with every picture it shows.
            fs::path data = target.parent_path() / "data";
            fs::create_directories(data);
            const std::string kinds[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".svg"};
            fs::path images = context.paths.report_dir / "data";
            if (fs::is_directory(images, ec))
                for (const auto& f : fs::directory_iterator(images)) {
                    std::string ext = lower(f.path().extension().string());
                    // symlink_status does not follow links, so a symbolic link is skipped even if
                    // it points to an image. Subfolders are skipped as well, so only the top level
                    // of "data" is copied.
                    if (!fs::is_regular_file(f.symlink_status()) ||
                        std::find(std::begin(kinds), std::end(kinds), ext) == std::end(kinds))
                        continue;
                    util::copy_file_atomic(f.path(), data / f.path().filename());
                }
            // The user's copy is the old one or the whole new one, never half.
            util::copy_file_atomic(report, target);
            // The copy takes over the report's modification time. Failing to set it is ignored,
            // since the copy is already complete.
            fs::last_write_time(target, fs::last_write_time(report), ec);
            return answer("success", replace_placeholder(context.message("html_save_success"),
                                                         "target_path", target_text));
        }
        if (lower(format) == "pdf") {
            // The success message names this completed path, so the user sees the file that was
            // really written.
            const std::string target_text = report_target_path(format, path);
            Json pdf = save_to_pdf(report, target_text, context);
            if (pdf.value("status", "") == "success")
                return answer("success", replace_placeholder(context.message("pdf_save_success"),
                                                             "target_path", target_text));
            return answer("error", "PDF转换失败: " + pdf.value("message", std::string()));
        }
        // The HTML report has been generated by now, so this answer carries its anchors too.
        return answer("error", replace_placeholder(context.message("unsupported_report_format"),
                                                   "report_format", format));
    } catch (const std::exception& e) {
        return answer("error",
                      replace_placeholder(context.message("save_report_error"), "error", e.what()));
    }
}

}  // namespace kesta::reports
