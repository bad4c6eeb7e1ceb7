#include <gtest/gtest.h>

#include <cstdlib>

#include "reports/child_process.hpp"
#include "reports/pdf_conversion.hpp"
#include "reports/report_manager.hpp"
#include "reports/simplified_pdf.hpp"
#include "tests/unit/reports/report_fixture.hpp"

namespace kesta::reports {
namespace {

namespace fs = std::filesystem;
using testing::ReportFixture;
using util::Json;

std::string tool(const char* name) {
    const char* path = std::getenv("PATH");
    auto exe = find_executable(name, path ? path : "/usr/bin");
    return exe ? exe->string() : "";
}

// First page of the PDF as a PNG; its size in bytes (0 when nothing was drawn).
std::uintmax_t render_first_page(const fs::path& pdf, const fs::path& prefix) {
    auto outcome = run_child({tool("pdftoppm"), "-png", "-r", "60", "-f", "1", "-l", "1",
                              "-singlefile", pdf.string(), prefix.string()},
                             std::chrono::seconds(60));
    fs::path png = prefix;
    png += ".png";
    std::error_code ec;
    if (!outcome.started || outcome.exit_code != 0 || !fs::exists(png, ec)) return 0;
    return fs::file_size(png);
}

std::string pdf_text(const fs::path& pdf) {
    fs::path out = pdf;
    out += ".txt";
    run_child({tool("pdftotext"), "-layout", pdf.string(), out.string()}, std::chrono::seconds(60));
    return util::read_text_file(out).value_or("");
}

ConverterOptions no_converters(const fs::path& empty_dir) {
    fs::create_directories(empty_dir);
    ConverterOptions o;
    o.search_path = empty_dir.string();
    return o;
}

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
    ReportFixture fx;
    testing::write_png("project/report/data/b.PNG");
    util::write_text_file_atomic("project/report/data/c.webp", "webp");
    std::string html =
        "<img src=\"data/jitter_1.png\"><IMG alt='x' SRC = 'data/b.PNG'>"
        "<img src=\"data/missing.png\"><img src=\"data/c.webp\"><img "
        "src=\"data:image/png;base64,AA\">";
    std::string out = replace_images_with_base64(html, "project/report");
    EXPECT_EQ(out.find("data/jitter_1.png"), std::string::npos);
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
    EXPECT_EQ(report.answer["message"].get<std::string>().rfind(
                  "HTML报告生成失败: HTML模板文件不存在", 0),
              0u);
}

struct ExportCase {
    const char* format;
    const char* path;
    const char* written;  // relative to the fixture root
};

class Export : public ::testing::TestWithParam<ExportCase> {};

TEST_P(Export, WritesTheTargetWithItsExtension) {
    ReportFixture fx;
    fx.context.converters = no_converters(fx.root() / "empty-bin");
    Json entries = fx.entries();
    Json items = collect_selection_items(entries, ReportFixture::tree(),
                                         Json{{"2", {{"selected_trials", {0}}}}});
    std::string path = (fx.root() / GetParam().path).string();
    auto out = save_report_logic(GetParam().format, path, items, false, fx.context);
    EXPECT_EQ(out.answer["status"], "success") << out.answer.dump();
    EXPECT_TRUE(fs::exists(fx.root() / GetParam().written));
    if (std::string(GetParam().format) != "pdf") {
        EXPECT_TRUE(fs::exists(fx.root() / "out" / "data" / "jitter_1.png"));
        EXPECT_EQ(out.answer["message"],
                  "HTML报告已保存: " + (fx.root() / GetParam().written).string());
    }
}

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
    util::write_text_file_atomic(REPORT_SETTINGS_FILE, "{oops");
    EXPECT_EQ(load_report_settings()["format"], "html");
    save_report_settings(Json{{"format", "pdf"}, {"path", "/x"}, {"comment", "备注"}});
    EXPECT_NE(util::read_text_file(REPORT_SETTINGS_FILE)->find("\\u5907\\u6ce8"),
              std::string::npos);
    EXPECT_EQ(load_report_settings()["comment"], "备注");
}

TEST(ChildProcess, TimeOutKillsAndMissingProgramIsNotStarted) {
    auto sleep = tool("sleep");
    ASSERT_FALSE(sleep.empty());
    auto slow = run_child({sleep, "30"}, std::chrono::milliseconds(200));
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_FALSE(run_child({"/nonexistent/program"}, std::chrono::seconds(1)).started);
    EXPECT_EQ(run_child({tool("false")}, std::chrono::seconds(5)).exit_code, 1);
}

}  // namespace
}  // namespace kesta::reports
