/*
 * Drives both start routes of the offline analysis, its execute step and the two deletion
 * coroutines against a config store and result cache on disk. In the base fixture a fake runner
 * supplies fixed indicators, so those tests check routing, overlap handling, trial counts and
 * report writing. The derived fixture drops the fake and feeds a synthetic capture file through
 * the measurement, to check what a broken sample or an unwritable chart folder does to the
 * verdicts. Coroutines run to completion one at a time, and later steps in a test build on the
 * trials that earlier steps left in the cache.
 */
#include "sequencer/offline_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "formats/kesta_bin.hpp"
#include "results/overlap_choice.hpp"
#include "sequencer/result_deletion.hpp"
#include "tests/unit/analysis/synthetic_clock.hpp"
#include "tests/unit/reports/report_fixture.hpp"

namespace kesta::sequencer {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Runs one coroutine to its end on an event loop of its own, so T has to be default constructible.
// An exception rethrown in the completion handler leaves through loop.run() and reaches the
// calling test instead of being lost.
template <typename T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context loop;
    T out{};
    boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    loop.run();
    return out;
}

// Pattern and algorithm have to match the keys the fake runner fills in SetUp, since an answer is
// filed under that pair.
Json leaf(int id, const char* name, const char* pattern, const char* algorithm) {
    return {
        {"Id", id},       {"TestItem", name}, {"CodePattern", pattern}, {"Algorithms", algorithm},
        {"IsLeaf", true}, {"IsChecked", true}};
}

// Paths without a root, such as the dictionary and items.json, resolve against the working
// directory, while the store is built on fx.root(); the tests need both to mean the same folder.
class OfflineAnalysisTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The limits decide the verdicts of the fake values: a jitter of 2 ps is within 4 ps and a
        // deviation of 10 ppm lies between -50 and 50, so both pass. The droop entry has no limit.
        fs::create_directories("Resources/reportDictionary/IEEE/10Gbps");
        util::write_json_file("Resources/reportDictionary/IEEE/10Gbps/reportDict.json",
                              Json::array({{{"TestItemId", 1},
                                            {"IsLeaf", true},
                                            {"ReportItemName", "Jitter"},
                                            {"Indicator", {"Jitter"}},
                                            {"PassLimits", "VALUE <= 4 ps"}},
                                           {{"TestItemId", 2},
                                            {"IsLeaf", true},
                                            {"ReportItemName", "Clock"},
                                            {"Indicator", {"Deviation"}},
                                            {"PassLimits", "-50 <= VALUE <= 50 ppm"}},
                                           {{"TestItemId", 3},
                                            {"IsLeaf", true},
                                            {"ReportItemName", "Droop"},
                                            {"Indicator", {"Droop"}}}}));
        // The droop item is checked by default; tests that need the first route to succeed call
        // write_items(false) before they start.
        write_items(true);
        // The outer call notes the language a runner was asked for, the inner one counts the
        // analyses. Answers don't depend on the items passed in: jitter and clock get one
        // indicator apiece, and droop gets none.
        analysis.set_runner_factory([this](const std::string& language) {
            languages.push_back(language);
            return [this](const Json&, bool is_offline, const std::string&) {
                EXPECT_TRUE(is_offline);
                ++runs;
                results::AlgorithmResults r;
                r["PAIR_A_TM_2_MASTER"]["TX_TIMING_JITTER_MASTER"].indicators = {
                    {"Jitter", "2", "ps"}};
                r["PAIR_A_TM_2_MASTER"]["TX_CLOCK_FREQ"].indicators = {{"Deviation", "10", "ppm"}};
                return r;
            };
        });
        // A search folder that nothing creates keeps converters installed on the build machine out
        // of the result, so the PDF comes from the simplified path.
        reports::ConverterOptions none;
        none.search_path = (fx.root() / "no-bin").string();
        analysis.set_converters(none);
    }
    // Puts the leaves under one non-leaf node and replaces items.json as a whole, so a second call
    // changes the selection and does not add to it.
    void write_items(bool with_droop) {
        Json children = Json::array(
            {leaf(1, "Transmitter Timing Jitter", "PAIR_A_TM_2_MASTER", "TX_TIMING_JITTER_MASTER"),
             leaf(2, "Transmit Clock Frequency", "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ")});
        if (with_droop)
            children.push_back(leaf(3, "Maximum Output Droop Test", "PAIR_A_TM_6_POSITIVE",
                                    "MAXIMUM_OUTPUT_DROOP"));
        util::write_json_file(
            "project/config/items.json",
            Json::array({{{"Name", "all"}, {"IsLeaf", false}, {"children", children}}}));
        // The store may still hold the tree it read earlier; without this the new file would not
        // be seen.
        store.clear_items_cache();
    }

    // An item with no cache entry counts as 0, so the same check serves for items that were not
    // stored and for items deleted later.
    int count_of(int id) {
        const Json* e = cache.get_test_result(id);
        return e ? (*e)["test_count"].get<int>() : 0;
    }

    // Declaration order is construction order: the store needs the root of fx, the processor needs
    // the store, and analysis refers to the five members above it. Moving analysis up would hand
    // it objects that do not exist yet.
    reports::testing::ReportFixture fx;
    config::ConfigStore store{fx.root()};
    results::TestResultCache cache{results::CacheOptions{}};
    analysis::AlgorithmProcessor processor{store};
    RunState run_state;
    results::OverlapChoice choice;
    OfflineAnalysis analysis{store, cache, processor, run_state, choice};
    std::vector<std::string> languages;
    int runs = 0;
};

