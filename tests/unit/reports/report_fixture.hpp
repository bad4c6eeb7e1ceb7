/*
 * Builds a throwaway installation folder for report tests and supplies the inputs a report is made
 * from. Constructing ReportFixture switches into a temporary directory, writes the template,
 * images and dictionary there, and fills context with matching relative paths and settings.
 * entries() then gives the cached results keyed by item id, and tree() the selection tree over the
 * same ids. The pieces agree by hand: ids, image paths and counts recur in several places and must
 * be changed together.
 */
#pragma once

#include <cairo.h>

#include <filesystem>
#include <string>

#include "reports/report_manager.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::reports::testing {

// A template with every marker the report fills, and the table classes the
// simplified PDF looks for.
inline const char* kTemplate = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>.pass{color:green}.fail{color:red} h2{page-break-before:always}</style></head><body>
<img src="<!--logoPath-->"><h1>10GBase-T Compliance Test Report</h1><!--DeviceSummary-->
<div style="color: <!--PassOrFailColor-->"><!--PassOrFail--></div>
<table class="TestConfigDetailsTable">
<tr><th>Test Application</th><th><pre>10GBase-T Compliance Test Application</pre></th></tr>
<tr><td>Application Version</td><td><pre><!--Version--></pre></td></tr>
<tr><td>Test Time</td><td><pre><!--TestTime--></pre></td></tr>
<!--DeviceUnderTest-->
<tr><td>Technology</td><td><pre><!--Technology Spec--></pre></td></tr>
<tr><td>Data Rate</td><td><pre><!--Data Rate--></pre></td></tr>
<tr><td>Oscilloscope</td><td><!--DeviceModel--> / <!--DeviceSN--> / <!--DeviceVersion--></td></tr>
<tr><td>VNA</td><td><!--VNAModel--> / <!--VNASerial--> / <!--VNAVersion--></td></tr>
<tr><td>RSA</td><td><!--RSAModel--> / <!--RSASerial--> / <!--RSAVersion--></td></tr>
<tr><td>AWG</td><td><!--AWGModel--> / <!--AWGSerial--> / <!--AWGVersion--></td></tr>
<tr><td>Comment</td><td><pre><!--Comment--></pre></td></tr>
</table>
<a name="SummaryOfResults"></a>
<table class="TestStatisticsTable"><tr><th>Test Statistics</th><th>Count</th></tr>
<tr><td>Overall</td><td><!--PassOrFail--></td></tr>
<tr><td>Failed</td><td><!--TestFailedNumber--></td></tr>
<tr><td>Passed</td><td><!--TestPassedNumber--></td></tr>
<tr><td>Total</td><td><!--TestTotalNumber--></td></tr></table>
<table class="OverallSummaryTable"><tr><th>Pass</th><th>#Failed</th><th>#Trials</th><th>Test Name</th>
<th><!--ActualValueHeader--></th><th><!--MarginHeader--></th><th>Pass Limits</th></tr>
<!-- TestResult -->
</table>
<h2>Report Detail</h2>
<!-- Report Detail -->
</body></html>
)";

inline void write_png(const std::filesystem::path& file, int w = 64, int h = 32) {
    // cairo does not create folders, so the parent has to exist before the PNG is written.
    std::filesystem::create_directories(file.parent_path());
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.1, 0.4, 0.8);
    cairo_paint(cr);
    // The context holds its own reference to the surface, so releasing it here leaves s alive for
    // the write below.
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, file.c_str());
    cairo_surface_destroy(s);
}

// Nothing is computed or checked: status, value and margin are finished texts, so a caller can
// pair a passing status with margin "-". The same text goes into actual_value and
// actual_value_formatted.
inline util::Json trial(const std::string& status, const std::string& actual,
                        const std::string& margin, const std::string& image = "") {
    util::Json t{{"name", "Transmitter Timing Jitter"},
                 {"status", status},
                 {"actual_value", actual},
                 {"margin", margin},
                 {"actual_value_formatted", actual},
                 {"code_pattern", "PAIR_A_TM_2_MASTER"},
                 {"result_images", util::Json::object()}};
    // Without an image, result_images stays an empty object instead of holding a key with an empty
    // path.
    if (!image.empty()) t["result_images"]["jitter_image"] = image;
    return t;
}

