/*
 * Runs the report chain on real files: HTML is generated in a ReportFixture, turned into PDF by an
 * installed converter, a fake one or the simplified writer, and read back as text, word positions
 * or a rendered image. Relative paths and paths under fx.root() name the same files, so the
 * fixture has to exist first. Order matters in the PDF tests: a helper writes Report.html, a
 * search path decides which converter is found, then the PDF is made and inspected. Later tests
 * cut output short or fill the disk and expect an error or a fallback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "reports/page_numbers.hpp"
#include "reports/pdf_check.hpp"
#include "reports/pdf_conversion.hpp"
#include "reports/report_manager.hpp"
#include "reports/simplified_pdf.hpp"
#include "tests/unit/reports/report_fixture.hpp"
#include "tests/unit/small_disk.hpp"
#include "util/child_process.hpp"

namespace kesta::reports {
namespace {

namespace fs = std::filesystem;
using testing::ReportFixture;
using util::Json;

std::string tool(const char* name) {
    auto exe = util::find_on_path(name);
    return exe ? exe->string() : "";
}

util::ChildOptions within(std::chrono::seconds timeout) {
    auto options = util::ChildOptions::within(timeout);
    options.capture_output = false;
    return options;
}

// First page of the PDF as a PNG; its size in bytes (0 when nothing was drawn).
std::uintmax_t render_first_page(const fs::path& pdf, const fs::path& prefix) {
    auto outcome = util::run_child({tool("pdftoppm"), "-png", "-r", "60", "-f", "1", "-l", "1",
                                    "-singlefile", pdf.string(), prefix.string()},
                                   within(std::chrono::seconds(60)));
    fs::path png = prefix;
    png += ".png";
    std::error_code ec;
    // A missing tool, a failed run and a missing picture all give 0, which the callers'
    // greater-than checks reject.
    if (!outcome.started || outcome.exit_status != 0 || !fs::exists(png, ec)) return 0;
    return fs::file_size(png);
}

// The text goes to a file beside the PDF, Report.pdf giving Report.pdf.txt. When that file cannot
// be read the result is empty, and a search for expected text then fails.
std::string pdf_text(const fs::path& pdf) {
    fs::path out = pdf;
    out += ".txt";
    util::run_child({tool("pdftotext"), "-layout", pdf.string(), out.string()},
                    within(std::chrono::seconds(60)));
    return util::read_text_file(out).value_or("");
}

// The search path names a folder that exists but holds nothing, so converters installed on the
// machine are not found.
ConverterOptions no_converters(const fs::path& empty_dir) {
    fs::create_directories(empty_dir);
    ConverterOptions o;
    o.search_path = empty_dir.string();
    return o;
}

// Builds the report from the fixture's entries and context. It leaves project/report/Report.html,
// which the conversion tests read, so they check the returned status first.
Json write_full_html(ReportFixture& fx) {
    Json entries = fx.entries();
    HtmlReportInput in;
    in.items = collect_report_items(entries, ReportFixture::tree());
    in.config = fx.context.config;
    in.settings = fx.context.settings;
    in.devices = fx.context.devices;
    in.paths = fx.context.paths;
    return generate_html_report(in).answer;
}

TEST(ImageInlining, ReplacesOnlyReadableKnownImages) {
    // The fixture already provides data/jitter_1.png. b.PNG is a real picture with an upper-case
    // extension, while c.webp exists but is not of a kind that gets inlined.
    ReportFixture fx;
    testing::write_png("project/report/data/b.PNG");
    util::write_text_file_atomic("project/report/data/c.webp", "webp");
    std::string html =
        "<img src=\"data/jitter_1.png\"><IMG alt='x' SRC = 'data/b.PNG'>"
        "<img src=\"data/missing.png\"><img src=\"data/c.webp\"><img "
        "src=\"data:image/png;base64,AA\">";
    std::string out = replace_images_with_base64(html, "project/report");
    EXPECT_EQ(out.find("data/jitter_1.png"), std::string::npos);
    // Base64 of the PNG signature begins with iVBOR, so this proves that the file's bytes were
    // inlined and not just the prefix.
    EXPECT_NE(out.find("<img src=\"data:image/png;base64,iVBOR"), std::string::npos);
    EXPECT_NE(out.find("SRC = 'data:image/png;base64,iVBOR"), std::string::npos);
    EXPECT_NE(out.find("<img src=\"data/missing.png\">"), std::string::npos);
    EXPECT_NE(out.find("<img src=\"data/c.webp\">"), std::string::npos);
    EXPECT_NE(out.find("<img src=\"data:image/png;base64,AA\">"), std::string::npos);
    // without a base path, data/ means the project's report folder
    EXPECT_NE(replace_images_with_base64("<img src='data/jitter_1.png'>", "").find("base64,iVBOR"),
              std::string::npos);
}

TEST(PdfConversion, WithoutConvertersNothingIsWritten) {
    ReportFixture fx;
    ASSERT_EQ(write_full_html(fx)["status"], "success");
    auto none = no_converters(fx.root() / "empty-bin");
    EXPECT_FALSE(
        universal_html_to_pdf("project/report/Report.html", "project/report/Report.pdf", none));
    EXPECT_FALSE(fs::exists("project/report/Report.pdf"));
    EXPECT_FALSE(
        universal_html_to_pdf("project/report/none.html", "project/report/Report.pdf", none));
    // an .HTML target gets a copy whatever the converters
    EXPECT_TRUE(execute_save_report_command("project/report/Report.html", "copy.HTML", none));
    EXPECT_EQ(util::read_text_file("copy.HTML"),
              util::read_text_file("project/report/Report.html"));
}

TEST(PdfConversion, SimplifiedPdfWhenEveryConverterFails) {
    ReportFixture fx;
    ASSERT_EQ(write_full_html(fx)["status"], "success");
    // save_to_pdf looks for converters through this context. Finding none, it writes the
    // simplified document and still answers success, where universal_html_to_pdf alone returns
    // false.
    fx.context.converters = no_converters(fx.root() / "empty-bin");
    Json answer =
        save_to_pdf("project/report/Report.html", "project/report/Report.pdf", fx.context);
    EXPECT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "PDF转换成功: project/report/Report.pdf");
    EXPECT_GT(render_first_page("project/report/Report.pdf", fx.root() / "page"), 1000u);
    std::string text = pdf_text("project/report/Report.pdf");
    for (const char* expected :
         {"10GBase-T Compliance Test Report", "FAIL", "Test Configuration Details", "SCOPE-9",
          "Transmit Clock Frequency", "功率电平", "夜班 <b>", "Details of 3 Worst Trials",
          "Trial 2 (worst)", "图片文件不存在", "Note: This is a simplified PDF version"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

// The lowest line of text of each page and how far it is from the page's
// bottom edge, in points.
struct PageEnd {
    std::string line;
    double room = 0;
};

std::vector<PageEnd> page_ends(const fs::path& pdf) {
    // Reads pdftotext's word boxes line by line: a page tag opens a page, words are gathered until
    // the next page tag, and close_page turns them into one PageEnd.
    fs::path out = pdf;
    out += ".bbox.html";
    util::run_child({tool("pdftotext"), "-bbox", pdf.string(), out.string()},
                    within(std::chrono::seconds(60)));
    std::string text = util::read_text_file(out).value_or("");
    // The patterns contain a parenthesis followed by a quote, which would end a plain raw string
    // early; the re delimiter prevents that.
    static const std::regex page_re(R"re(<page width="[0-9.]+" height="([0-9.]+)">)re");
    static const std::regex word_re(R"re(<word [^>]*yMax="([0-9.]+)">([^<]*)</word>)re");
    std::vector<PageEnd> ends;
    std::vector<std::pair<double, std::string>> words;
    double height = 0;
    auto close_page = [&] {
        // A height of 0 means that no page has been opened, so the call at the first page tag adds
        // nothing.
        if (height == 0) return;
        double lowest = 0;
        for (const auto& [y, w] : words)
            lowest = std::max(lowest, y);
        PageEnd end{"", height - lowest};
        // Words on one line can have slightly different bottoms, so those within 2 points of the
        // lowest belong to it: with 700 as lowest, 698.5 counts and 690 does not. The single space
        // after each word lets a heading such as Report Detail be found by a plain search.
        for (const auto& [y, w] : words)
            if (y > lowest - 2) end.line += w + " ";
        ends.push_back(end);
        words.clear();
    };
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, page_re)) {
            // The previous page has to be closed before height is overwritten, because its room is
            // computed from it.
            close_page();
            height = std::stod(m[1]);
        } else if (std::regex_search(line, m, word_re)) {
            words.emplace_back(std::stod(m[1]), m[2]);
        }
    }
    close_page();
    return ends;
}

// Nine items of one to three trials with tall charts, so that page ends fall
// at many different places; written as project/report/Report.html.
void write_long_report(ReportFixture& fx) {
    testing::write_png("project/report/data/tall.png", 600, 420);
    Json entries = Json::object();
    Json leaves = Json::array();
    for (int id = 1; id <= 9; ++id) {
        Json trials = Json::array();
        // The bound is inclusive, so an item has id % 3 + 1 trials: 2 for item 1, 3 for item 2, 1
        // for item 3, and 18 over the nine items.
        for (int k = 0; k <= id % 3; ++k)
            trials.push_back(
                testing::trial("PASS", std::to_string(id) + " ps", "10.00%", "data/tall.png"));
        entries[std::to_string(id)] = {{"test_results", trials},
                                       {"test_count", trials.size()},
                                       {"failure_count", 0},
                                       {"status", "PASS"},
                                       {"worst_margin", "10.00%"},
                                       {"name", "Item " + std::to_string(id)},
                                       {"pass_limits", "VALUE <= 40 ps"},
                                       {"num_indicators", 1},
                                       {"indicator_name", "Jitter"}};
        leaves.push_back({{"Id", id}, {"IsLeaf", true}, {"TestItem", "x"}});
    }
    HtmlReportInput in;
    in.items =
        collect_report_items(entries, Json::array({{{"IsLeaf", false}, {"children", leaves}}}));
    in.paths = fx.context.paths;
    in.paths.report_dict = "none.json";
    // A failed ASSERT returns from this helper alone, not from the calling test, and needs a void
    // return type to compile.
    ASSERT_EQ(generate_html_report(in).answer["status"], "success");
}

void expect_no_heading_ends_a_page(const fs::path& pdf) {
    auto ends = page_ends(pdf);
    // Demands several pages, so that an empty or unreadable PDF cannot pass by giving the loop
    // nothing to judge.
    ASSERT_GT(ends.size(), 4u);
    for (std::size_t page = 0; page + 1 < ends.size(); ++page) {
        const auto& [line, room] = ends[page];
        // Text follows these headings, so none may be a page's lowest line.
        for (const char* heading : {"Detail:", "Report Detail", "Details of"}) {
            EXPECT_EQ(line.find(heading), std::string::npos)
                << pdf << " page " << page + 1 << " ends with: " << line;
        }
        // A chart follows this one; below it there must be room for the chart.
        if (line.find("Images:") != std::string::npos) {
            // Charts have no word boxes, so this line can be the lowest text although its chart
            // stands below it; the room tells the two cases apart. On a page 842 points high, a
            // line ending at 500 leaves 342 and passes, one ending at 700 leaves 142 and fails.
            EXPECT_GT(room, 250) << pdf << " page " << page + 1 << " ends with: " << line;
        }
    }
}

TEST(PdfPages, SimplifiedPdfNeverEndsAPageWithAHeading) {
    ReportFixture fx;
    write_long_report(fx);
    ASSERT_EQ(write_simplified_pdf("project/report/Report.html", "out.pdf",
                                   "Resources/HtmlTemplate/logo.png")["status"],
              "success");
    expect_no_heading_ends_a_page("out.pdf");
}

// The delivered template: its styles decide the page breaks.
void use_delivered_template() {
    // Call this before the HTML is generated, as a later change of the template would not reach
    // Report.html. The file has to be there in the source tree, because the optional is
    // dereferenced.
    util::write_text_file_atomic(
        "Resources/HtmlTemplate/10GBaseTEthernetTemplate.html",
        *util::read_text_file(::source_dir() /
                              "Resources/HtmlTemplate/10GBaseTEthernetTemplate.html"));
}

// A search path with only `writer` on it (nothing for the simplified
// writer); none when that converter is not installed.
std::optional<std::string> only_on_path(const ReportFixture& fx, const std::string& writer) {
    // Each writer gets its own folder, so one converter is not found while another is tested. For
    // simplified the folder stays empty, which leaves save_to_pdf its fallback.
    const fs::path dir = fx.root() / ("only-" + writer);
    fs::create_directories(dir);
    if (writer != "simplified") {
        const std::string exe = tool(writer.c_str());
        if (exe.empty()) return std::nullopt;
        // create_symlink throws when the link already exists, so ask for a converter at most once
        // per fixture.
        fs::create_symlink(exe, dir / writer);
    }
    return dir.string();
}

TEST(PdfPages, ConvertedReportNeverEndsAPageWithAHeading) {
    ReportFixture fx;
    use_delivered_template();
    write_long_report(fx);
    for (const char* converter : {"wkhtmltopdf", "chromium"}) {
        const auto search_path = only_on_path(fx, converter);
        // A converter missing on this machine is passed over. universal_html_to_pdf has no
        // simplified fallback, so success below comes from the converter under test.
        if (!search_path) continue;
        ConverterOptions options;
        options.search_path = *search_path;
        std::string pdf = std::string(converter) + ".pdf";
        ASSERT_TRUE(universal_html_to_pdf("project/report/Report.html", pdf, options)) << converter;
        expect_no_heading_ends_a_page(pdf);
    }
}

// Pages as pdftotext separates them (form feeds).
std::vector<std::string> pdf_pages(const fs::path& pdf) {
    std::vector<std::string> pages;
    std::string text = pdf_text(pdf);
    for (std::size_t start = 0; start < text.size();) {
        // pdftotext ends pages with a form feed, the last one included. For the text a, feed, b,
        // feed the start moves from 0 to 2 to 4, which is the size, so no empty page is added at
        // the end.
        std::size_t end = text.find('\f', start);
        if (end == std::string::npos) end = text.size();
        pages.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pages;
}

TEST(PdfPages, EveryPageIsNumberedWhicheverWriterMadeIt) {
    ReportFixture fx;
    use_delivered_template();
    write_long_report(fx);
    for (const char* writer : {"wkhtmltopdf", "chromium", "simplified"}) {
        const auto search_path = only_on_path(fx, writer);
        if (!search_path) continue;
        ReportContext context = fx.context;
        context.converters.search_path = *search_path;
        const std::string pdf = std::string(writer) + ".pdf";
        ASSERT_EQ(save_to_pdf("project/report/Report.html", pdf, context)["status"], "success")
            << writer;
        const auto pages = pdf_pages(pdf);
        ASSERT_GT(pages.size(), 2u) << writer;
        // The total has to match the pages pdftotext finds: with 7 pages the first must say Page 1
        // of 7.
        for (std::size_t k = 0; k < pages.size(); ++k)
            EXPECT_NE(pages[k].find("Page " + std::to_string(k + 1) + " of " +
                                    std::to_string(pages.size())),
                      std::string::npos)
                << writer << " page " << k + 1;
    }
}

TEST(PdfPages, NumberingLeavesAFileItCannotReadAsItWas) {
    // A bare TempDir, because the last check counts the directory's entries: a leftover temporary
    // file or a newly made missing.pdf would raise the count above 1.
    TempDir dir;
    const fs::path bad = dir.path() / "not.pdf";
    util::write_text_file_atomic(bad, "%PDF-1.4 but nothing else");
    EXPECT_FALSE(stamp_page_numbers(bad));
    EXPECT_EQ(util::read_text_file(bad).value(), "%PDF-1.4 but nothing else");
    EXPECT_FALSE(stamp_page_numbers(dir.path() / "missing.pdf"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PdfConversion, SimplifiedPdfOfAMissingFileFails) {
    ReportFixture fx;
    Json answer =
        write_simplified_pdf("nothing.html", "out.pdf", "Resources/HtmlTemplate/logo.png");
    EXPECT_EQ(answer["status"], "error");
    EXPECT_FALSE(fs::exists("out.pdf"));
}

TEST(ReportGeneration, HtmlAndPdfWithTheInstalledConverters) {
    if (tool("wkhtmltopdf").empty() && tool("chromium").empty())
        GTEST_SKIP() << "no converter installed";
    ReportFixture fx;
    Json entries = fx.entries();
    auto report = generate_report(collect_report_items(entries, ReportFixture::tree()), fx.context);
    EXPECT_EQ(report.answer["status"], "success") << report.answer.dump();
    EXPECT_EQ(report.answer["pdf_path"], "project/report/Report.pdf");
    EXPECT_GT(render_first_page("project/report/Report.pdf", fx.root() / "page"), 1000u);
    EXPECT_NE(pdf_text("project/report/Report.pdf").find("Transmit Clock Frequency"),
              std::string::npos);
}

TEST(ReportGeneration, HtmlFailureIsAnError) {
    ReportFixture fx;
    fs::remove("Resources/HtmlTemplate/10GBaseTEthernetTemplate.html");
    auto report = generate_report(Json::array(), fx.context);
    EXPECT_EQ(report.answer["status"], "error");
    // rfind with position 0 can match at the start alone, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(report.answer["message"].get<std::string>().rfind(
                  "HTML报告生成失败: HTML模板文件不存在", 0),
              0u);
}

// One export request and the file it must produce. format and path are passed on as typed, so
// letter case and a missing extension are part of the case.
struct ExportCase {
    const char* format;
    const char* path;
    const char* written;  // relative to the fixture root
    friend void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.format << " " << c.path; }
};

class Export : public ::testing::TestWithParam<ExportCase> {};

TEST_P(Export, WritesTheTargetWithItsExtension) {
    ReportFixture fx;
    // With converters out of reach, the pdf cases take the simplified route whatever is installed.
    fx.context.converters = no_converters(fx.root() / "empty-bin");
    Json entries = fx.entries();
    Json items = collect_selection_items(entries, ReportFixture::tree(),
                                         Json{{"2", {{"selected_trials", {0}}}}});
    std::string path = (fx.root() / GetParam().path).string();
    auto out = save_report_logic(GetParam().format, path, items, false, fx.context);
    EXPECT_EQ(out.answer["status"], "success") << out.answer.dump();
    EXPECT_TRUE(fs::exists(fx.root() / GetParam().written));
    // An HTML export brings its pictures along in a data folder beside it, and its message names
    // the final path with the extension added.
    if (std::string(GetParam().format) != "pdf") {
        EXPECT_TRUE(fs::exists(fx.root() / "out" / "data" / "jitter_1.png"));
        EXPECT_EQ(out.answer["message"],
                  "HTML报告已保存: " + (fx.root() / GetParam().written).string());
    }
}

// The format is matched without regard to case but the extension is not: report.HTML does not
// count as ending in .html and becomes report.HTML.html, while an exact extension is not added
// twice.
INSTANTIATE_TEST_SUITE_P(Paths, Export,
                         ::testing::Values(ExportCase{"html", "out/report", "out/report.html"},
                                           ExportCase{"HTML", "out/report.html", "out/report.html"},
                                           ExportCase{"html", "out/report.HTML",
                                                      "out/report.HTML.html"},
                                           ExportCase{"pdf", "out/report", "out/report.pdf"},
                                           ExportCase{"pdf", "out/r.pdf", "out/r.pdf"}));

TEST(ExportRefusals, EmptyPathSelectionAndFormat) {
    ReportFixture fx;
    Json entries = fx.entries();
    Json items =
        collect_selection_items(entries, ReportFixture::tree(), Json{{"1", Json::object()}});
    EXPECT_EQ(save_report_logic("html", "", items, false, fx.context).answer["message"],
              "<report_path_empty>");
    // The fourth argument decides how an empty list is answered: true gives the
    // no_test_results_selected text, and the next check sees that no report was written; false
    // gives the error of the report generation.
    EXPECT_EQ(save_report_logic("html", "x", Json::array(), true, fx.context).answer["message"],
              "<no_test_results_selected>");
    EXPECT_FALSE(fs::exists("project/report/Report.html"));
    EXPECT_EQ(save_report_logic("html", "x", Json::array(), false, fx.context).answer["message"],
              "生成报告失败: 没有勾选的测试项");
    EXPECT_EQ(save_report_logic("docx", "x", items, false, fx.context).answer["message"],
              "<unsupported_report_format>");
}

TEST(ReportSettings, DefaultsAndEscapedSave) {
    ReportFixture fx;
    EXPECT_EQ(load_report_settings(), (Json{{"format", "html"}, {"path", ""}}));
    util::write_text_file_atomic(config::REPORT_SETTINGS_FILE, "{oops");
    EXPECT_EQ(load_report_settings()["format"], "html");
    save_report_settings(Json{{"format", "pdf"}, {"path", "/x"}, {"comment", "备注"}});
    EXPECT_NE(util::read_text_file(config::REPORT_SETTINGS_FILE)->find("\\u5907\\u6ce8"),
              std::string::npos);
    EXPECT_EQ(load_report_settings()["comment"], "备注");
}

}  // namespace
}  // namespace kesta::reports

namespace kesta::reports {
namespace {

// A converter that writes the first `bytes` of a whole PDF where it is told
// (its last argument) and says it succeeded: what a disk that fills up under
// it leaves.
fs::path cut_short_converter(const fs::path& dir, const fs::path& whole, std::size_t bytes) {
    fs::create_directories(dir);
    const fs::path exe = dir / "wkhtmltopdf";
    // The empty for loop leaves the last argument in the variable last, head copies the first
    // bytes there, and cat drains standard input so that a caller feeding a pipe is not cut off.
    // Mode 0755 lets the script be run. The path stands in single quotes, so it must not contain
    // one.
    util::write_text_file_atomic(exe,
                                 "#!/bin/sh\nfor last; do :; done\nhead -c " +
                                     std::to_string(bytes) + " '" + whole.string() +
                                     "' > \"$last\"\ncat > /dev/null\nexit 0\n",
                                 0755);
    return dir;
}

// The report as a simplified PDF at `pdf`, the writer that needs no converter.
void write_whole_pdf(ReportFixture& fx, const fs::path& pdf) {
    // Leaves two things that the callers use: Report.html as the source for further conversions,
    // and a context whose converters are out of reach.
    ASSERT_EQ(write_full_html(fx)["status"], "success");
    fx.context.converters = no_converters(fx.root() / "empty-bin");
    ASSERT_EQ(save_to_pdf("project/report/Report.html", pdf, fx.context)["status"], "success");
}

TEST(PdfCheck, OnlyAWholeDocumentIsComplete) {
    ReportFixture fx;
    write_whole_pdf(fx, "whole.pdf");
    EXPECT_TRUE(pdf_complete("whole.pdf"));
    const std::string whole = util::read_text_file("whole.pdf").value();
    // Cut to nothing, to the first four bytes of the header, to half, and short of the last six
    // bytes, as many as the %%EOF marker takes with a newline.
    for (std::size_t cut : {std::size_t(0), std::size_t(4), whole.size() / 2, whole.size() - 6}) {
        util::write_text_file_atomic("cut.pdf", whole.substr(0, cut));
        EXPECT_FALSE(pdf_complete("cut.pdf")) << cut << " of " << whole.size();
    }
    // Header, startxref and end marker are present, but offset 0 holds the header and no
    // cross-reference table, so finding the markers is not enough.
    util::write_text_file_atomic("fake.pdf", "%PDF-1.4\nstartxref\n0\n%%EOF\n");
    EXPECT_FALSE(pdf_complete("fake.pdf"));
    EXPECT_FALSE(pdf_complete("missing.pdf"));
}

TEST(PdfCheck, AConverterCutShortIsNotTakenForAReport) {
    ReportFixture fx;
    write_whole_pdf(fx, "whole.pdf");
    const auto size = fs::file_size("whole.pdf");
    // Replaces the empty search path set by write_whole_pdf, so the fake converter is found. It
    // exits with 0 after writing half the document, hence the exit status alone would accept it.
    fx.context.converters.search_path =
        cut_short_converter(fx.root() / "cut-bin", fx.root() / "whole.pdf", size / 2).string();
    EXPECT_FALSE(universal_html_to_pdf("project/report/Report.html", "converted.pdf",
                                       fx.context.converters));
    EXPECT_FALSE(fs::exists("converted.pdf"));
    // The report falls back to the simplified document, which is whole.
    const Json answer = save_to_pdf("project/report/Report.html", "report.pdf", fx.context);
    EXPECT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_TRUE(pdf_complete("report.pdf"));
    EXPECT_NE(pdf_text("report.pdf").find("simplified PDF version"), std::string::npos);
}

// The report folder on a disk that fills up after a first report.
class ReportOnFullDisk : public ::testing::Test {
  protected:
    // Where the small disk cannot be mounted, the skip here also keeps the test body from running.
    // The first report is written while there is still space.
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << SmallDisk::SKIPPED;
        write_whole_pdf(fx, kept);
        before = util::read_text_file(kept).value();
    }

    // Members are built in this order and destroyed in reverse: disk and kept need fx.root(), and
    // disk has to go before the fixture does.
    ReportFixture fx;
    SmallDisk disk{fx.root() / "exports", 8192};
    const fs::path kept = fx.root() / "exports" / "Report.pdf";
    std::string before;
};

TEST_F(ReportOnFullDisk, APdfThatCannotBeWrittenWholeFailsAndLeavesTheOldOne) {
    // Report.html lies outside the full exports folder, so the failure comes from writing the PDF
    // and not from reading its source.
    disk.fill();
    const Json answer = save_to_pdf("project/report/Report.html", kept, fx.context);
    EXPECT_EQ(answer["status"], "error") << answer.dump();
    // The target is the old report itself, so equal bytes show that the failed attempt left its
    // content alone.
    EXPECT_EQ(util::read_text_file(kept), before);
    EXPECT_TRUE(pdf_complete(kept));

    // an export is not announced either, as PDF or as HTML with its pictures
    for (const char* format : {"pdf", "html"}) {
        Json entries = fx.entries();
        const Json items = collect_report_items(entries, ReportFixture::tree());
        const auto exported = save_report_logic(format, (fx.root() / "exports" / "copy").string(),
                                                items, false, fx.context);
        EXPECT_EQ(exported.answer["status"], "error") << format << exported.answer.dump();
    }
    EXPECT_FALSE(fs::exists(fx.root() / "exports" / "copy.pdf"));
    EXPECT_FALSE(fs::exists(fx.root() / "exports" / "copy.html"));
}

}  // namespace
}  // namespace kesta::reports