// With droop among the checked items the plain start refuses the whole request before a runner is
// called and goes back to idle. The start with a choice leaves droop out and analyses the other
// two.
TEST_F(OfflineAnalysisTest, DroopIsRefusedByTheFirstRouteAndDroppedByTheSecond) {
    Json first = run(analysis.start_offline_analysis());
    EXPECT_EQ(first["status"], "error");
    EXPECT_EQ(first["message"], "Maximum Output Droop Test不支持离线分析。");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(analysis.get_offline_analysis_status(), "idle");

    // No id list is given here, as nothing has been stored that could overlap.
    Json second = run(analysis.start_offline_analysis_with_choice("append", std::nullopt));
    ASSERT_EQ(second["status"], "success") << second.dump();
    EXPECT_EQ(second["report_path"], "project/report/Report.html");
    EXPECT_TRUE(second["result_images"].empty());
    EXPECT_EQ(second["results"]["PAIR_A_TM_2_MASTER"]["2"]["status"], "success");
    EXPECT_FALSE(second["results"].contains("PAIR_A_TM_6_POSITIVE"));
    // Item 1 gets its first trial from the second route alone; droop leaves no entry in the cache.
    EXPECT_EQ(count_of(1), 1);
    EXPECT_EQ(count_of(3), 0);
    // every converter missing: the simplified PDF still counts as success
    EXPECT_GT(fs::file_size("project/report/Report.pdf"), 1000u);
    // One entry for two starts: the refused one did not ask for a runner, and the two items of the
    // other shared a single request.
    EXPECT_EQ(languages, std::vector<std::string>{"zh"});
}

// Item 1 goes through the counts 1, 2 after append, 1 after override, and stays at 1 through skip
// and cancel. The runner is called for the first start, append and override, which makes 3;
// detecting an overlap, skipping and cancelling cost no analysis.
TEST_F(OfflineAnalysisTest, OverlapThenEachChoice) {
    write_items(false);
    ASSERT_EQ(run(analysis.start_offline_analysis())["status"], "success");
    Json overlap = run(analysis.start_offline_analysis());
    EXPECT_EQ(overlap["status"], "overlap_detected");
    ASSERT_EQ(overlap["overlapping_items"].size(), 2u);
    // The whole object is compared, so an extra or renamed field fails as well. The status is PASS
    // because the cached 2 ps meets the 4 ps limit.
    EXPECT_EQ(overlap["overlapping_items"][0], (Json{{"id", 1},
                                                     {"name", "Transmitter Timing Jitter"},
                                                     {"cached_test_count", 1},
                                                     {"cached_failure_count", 0},
                                                     {"cached_status", "PASS"}}));
    // An overlap ends the request instead of holding it open, so the follow-up with a choice can
    // start.
    EXPECT_EQ(analysis.get_offline_analysis_status(), "idle");
    EXPECT_EQ(runs, 1);

    Json ids = Json::array({1, 2});
    EXPECT_EQ(run(analysis.start_offline_analysis_with_choice("append", ids))["status"], "success");
    EXPECT_EQ(count_of(1), 2);
    EXPECT_EQ(run(analysis.start_offline_analysis_with_choice("override", ids))["status"],
              "success");
    EXPECT_EQ(count_of(1), 1);
    // Both overlapping items are skipped, which leaves nothing to analyse; that is still a
    // success, told apart by its message.
    Json skipped = run(analysis.start_offline_analysis_with_choice("skip", ids));
    EXPECT_EQ(skipped["status"], "success");
    EXPECT_EQ(skipped["message"], "all_items_skipped");
    // Cancel comes after skip on purpose: the stored choice checked at the end must still be skip,
    // so cancelling does not replace it.
    Json cancelled = run(analysis.start_offline_analysis_with_choice("cancel", ids));
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(count_of(1), 1);
    EXPECT_EQ(runs, 3);
    // the choice stays for later pattern runs
    EXPECT_EQ(choice.user_choice_for_overlapping_items, "skip");
}