// An installation folder with the template, a logo, a dictionary of three
// leaves (ids 1, 2, 3 in the order 2, 1, 3) and a chart image.
class ReportFixture {
  public:
    // The body uses relative paths, so it depends on cwd_ being initialised before it runs.
    ReportFixture() : cwd_(dir_.path()) {
        util::write_text_file_atomic("Resources/HtmlTemplate/10GBaseTEthernetTemplate.html",
                                     kTemplate);
        write_png("Resources/HtmlTemplate/logo.png", 200, 50);
        // This is the chart that item 1 names as data/jitter_1.png, relative to project/report.
        // Item 2 names data/missing.png, which is not written here.
        write_png("project/report/data/jitter_1.png", 400, 200);
        // The leaf order differs from the key order of entries(), so a test can tell which of the
        // two the report rows follow. The first node is a group and has no result.
        util::write_json_file("reportDict.json", util::Json::array({
                                                     {{"TestItemId", 0}, {"IsLeaf", false}},
                                                     {{"TestItemId", 2}, {"IsLeaf", true}},
                                                     {{"TestItemId", 1}, {"IsLeaf", true}},
                                                     {{"TestItemId", 3}, {"IsLeaf", true}},
                                                 }));
        context.paths.report_dict = "reportDict.json";
        context.config = {{"protocol", "IEEE802.3"}, {"data_rate", "10Gbps"}};
        // Non-ASCII text together with markup shows whether the comment is both kept as UTF-8 and
        // escaped.
        context.settings = {{"comment", "夜班 <b>"}};
        // One serial is present but empty, while the VNA, RSA and AWG keys are absent, so both
        // kinds of missing device data occur.
        context.devices = {{"scope_model", "SCOPE-9"}, {"scope_serial", ""}};
        // An unlisted key comes back in angle brackets, "title" as "<title>", which makes it easy
        // to spot in the output. The literals are wrapped in std::string because the deduced
        // return type must be the same on each path.
        context.text = [](const std::string& key) {
            if (key == "html_save_success") return std::string("HTML报告已保存: {target_path}");
            if (key == "pdf_save_success") return std::string("PDF报告已保存: {target_path}");
            return "<" + key + ">";
        };
    }

    // Item 1: one passing trial with a chart; item 2: three trials, one with
    // margin "-"; item 3: not judged.
    util::Json entries() const {
        // The summary fields are written out rather than derived from the trials, so a changed
        // trial needs its test_count, failure_count and worst_ fields changed too.
        util::Json e = util::Json::object();
        e["1"] = {{"test_results", {trial("PASS", "2.5 ps", "37.50%", "data/jitter_1.png")}},
                  {"test_count", 1},
                  {"failure_count", 0},
                  {"status", "PASS"},
                  {"worst_actual_value", "2.5 ps"},
                  {"worst_margin", "37.50%"},
                  {"worst_actual_values_formatted", "2.500 ps"},
                  {"name", "Transmitter Timing Jitter"},
                  {"pass_limits", "VALUE <= 4 ps"},
                  {"num_indicators", 1},
                  {"indicator_name", "Jitter"}};
        // Margins are the distance to the nearer limit over the width of the range, here 100 ppm:
        // 10 ppm is 40 below the upper limit, giving 40.00%, and 60 ppm is 10 beyond it, giving
        // -10.00%. The third margin is set to "-" on purpose of having a trial without one.
        util::Json t2 = util::Json::array({trial("PASS", "10 ppm", "40.00%"),
                                           trial("FAIL", "60 ppm", "-10.00%"),
                                           trial("PASS", "20 ppm", "-", "data/missing.png")});
        // trial() fills in the jitter name and a pair A pattern, so both are replaced. The comma
        // joins the two assignments into the single statement of the loop.
        for (auto& t : t2)
            t["name"] = "Transmit Clock Frequency", t["code_pattern"] = "PAIR_B_TM_2_MASTER";
        // The worst_ fields repeat the second trial, the only one that fails.
        e["2"] = {{"test_results", t2},
                  {"test_count", 3},
                  {"failure_count", 1},
                  {"status", "FAIL"},
                  {"worst_actual_value", "60 ppm"},
                  {"worst_margin", "-10.00%"},
                  {"worst_actual_values_formatted", "60.000 ppm"},
                  {"name", "Transmit Clock Frequency"},
                  {"pass_limits", "-50 <= VALUE <= 50 ppm"},
                  {"num_indicators", 2},
                  {"indicator_name", "Frequency"}};
        // The formatted worst value is left out and pass_limits is null, so readers meet both an
        // absent key and a null one.
        e["3"] = {{"test_results", {trial("UNKNOWN", "1 dB", "0%")}},
                  {"test_count", 1},
                  {"failure_count", 0},
                  {"status", "UNKNOWN"},
                  {"worst_actual_value", "1 dB"},
                  {"worst_margin", "0%"},
                  {"name", "功率电平"},
                  {"pass_limits", nullptr},
                  {"num_indicators", 1},
                  {"indicator_name", "Level"}};
        return e;
    }

    // Leaf 4 is in neither the dictionary nor entries(), which covers a selected item without a
    // result. Ids are under "Id" here but under "TestItemId" in the dictionary.
    static util::Json tree() {
        return util::Json::array({{{"Name", "group"},
                                   {"IsLeaf", false},
                                   {"children",
                                    {{{"Id", 1}, {"IsLeaf", true}, {"TestItem", "a"}},
                                     {{"Id", 2}, {"IsLeaf", true}, {"TestItem", "b"}},
                                     {{"Id", 3}, {"IsLeaf", true}, {"TestItem", "c"}},
                                     {{"Id", 4}, {"IsLeaf", true}, {"TestItem", "d"}}}}}});
    }

    std::filesystem::path root() const { return dir_.path(); }

    // Its dictionary path is relative, so the context is usable only while the fixture lives.
    ReportContext context;

  private:
    // Must stay declared before cwd_: the folder has to exist before it becomes the current
    // directory, and destruction runs in reverse, so cwd_ goes first.
    TempDir dir_;
    ScopedCwd cwd_;
};

}  // namespace kesta::reports::testing
