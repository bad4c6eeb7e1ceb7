/*
 * Generates HTML reports from a fixture's test results and checks the file written, the JSON
 * answer and the list of anchors. Results are entries keyed by test id; collect_report_items turns
 * them into an item list, input_for joins that list with the fixture's settings, and
 * generate_html_report writes the page. Each report goes to the same relative path, so a test has
 * to read the file before it generates the next one. Most checks look for exact fragments, so a
 * change of markup or spacing in the generator shows up here. The last tests cover the choice of
 * items and the anchors, without writing a report.
 */
#include "reports/html_report.hpp"

#include <gtest/gtest.h>

#include "results/result_text.hpp"
#include "tests/unit/reports/report_fixture.hpp"

namespace kesta::reports {
namespace {

using testing::ReportFixture;
using util::Json;

// The search resumes one character after each match, so overlapping matches count separately.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The items are handed over and the rest is taken from the fixture's context. Tests change the
// settings, config or items of the result before generating.
HtmlReportInput input_for(const ReportFixture& fx, Json items) {
    HtmlReportInput in;
    in.items = std::move(items);
    in.config = fx.context.config;
    in.settings = fx.context.settings;
    in.devices = fx.context.devices;
    in.paths = fx.context.paths;
    in.text = fx.context.text;
    return in;
}

TEST(HtmlReport, FullReport) {
    ReportFixture fx;
    // Collecting marks the entries it is given, so the test works on a variable of its own.
    Json entries = fx.entries();
    Json items = collect_report_items(entries, ReportFixture::tree());
    auto result = generate_html_report(input_for(fx, items));
    ASSERT_EQ(result.answer["status"], "success") << result.answer.dump();
    EXPECT_EQ(result.answer["report_path"], "project/report/Report.html");
    EXPECT_EQ(result.answer["message"], "HTML报告已保存: project/report/Report.html");
    std::string html = util::read_text_file("project/report/Report.html").value();

    // The template's placeholders are HTML comments, so one that is still there was not filled in.
    EXPECT_EQ(html.find("<!--"), std::string::npos) << "a marker was left";
    EXPECT_NE(html.find("data:image/png;base64,"), std::string::npos);
    EXPECT_NE(html.find("color: red\">FAIL"), std::string::npos);
    EXPECT_NE(html.find("<td>Total</td><td>3</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Passed</td><td>1</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Failed</td><td>2</td>"),
              std::string::npos);  // UNKNOWN counts as failed
    // With an item of several trials in the report, the columns are headed as worst values; the
    // empty report below has the plain headings.
    EXPECT_NE(html.find("<th>Worst Actual</th><th>Worst Margin</th>"), std::string::npos);
    // Device fields that are not known read N/A and keep their place.
    EXPECT_NE(html.find("SCOPE-9 / N/A / N/A"), std::string::npos);
    // Text from the settings is escaped, so markup in it shows as text.
    EXPECT_NE(html.find("夜班 &lt;b&gt;"), std::string::npos);

    // dictionary order: 2, 1, 3
    auto p2 = html.find("Transmit Clock Frequency</a>"),
         p1 = html.find("Transmitter Timing Jitter</a>"), p3 = html.find("功率电平</a>");
    // The order comes from the report dictionary, not from the ids; the test with a foreign
    // dictionary below gets the opposite order.
    EXPECT_LT(p2, p1);
    EXPECT_LT(p1, p3);
    // The link in the summary and the id at the detail must be the same anchor, or the link leads
    // nowhere.
    std::string anchor = results::make_anchor("Transmit Clock Frequency");
    EXPECT_NE(html.find("href=\"#" + anchor + "\""), std::string::npos);
    EXPECT_NE(html.find("<b id=\"" + anchor + "\">Detail: Transmit Clock Frequency</b>"),
              std::string::npos);
    EXPECT_NE(html.find("<td class=\"fail\">×</td><td>1</td><td>3</td>"), std::string::npos);
    // The summary row shows the worst trial: 60 ppm is 10 past the limit of 50, which is 10% of
    // the 100 ppm between the limits, hence -10.00%.
    EXPECT_NE(html.find("<td>60.000 ppm</td><td>-10.00%</td><td>-50 &lt;= VALUE &lt;= 50 ppm</td>"),
              std::string::npos);

    // single trial: pair, mode, value, image; multiple: statistics and trials
    EXPECT_NE(html.find("Pair: A<br>\nTest Mode: TM2"), std::string::npos);
    EXPECT_NE(html.find("Measurement: Jitter<br>\nActual Value: 2.500 ps"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"data/jitter_1.png\""), std::string::npos);
    // Only the item with several trials gets the statistics table.
    EXPECT_EQ(count(html, "Overall Summary</th>"), 1u);
    EXPECT_NE(html.find("Details of 3 Worst Trials"), std::string::npos);
    // "-" reads as 0.00% here, so trial 2 (-10%) stays the worst
    EXPECT_NE(html.find("Trial 2 (worst)"), std::string::npos);
    EXPECT_EQ(count(html, "(worst)"), 1u);
    EXPECT_NE(html.find("30.000 ppm"), std::string::npos);   // mean of 10, 60, 20
    EXPECT_NE(html.find("10.00%</td>"), std::string::npos);  // mean margin of 40, -10, 0
    // A missing image leaves a message in its place, and the report still succeeds.
    EXPECT_NE(html.find("图片文件不存在: data/missing.png"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"#SummaryOfResults\" style=\"color: black;\">Summary</a>"),
              std::string::npos);

    // Anchors come in report order, each as the entry's key and its anchor, the form
    // apply_report_anchors takes.
    ASSERT_EQ(result.anchors.size(), 3u);
    EXPECT_EQ(result.anchors[0].first, "2");
    EXPECT_EQ(result.anchors[0].second, anchor);
}

TEST(HtmlReport, DeviceUnderTestAndCaptureFilesTraceTheResults) {
    ReportFixture fx;
    // The items stay empty until the entries below have their source files.
    HtmlReportInput in = input_for(fx, Json::array());
    // Covers three ways of having no value: only blanks, an empty text and a key that is absent.
    // Each must leave out its row, label included.
    in.settings = {{"comment", "c"},       {"dut_name", "NIC <A>"}, {"dut_serial", "  "},
                   {"dut_revision", "B2"}, {"operator", "Lee"},     {"lab", ""}};
    Json entries = fx.entries();
    entries["1"]["test_results"][0]["source_files"] = {
        {{"path", "/caps/PAIR_A_TM_2_MASTER_diff.bin"}, {"modified", "2025-03-14 09:05:27"}}};
    // An empty time leaves out the parentheses, and the backslashes must count as separators for
    // the bare file name to appear.
    for (std::size_t k = 1; k < 3; ++k)
        entries["2"]["test_results"][k]["source_files"] = {
            {{"path", "C:\\caps\\clock_" + std::to_string(k) + ".bin"}, {"modified", ""}}};
    // A trial's own capture folder names it: each trial of a pattern has the same file names.
    entries["2"]["test_results"][0]["source_files"] = {
        {{"path", "/p/project/waveform/PAIR_A_TM_2_MASTER_20250314_090527/clock_0.bin"},
         {"modified", ""}}};
    in.items = collect_report_items(entries, ReportFixture::tree());
    ASSERT_EQ(generate_html_report(in).answer["status"], "success");
    std::string html = util::read_text_file("project/report/Report.html").value();

    EXPECT_NE(html.find("<tr><td>Device Under Test</td><td><pre>NIC &lt;A&gt;</pre></td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<td>Board / Firmware Revision</td><td><pre>B2</pre>"), std::string::npos);
    EXPECT_NE(html.find("<td>Operator</td><td><pre>Lee</pre>"), std::string::npos);
    for (const char* left_out : {"Serial Number", "Lab / Fixture", "Notes", "S/N"})
        EXPECT_EQ(html.find(left_out), std::string::npos) << left_out;
    // The device line joins only the fields that are set, so the blank serial number leaves no S/N
    // and no extra dot.
    EXPECT_NE(html.find("NIC &lt;A&gt; &middot; Rev. B2</div>"), std::string::npos);

    EXPECT_NE(html.find("Capture File: PAIR_A_TM_2_MASTER_diff.bin (2025-03-14 09:05:27)<br>"),
              std::string::npos);
    // The folder is kept here because it carries the capture's own name and time; a file straight
    // under caps shows its name alone.
    EXPECT_NE(html.find("Trial 1: PAIR_A_TM_2_MASTER_20250314_090527/clock_0.bin</div>"),
              std::string::npos);
    // Trials are stored from 0 and shown from 1, so clock_1.bin belongs to Trial 2.
    for (int k = 1; k < 3; ++k)
        EXPECT_NE(html.find("Trial " + std::to_string(k + 1) + ": clock_" + std::to_string(k) +
                            ".bin</div>"),
                  std::string::npos);
    EXPECT_EQ(count(html, "Capture File"), 2u);  // the single trial and the list of three

    // Without any device field the report has neither the rows nor the line.
    in.settings = {{"comment", "c"}};
    ASSERT_EQ(generate_html_report(in).answer["status"], "success");
    html = util::read_text_file("project/report/Report.html").value();
    EXPECT_EQ(html.find("Device Under Test"), std::string::npos);
    EXPECT_EQ(html.find("subtitle device"), std::string::npos);
}

// The report names the standard and rate it was run for and the station's
// one version; an item without percentage margins has no margin statistics.
TEST(HtmlReport, StandardRateVersionAndMarginlessItems) {
    ReportFixture fx;
    Json entries = fx.entries();
    // With every margin missing there is no mean to show, unlike the full report, where a single
    // "-" among numbers counts as 0.
    for (auto& t : entries["2"]["test_results"])
        t["margin"] = "-";
    Json items = collect_report_items(entries, ReportFixture::tree());
    struct Case {
        Json config;
        const char* title;
    };
    // Each protocol and rate gives the title used in the heading and the application name; an
    // empty config falls back to 10GBase-T.
    for (const Case& c :
         {Case{{{"protocol", "IEEE"}, {"data_rate", "10Gbps"}}, "10GBase-T"},
          Case{{{"protocol", "MGBase-T"}, {"data_rate", "2.5Gbps"}}, "MGBASE-T 2.5G"},
          Case{{{"protocol", "NBase-T"}, {"data_rate", "5Gbps"}}, "NBASE-T 5G"},
          Case{Json::object(), "10GBase-T"}}) {
        HtmlReportInput in = input_for(fx, items);
        in.config = c.config;
        ASSERT_EQ(generate_html_report(in).answer["status"], "success");
        const std::string html = util::read_text_file("project/report/Report.html").value();
        const std::string title = std::string(c.title) + " Compliance Test";
        EXPECT_NE(html.find("<h1>" + title + " Report</h1>"), std::string::npos) << title;
        EXPECT_NE(html.find(title + " Application"), std::string::npos) << title;
        // The default name must be gone from the whole page, so a title left fixed in the template
        // would fail here.
        if (std::string(c.title) != "10GBase-T") {
            EXPECT_EQ(html.find("10GBase-T"), std::string::npos) << title;
        }
        EXPECT_NE(html.find("<pre>" + std::string(config::VERSION) + "</pre>"), std::string::npos);
        EXPECT_EQ(html.find("、"), std::string::npos);
        // 10.00% is the mean margin these trials have in the full report.
        EXPECT_EQ(html.find(">10.00%</td>"), std::string::npos) << "no mean of missing margins";
    }
}

// No items means no failures, so the overall result is PASS with a total of 0.
TEST(HtmlReport, EmptyReportPasses) {
    ReportFixture fx;
    auto result = generate_html_report(input_for(fx, Json::array()));
    ASSERT_EQ(result.answer["status"], "success");
    std::string html = util::read_text_file("project/report/Report.html").value();
    EXPECT_NE(html.find("color: green\">PASS"), std::string::npos);
    EXPECT_NE(html.find("<td>Total</td><td>0</td>"), std::string::npos);
    EXPECT_NE(html.find("<th>Actual Value</th><th>Margin</th>"), std::string::npos);
}

TEST(HtmlReport, ItemsOutsideTheDictionaryKeepTheirOrder) {
    ReportFixture fx;
    // The only id in this dictionary is 99, which no result has, so nothing can be sorted by it
    // and the items stay in the order collected: 1 before 2.
    util::write_json_file("reportDict.json", Json::array({{{"TestItemId", 99}, {"IsLeaf", true}}}));
    Json entries = fx.entries();
    auto result =
        generate_html_report(input_for(fx, collect_report_items(entries, ReportFixture::tree())));
    std::string html = util::read_text_file("project/report/Report.html").value();
    EXPECT_LT(html.find("Transmitter Timing Jitter</a>"),
              html.find("Transmit Clock Frequency</a>"));
}

TEST(HtmlReport, MissingTemplateAndMissingLogo) {
    ReportFixture fx;
    // Without the logo file the page refers to it by path instead of embedding it, and is still
    // written.
    std::filesystem::remove("Resources/HtmlTemplate/logo.png");
    auto ok = generate_html_report(input_for(fx, Json::array()));
    EXPECT_NE(util::read_text_file("project/report/Report.html")
                  ->find("src=\"Resources/HtmlTemplate/logo.png\""),
              std::string::npos);
    // The template cannot be done without: the answer turns to error and its message names the
    // file.
    std::filesystem::remove("Resources/HtmlTemplate/10GBaseTEthernetTemplate.html");
    auto failed = generate_html_report(input_for(fx, Json::array()));
    EXPECT_EQ(failed.answer["status"], "error");
    EXPECT_EQ(failed.answer["message"],
              "HTML模板文件不存在: Resources/HtmlTemplate/10GBaseTEthernetTemplate.html");
}

// Relative paths are joined to the report's directory, with backslashes read as separators.
// Absolute paths and those that begin with project/ are kept as they are, since joining them would
// repeat the directory.
TEST(HtmlReport, ImagePaths) {
    std::filesystem::path dir = "project/report";
    EXPECT_EQ(resolve_report_image("data/a.png", dir), dir / "data" / "a.png");
    EXPECT_EQ(resolve_report_image("data\\a.png", dir), dir / "data" / "a.png");
    EXPECT_EQ(resolve_report_image("project/x/a.png", dir),
              std::filesystem::path("project/x/a.png"));
    EXPECT_EQ(resolve_report_image("/abs/a.png", dir), std::filesystem::path("/abs/a.png"));
    EXPECT_EQ(resolve_report_image("a.png", dir), dir / "a.png");
}

TEST(ReportItems, SelectionNarrowsTrialsAndIgnoresBadIndices) {
    ReportFixture fx;
    Json entries = fx.entries();
    // Indices count from 0: 2 is the 20 ppm trial, 0 the 10 ppm one, and 7 is out of range and
    // dropped, which leaves two. An empty list keeps all trials of its entry.
    Json selection{{"2", {{"test_id", 2}, {"selected_trials", {2, 7, 0}}}},
                   {"1", {{"selected_trials", Json::array()}}}};
    Json items = collect_selection_items(entries, ReportFixture::tree(), selection);
    // Entry 3 is not in the selection, so it is left out.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["TestItemId"], 1);
    EXPECT_EQ(items[0]["test_count"], 1);
    EXPECT_EQ(items[1]["test_count"], 2);
    // The trials follow the order of the selection, so index 2 comes before index 0.
    EXPECT_EQ(items[1]["test_results"][0]["actual_value"], "20 ppm");
    // The count stays 1 although the failing 60 ppm trial was not chosen.
    EXPECT_EQ(items[1]["failure_count"], 1);            // the full entry's
    EXPECT_FALSE(entries["2"].contains("TestItemId"));  // copies only
}

TEST(ReportItems, AllResultsMarkTheLiveEntries) {
    ReportFixture fx;
    Json entries = fx.entries();
    entries["77"] = entries["1"];  // no longer in the tree
    Json items = collect_report_items(entries, ReportFixture::tree());
    // Four entries go in and three items come out, as key 77 has no place in the tree.
    EXPECT_EQ(items.size(), 3u);
    // Collecting writes the id into the caller's own entries, whereas a selection works on copies.
    EXPECT_EQ(entries["2"]["TestItemId"], 2);
    apply_report_anchors(entries, {{"2", "TestX"}});
    // The anchor is written to the trials of the entry, checked here at the last of the three.
    EXPECT_EQ(entries["2"]["test_results"][2]["anchor"], "TestX");
}

}  // namespace
}  // namespace kesta::reports