// run() returns after a coroutine has ended, so a running analysis is imitated by setting the
// status by hand. The refusal must leave that status alone, or it would mark the other analysis as
// finished.
TEST_F(OfflineAnalysisTest, SecondStartWhileAnalysingIsRefused) {
    analysis.set_offline_analysis_status("analyzing");
    Json out = run(analysis.start_offline_analysis());
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["message"], "analysis_in_progress");
    EXPECT_EQ(analysis.get_offline_analysis_status(), "analyzing");
}

// Covers the ways to end up with nothing to do. An empty selection is an error message on the
// first route but a success on the second.
TEST_F(OfflineAnalysisTest, NothingCheckedAndOnlyDroop) {
    util::write_json_file("project/config/items.json", Json::array());
    store.clear_items_cache();
    EXPECT_EQ(run(analysis.start_offline_analysis())["message"], "no_test_items_selected");
    EXPECT_EQ(run(analysis.start_offline_analysis_with_choice("append", std::nullopt))["status"],
              "success");
    // Calls the execute step directly, past the item tree. Droop is dropped there too, and the
    // empty remainder gives a success with its own message.
    Json droop_only = run(analysis.execute_analysis(Json::array(
        {leaf(3, "Maximum Output Droop Test", "PAIR_A_TM_6_POSITIVE", "MAXIMUM_OUTPUT_DROOP")})));
    EXPECT_EQ(droop_only["status"], "success");
    EXPECT_EQ(droop_only["message"], "no_analysis_items");
    // An item without CodePattern belongs to no pattern group, which is reported differently from
    // having no items.
    Json no_pattern = run(analysis.execute_analysis(Json::array({{{"Id", 9}, {"TestItem", "x"}}})));
    EXPECT_EQ(no_pattern["message"], "no_valid_pattern_groups");
}

// Taking the HTML template away makes the report step fail after the measurement. The trial must
// already be in the cache by then, as the count of item 2 shows.
TEST_F(OfflineAnalysisTest, ReportFailureFailsTheAnalysisButKeepsResults) {
    write_items(false);
    fs::remove("Resources/HtmlTemplate/10GBaseTEthernetTemplate.html");
    Json out = run(analysis.start_offline_analysis());
    EXPECT_EQ(out["status"], "error");
    // rfind with position 0 can match at the start only, so this checks the beginning of the
    // message and ignores the detail behind it.
    EXPECT_EQ(out["message"].get<std::string>().rfind("报告生成失败: HTML报告生成失败", 0), 0u);
    EXPECT_EQ(count_of(2), 1);
}

// Two analyses give item 1 two trials, at indices 0 and 1, so that deleting one of them leaves
// something to report on.
TEST_F(OfflineAnalysisTest, DeletingTrialsAndItemsRewritesTheReport) {
    write_items(false);
    ASSERT_EQ(run(analysis.start_offline_analysis())["status"], "success");
    ASSERT_EQ(
        run(analysis.start_offline_analysis_with_choice("append", Json::array({1, 2})))["status"],
        "success");
    reports::ConverterOptions none;
    none.search_path = (fx.root() / "no-bin").string();
    // With the old report gone, its presence after the deletion proves that a new one was written.
    fs::remove("project/report/Report.html");

    // Index 0 exists and index 5 does not: the count of trials falls from 2 to 1 while the answer
    // still says 2. A list in which no index exists is an error, as the call with 9 shows.
    Json trials = run(delete_test_trials(store, cache, 1, {0, 5}, none));
    EXPECT_EQ(trials["status"], "success") << trials.dump();
    EXPECT_EQ(trials["deleted_count"], 2);  // the indices asked for
    EXPECT_EQ(trials["report_result"]["status"], "success");
    EXPECT_TRUE(fs::exists("project/report/Report.html"));
    EXPECT_EQ(count_of(1), 1);
    EXPECT_EQ(run(delete_test_trials(store, cache, 1, {9}, none))["status"], "error");

    // Here the answer counts the items found, so the unknown id 77 is left out and 3 ids give 2.
    // Deleting item 1 again afterwards is an error.
    Json items = run(delete_test_items(store, cache, Json::array({1, 2, 77}), none));
    EXPECT_EQ(items["status"], "success");
    EXPECT_EQ(items["deleted_count"], 2);
    EXPECT_EQ(count_of(2), 0);
    EXPECT_EQ(util::read_text_file("project/report/Report.html")->find("Clock</a>"),
              std::string::npos);
    EXPECT_EQ(run(delete_test_items(store, cache, Json::array({1}), none))["status"], "error");
}

