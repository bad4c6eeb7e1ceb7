/*
 * Turns an HTML report into a PDF by running an external converter, or copies it when the target
 * is itself HTML. The HTML is read into memory, its pictures are embedded and its forced page
 * breaks relaxed, and the result goes into a scratch folder where the converters work. Each
 * converter's output is judged by reading the PDF back, and only an accepted one is copied to the
 * target. Exceptions in the two public conversion calls are logged and come back as false, so
 * callers need to test just the result.
 */
#include "reports/pdf_conversion.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <random>

#include "config/constants.hpp"
#include "reports/html_report.hpp"
#include "reports/pdf_check.hpp"
#include "reports/report_values.hpp"
#include "util/child_process.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

namespace kesta::reports {

namespace fs = std::filesystem;

// getenv gives null when PATH is unset, and a std::string must not be built from null, hence the
// fixed list of folders.
ConverterOptions::ConverterOptions() {
    const char* path = std::getenv("PATH");
    search_path = path ? path : "/usr/local/bin:/usr/bin:/bin";
}

namespace {

std::string lower(std::string s) {
    // Works byte by byte, so the result has the same length as the input;
    // replace_images_with_base64 relies on that to use one offset in both texts. The unsigned char
    // parameter matters because std::tolower is undefined for negative values, which UTF-8 bytes
    // can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The result is the part after "image/" in the data URI, so ".JPG" gives "jpeg" and ".svg" gives
// "svg+xml". With nullopt the caller leaves the img as it was.
std::optional<std::string> media_subtype(const fs::path& file) {
    std::string ext = lower(file.extension().string());
    if (ext == ".jpg" || ext == ".jpeg") return "jpeg";
    if (ext == ".png") return "png";
    if (ext == ".gif") return "gif";
    if (ext == ".bmp") return "bmp";
    if (ext == ".svg") return "svg+xml";
    return std::nullopt;
}

// With a base folder "/r", the source "data\a.png" becomes "/r/data/a.png"; an absolute source
// replaces the base, as the path operator / does. Without a base, only relative sources under
// "data/" are moved to the project's report folder, and others stay relative to the working
// directory.
fs::path resolve_src(std::string src, const fs::path& base_path) {
    std::replace(src.begin(), src.end(), '\\', '/');
    if (!base_path.empty()) return (base_path / src).lexically_normal();
    fs::path p(src);
    if (p.is_absolute()) return p;
    if (src.rfind("data/", 0) == 0) return fs::absolute(config::PROJECT_REPORT_DIR) / src;
    return p;
}

// A converter's output goes to its file; a browser's helpers die with it.
util::ChildOptions converter_run(const ConverterOptions& options,
                                 std::optional<fs::path> stdin_file) {
    // The time limit holds for one run. With the default 90 seconds, a conversion in which both
    // converters hang takes about 180 seconds before it fails.
    auto run = util::ChildOptions::within(options.timeout);
    run.stdin_file = std::move(stdin_file);
    run.capture_output = false;
    run.own_process_group = true;
    return run;
}

bool run_wkhtmltopdf(const fs::path& exe, const fs::path& html_file, const fs::path& pdf,
                     const ConverterOptions& options) {
    // The "-" makes the converter read the HTML from standard input, which is fed from html_file.
    std::vector<std::string> argv = {exe.string(),
                                     "--page-size",
                                     "A4",
                                     "--orientation",
                                     "Portrait",
                                     "--encoding",
                                     "utf-8",
                                     "--margin-top",
                                     "0.3in",
                                     "--margin-right",
                                     "0.3in",
                                     "--margin-bottom",
                                     "0.3in",
                                     "--margin-left",
                                     "0.3in",
                                     "--no-outline",
                                     "--enable-local-file-access",
                                     "--quiet",
                                     "-",
                                     pdf.string()};
    auto outcome = util::run_child(argv, converter_run(options, html_file));
    // The exit status is not consulted: a converter that started and ended in time is judged by
    // the PDF it left.
    if (!outcome.started || outcome.timed_out) return false;
    return pdf_complete(pdf);
}

bool run_chromium(const fs::path& exe, const fs::path& html_file, const fs::path& pdf,
                  const fs::path& profile, const ConverterOptions& options) {
    // The profile lies in the scratch folder, so runs share no browser state and nothing stays
    // behind. The file URL needs html_file to be absolute.
    std::vector<std::string> argv = {exe.string(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-sandbox",
                                     "--no-first-run",
                                     "--disable-extensions",
                                     "--user-data-dir=" + profile.string(),
                                     "--no-pdf-header-footer",
                                     "--print-to-pdf=" + pdf.string(),
                                     "file://" + html_file.string()};
    auto outcome = util::run_child(argv, converter_run(options, std::nullopt));
    if (!outcome.started || outcome.timed_out) return false;
    return pdf_complete(pdf);
}

}  // namespace

ScratchDir::ScratchDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and that
    // buffer then holds the real name. On failure `path` is left empty, which callers must check
    // before building paths on it.
    std::string tmpl = (fs::temp_directory_path() / "kesta-pdf-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
}

ScratchDir::~ScratchDir() {
    // The error code keeps remove_all from throwing, which in a destructor would end the program.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
}

// Scans the lower-cased copy for tags but takes values from the original, since file names are
// case-sensitive. Text is copied to `out` only when an image is replaced; a skipped image needs no
// action because it goes along with the next piece copied.
std::string replace_images_with_base64(const std::string& html, const fs::path& base_path) {
    std::string lowered = lower(html);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t tag = lowered.find("<img"); tag != std::string::npos;
         tag = lowered.find("<img", tag + 1)) {
        std::size_t end = lowered.find('>', tag);
        if (end == std::string::npos) break;
        std::size_t attr = lowered.find("src", tag + 4);
        // A match counts only after white space, so the "src" inside "data-src" is passed over.
        while (attr != std::string::npos && attr < end &&
               !std::isspace(static_cast<unsigned char>(lowered[attr - 1])))
            attr = lowered.find("src", attr + 3);
        if (attr == std::string::npos || attr >= end) continue;
        std::size_t p = attr + 3;
        while (p < end && std::isspace(static_cast<unsigned char>(html[p])))
            ++p;
        if (p >= end || html[p] != '=') continue;
        ++p;
        while (p < end && std::isspace(static_cast<unsigned char>(html[p])))
            ++p;
        // Only quoted values are handled; an img with an unquoted src keeps its link.
        if (p >= end || (html[p] != '"' && html[p] != '\'')) continue;
        char quote = html[p];
        std::size_t value_start = p + 1;
        std::size_t value_end = html.find(quote, value_start);
        if (value_end == std::string::npos) break;
        end = std::max(end, lowered.find('>', value_end));
        std::string src = html.substr(value_start, value_end - value_start);
        // An image that is already inline has no file to look up.
        if (src.rfind("data:", 0) == 0) continue;
        fs::path file = resolve_src(src, base_path);
        std::error_code ec;
        auto subtype = media_subtype(file);
        if (!subtype || !fs::is_regular_file(file, ec)) continue;
        auto bytes = util::read_text_file(file);
        if (!bytes) continue;
        // `copied` marks how far the original has been written out. In <img src="a.png"> the value
        // runs from 10 to 15: bytes 0 to 9 are copied, the data URI follows, and `copied` becomes
        // 15, so the closing quote comes with the next piece.
        out.append(html, copied, value_start - copied);
        out += "data:image/" + *subtype + ";base64," + base64_encode(*bytes);
        copied = value_end;
        tag = value_end;
    }
    // Adds what follows the last replaced value, which is the whole input when nothing was
    // replaced.
    out.append(html, copied);
    return out;
}

// The pictures are embedded first because the converters read a copy in the scratch folder, where
// relative links would no longer lead to the files.
bool universal_html_to_pdf(const fs::path& html_path, const fs::path& pdf_path,
                           const ConverterOptions& options) {
    try {
        auto html = util::read_text_file(html_path);
        if (!html) return false;
        std::string text = replace_images_with_base64(*html, html_path.parent_path());
        // Forced breaks become automatic so the converter fills pages by itself. The match is
        // literal, hence one call for each spelling.
        text = replace_all(text, "page-break-before:always", "page-break-before:auto");
        text = replace_all(text, "page-break-before: always", "page-break-before: auto");
        // The browser takes its page margins from the document only.
        std::string page_style = "<style>@page { size: A4; margin: 0.3in; }</style>";
        std::string browser_text = text;
        auto head_end = browser_text.find("</head>");
        // Without a "</head>" the style goes to the very start of the text.
        browser_text.insert(head_end == std::string::npos ? 0 : head_end, page_style);

        ScratchDir scratch;
        if (scratch.path.empty()) return false;
        fs::path input = scratch.path / "report.html";
        util::write_text_file_atomic(input, text);
        fs::path target = fs::absolute(pdf_path);
        fs::create_directories(target.parent_path());
        // The converters write where they are told, bit by bit; the target is
        // replaced only by a finished document.
        const fs::path converted = scratch.path / "report.pdf";
        // Must run while `scratch` exists, as its destructor deletes the converted file. An
        // exception from here ends in the catch below, so the next converter is not tried.
        auto deliver = [&] {
            util::copy_file_atomic(converted, target);
            return true;
        };

        if (auto exe = util::find_on_path("wkhtmltopdf", options.search_path)) {
            if (run_wkhtmltopdf(*exe, input, converted, options)) return deliver();
            util::debug("[PDF] wkhtmltopdf 转换失败");
        }
        if (auto exe = util::find_on_path("chromium", options.search_path)) {
            fs::path browser_input = scratch.path / "browser.html";
            util::write_text_file_atomic(browser_input, browser_text);
            if (run_chromium(*exe, browser_input, converted, scratch.path / "profile", options))
                return deliver();
            util::debug("[PDF] chromium 转换失败");
        }
    } catch (const std::exception& e) {
        util::debug("[PDF] 转换异常:", e.what());
    }
    return false;
}

bool execute_save_report_command(const fs::path& html_path, const fs::path& target,
                                 const ConverterOptions& options) {
    try {
        std::error_code ec;
        if (!fs::exists(html_path, ec)) return false;
        // The ending of the target alone picks the branch, and an HTML copy keeps its image links
        // as they are.
        if (lower(target.extension().string()) == ".html") {
            auto text = util::read_text_file(html_path);
            if (!text) return false;
            util::write_text_file_atomic(target, *text);
            return true;
        }
        return universal_html_to_pdf(html_path, target, options);
    } catch (const std::exception& e) {
        util::debug("[PDF] 保存报告失败:", e.what());
        return false;
    }
}

}  // namespace kesta::reports