// The station's own dispatch on a capture file, the clock item of pair A.
class MeasuredOffline : public OfflineAnalysisTest {
  protected:
    // The base SetUp comes first because it writes the dictionary and installs the fake runner,
    // which the empty factory then takes out again. Both checked items therefore get their verdict
    // from the capture.
    void SetUp() override {
        OfflineAnalysisTest::SetUp();
        analysis.set_runner_factory({});
        write_items(false);
        fs::copy_file(source_dir() / "Resources/ui_texts.json", "Resources/ui_texts.json",
                      fs::copy_options::overwrite_existing);
        SyntheticClock clock;
        // The last argument is the time between samples, hence the reciprocal of the sampling
        // rate.
        ASSERT_TRUE(
            formats::save_voltage_data_to_bin(clock.samples(200'000), capture, 1 / clock.fs));
        // The offline record leads from the pair to the capture file, under one key that serves
        // jitter and clock together.
        store.save_offline_data(Json{
            {"A", {{"transmitter_timing_jitter_transmit_clock_frequency", capture.string()}}}});
    }

    // Base members are built before this one, so fx.root() can be used here.
    fs::path capture = fx.root() / "project/waveform/PAIR_A_TM_2_MASTER_diff.bin";
};

TEST_F(MeasuredOffline, ASampleThatIsNotANumberIsNeverStoredOrReportedAsAPass) {
    // Opening for reading and writing keeps the existing content; output mode alone would empty
    // the file.
    std::fstream f(capture, std::ios::in | std::ios::out | std::ios::binary);
    const float nan = NAN;
    // A sample takes 4 bytes, so 4 * 100,000 moves on to index 100000, midway through the 200,000
    // samples. The reason checked below has to name that same index.
    f.seekp(172 + 4 * 100'000);
    f.write(reinterpret_cast<const char*>(&nan), 4);
    // Closing flushes the four bytes before the analysis reads the file.
    f.close();

    const Json out = run(analysis.start_offline_analysis());
    ASSERT_EQ(out["status"], "success") << out.dump();
    // Both items use the one capture, so a single bad sample has to make both UNKNOWN, in the
    // answer and in the cache alike.
    for (const char* id : {"1", "2"}) {
        const Json& r = out["results"]["PAIR_A_TM_2_MASTER"][id]["result"];
        EXPECT_EQ(r["status"], "UNKNOWN") << id;
        EXPECT_NE(r["reason"].get<std::string>().find("sample 100000"), std::string::npos)
            << r["reason"];
        EXPECT_EQ((*cache.get_test_result(std::stoi(id)))["status"], "UNKNOWN") << id;
    }
    const std::string html = util::read_text_file("project/report/Report.html").value();
    // The unit is part of the search text, so other words in the page that contain these letters
    // do not match.
    for (const char* never : {"nan ps", "inf ps", "nan ppm", "inf ppm"})
        EXPECT_EQ(html.find(never), std::string::npos) << never;
    EXPECT_NE(html.find("N/A"), std::string::npos);
}

TEST_F(MeasuredOffline, ChartsThatCannotBeWrittenKeepTheVerdictsAndAreNamed) {
    // A folder left at this path would keep the file from being written there. The file in turn
    // blocks creating the folder, which works whatever rights the test runs with.
    fs::remove_all("project/report/data");
    util::write_text_file_atomic("project/report/data", "a file where the folder should be");
    const Json out = run(analysis.start_offline_analysis());
    EXPECT_EQ(out["status"], "error") << out.dump();
    const std::string folder = store.path_of("project/report/data").string();
    EXPECT_NE(out["message"].get<std::string>().find(folder), std::string::npos) << out.dump();
    // The request as a whole fails, yet the measurement was good: the verdict stays PASS, with the
    // image error beside it and an empty image list.
    const Json& jitter = out["results"]["PAIR_A_TM_2_MASTER"]["1"]["result"];
    EXPECT_EQ(jitter["status"], "PASS");
    EXPECT_NE(jitter["image_error"].get<std::string>().find(folder), std::string::npos);
    EXPECT_TRUE(jitter["result_images"].empty());
    EXPECT_EQ((*cache.get_test_result(1))["status"], "PASS");
}

}  // namespace
}  // namespace kesta::sequencer
