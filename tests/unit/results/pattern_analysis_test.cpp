/*
 * Follows analysis results from a test pattern to the result cache and the push message.
 * decide_overlap settles whether and how a result is stored, build_standardized_result joins an
 * algorithm's readings with the report dictionary, and analyze_single_pattern_blocking takes the
 * items of a pattern through the whole path. PipelineTest replaces the algorithms by a runner that
 * returns fixed readings; the closing test uses the station's dispatch on a synthetic waveform
 * file. Item ids are numbers in the items but text keys in the results and in the overlap choice.
 */
#include "results/pattern_analysis.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "results/report_dict.hpp"
#include "results/standardized_result.hpp"
#include "tests/unit/results/cache_fixture.hpp"
#include "tests/unit/small_disk.hpp"

namespace kesta::results {
namespace {

using testing::CacheFixture;
using testing::RecordingPush;
using util::Json;

struct OverlapCase {
    bool in_cache;
    bool repeat;
    const char* choice;  // nullptr: none
    bool listed;
    CacheAction action;
    const char* outcome;
    friend void PrintTo(const OverlapCase& c, std::ostream* os) {
        *os << (c.in_cache ? "cached" : "new") << (c.repeat ? " repeat " : " once ")
            << (c.choice ? c.choice : "no-choice") << (c.listed ? " listed" : "");
    }
};

class OverlapTable : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapTable, Decides) {
    const auto& c = GetParam();
    OverlapChoice choice;
    if (c.choice) choice.user_choice_for_overlapping_items = c.choice;
    // An item that is not listed still faces a list with another id in it, so the lookup has to
    // compare ids and not just see whether the list is filled.
    choice.global_overlapping_item_ids = {c.listed ? "7" : "8"};
    auto d = decide_overlap(c.in_cache, c.repeat, choice, "7");
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.outcome, c.outcome);
}

// A repeat run appends, cached or not, and ignores the choice. Otherwise an uncached item is
// simply stored, and a cached one follows override, append or skip, provided its id is listed. No
// choice, an unlisted id or a word such as cancel changes nothing and reports overlap_detected.
INSTANTIATE_TEST_SUITE_P(
    Rows, OverlapTable,
    ::testing::Values(
        OverlapCase{false, false, "skip", true, CacheAction::update, "success"},
        OverlapCase{false, true, nullptr, false, CacheAction::append, "success"},
        OverlapCase{true, true, "skip", true, CacheAction::append, "success"},
        OverlapCase{true, false, "override", true, CacheAction::override_result, "success"},
        OverlapCase{true, false, "append", true, CacheAction::append, "success"},
        OverlapCase{true, false, "skip", true, CacheAction::none, "skipped"},
        OverlapCase{true, false, "override", false, CacheAction::none, "overlap_detected"},
        OverlapCase{true, false, "cancel", true, CacheAction::none, "overlap_detected"},
        OverlapCase{true, false, nullptr, true, CacheAction::none, "overlap_detected"}));

Json item(int id, const char* name, const char* pattern, const char* algorithm) {
    return Json{{"Id", id},
                {"TestItem", name},
                {"CodePattern", pattern},
                {"Algorithms", algorithm},
                {"IsChecked", true}};
}

// Without a status the algorithm gives no verdict, and the dictionary's limit has to judge the
// value.
analysis::AlgorithmResult jitter(const char* value, std::optional<std::string> status = {}) {
    analysis::AlgorithmResult r;
    r.indicators = {{"Jitter", value, "ps"}};
    r.status = std::move(status);
    r.result_images = {{"jitter_image", "project/report/data/j.png"}};
    return r;
}

TEST(StandardizedResult, BuiltFromDictionaryEntry) {
    CacheFixture fx;
    auto index = index_report_dict(*load_report_dict(fx.dict_path()));
    auto r = build_standardized_result(item(1, "Jitter item", "PAIR_A_TM_2_MASTER", "JITTER"),
                                       jitter("2"), index, "PAIR_A_TM_2_MASTER");
    EXPECT_EQ(r.name, "Transmitter Timing Jitter");
    EXPECT_EQ(r.status, "PASS");
    // (4 - 2) / 4, from the entry's limit VALUE <= 4 ps.
    EXPECT_EQ(r.margin, "50.00%");
    EXPECT_EQ(r.actual_value, "2 ps");
    EXPECT_EQ(r.actual_values_formatted, "2.000 ps");
    EXPECT_EQ(r.indicator_name, "Jitter");
    EXPECT_EQ(r.num_indicators, 1);
    // Pair and mode are read out of the pattern name PAIR_A_TM_2_MASTER.
    EXPECT_EQ(r.data_pair, "Pair A");
    EXPECT_EQ(r.test_mode, "TM2");
    EXPECT_EQ(r.anchor.size(), 18u);
    EXPECT_EQ(r.indicators[0]["margin"], "50.00%");
    EXPECT_EQ(r.indicators[0]["pass_limits"], "VALUE <= 4 ps");
    EXPECT_EQ(r.result_images["jitter_image"], "project/report/data/j.png");
}

TEST(StandardizedResult, ReadingsThatCannotBeJudgedGetNoVerdictButAReason) {
    CacheFixture fx;
    auto index = index_report_dict(*load_report_dict(fx.dict_path()));
    const auto built = [&](const analysis::AlgorithmResult& r) {
        return build_standardized_result(item(1, "J", "PAIR_A_TM_2_MASTER", "JITTER"), r, index,
                                         "PAIR_A_TM_2_MASTER");
    };
    // what a NaN sample made of a capture, with the algorithm's own PASS
    auto inf = jitter("inf", "PASS");
    inf.indicators.push_back({"Jitter Test Result", "PASS", ""});
    auto r = built(inf);
    EXPECT_EQ(r.status, "UNKNOWN");
    EXPECT_EQ(r.margin, "-");
    EXPECT_EQ(r.indicators[0]["value"], "N/A");
    EXPECT_NE(r.reason.find("Jitter = inf"), std::string::npos) << r.reason;
    // a side value alone taints the result as well
    auto side = jitter("2", "PASS");
    // Jitter itself is usable here at 2 ps; the deviation beside it is enough to withdraw the
    // verdict.
    side.indicators.push_back({"Frequency Deviation", "9.9e+37", "ppm"});
    EXPECT_EQ(built(side).status, "UNKNOWN");

    // unmeasured withdraws the whole result: the FAIL is dropped, and the image set by jitter() is
    // gone as well.
    auto impossible = analysis::unmeasured(jitter("N/A", "FAIL"), {"droop_polarity", "", "x"});
    r = built(impossible);
    EXPECT_EQ(r.status, "UNKNOWN");
    EXPECT_EQ(r.margin, "-");
    EXPECT_FALSE(r.reason.empty());
    EXPECT_TRUE(r.result_images.empty());

    // a reading to check keeps the verdict the value earns
    auto stray = jitter("2");
    // Unlike the case above, the problem is a remark on a usable reading: 2 ps is judged as PASS,
    // and the reason carries the frequency to look at.
    stray.input_problem = analysis::InputProblem{"clock_far", "c.bin", "150.0 MHz", false};
    r = built(stray);
    EXPECT_EQ(r.status, "PASS");
    EXPECT_NE(r.reason.find("150.0 MHz"), std::string::npos) << r.reason;

    // a chart the station could not write costs the image, not the verdict
    auto no_chart = jitter("2");
    no_chart.result_images.clear();
    no_chart.image_problem = analysis::InputProblem{"image_not_written", "/p/report/data", "x"};
    r = built(no_chart);
    EXPECT_EQ(r.status, "PASS");
    EXPECT_EQ(r.margin, "50.00%");
    // Image trouble has its own field, so reason stays free for doubts about the reading.
    EXPECT_NE(r.image_error.find("/p/report/data"), std::string::npos) << r.image_error;
    EXPECT_TRUE(r.reason.empty());
}

TEST(StandardizedResult, WithoutMainIndicator) {
    CacheFixture fx;
    auto index = index_report_dict(*load_report_dict(fx.dict_path()));
    analysis::AlgorithmResult several;
    // Neither A nor B is the main indicator of entry 1. With two such readings the name becomes
    // Multiple; with one, after pop_back below, it becomes Unknown.
    several.indicators = {{"A", "1", "ps"}, {"B", "2", "ps"}};
    auto multiple =
        build_standardized_result(item(1, "X", "PAIR_B_TM_1", "J"), several, index, "PAIR_B_TM_1");
    EXPECT_EQ(multiple.indicator_name, "Multiple");
    EXPECT_EQ(multiple.margin, "-");
    EXPECT_EQ(multiple.actual_value, "");
    EXPECT_EQ(multiple.status, "UNKNOWN");
    several.indicators.pop_back();
    auto one =
        build_standardized_result(item(1, "X", "PAIR_B_TM_1", "J"), several, index, "PAIR_B_TM_1");
    EXPECT_EQ(one.indicator_name, "Unknown");
    // no dictionary entry: the item's own name, the algorithm's verdict
    auto unlisted = build_standardized_result(item(42, "Own name", "PAIR_B_TM_1", "J"),
                                              jitter("1", "FAIL"), index, "PAIR_B_TM_1");
    EXPECT_EQ(unlisted.name, "Own name");
    EXPECT_EQ(unlisted.status, "FAIL");
    EXPECT_EQ(unlisted.num_indicators, 0);
}

class PipelineTest : public ::testing::Test {
  protected:
    CacheFixture fx;
    RecordingPush push;
    // Built from fx.options(), so fx has to be declared before it.
    TestResultCache cache{fx.options()};
    PatternRunOptions options() const {
        PatternRunOptions o;
        o.report_dict_path = fx.dict_path();
        return o;
    }
    // Item 3 asks for an algorithm that runner does not answer, which gives a no_result outcome
    // next to a stored one.
    Json items = Json::array({item(1, "Jitter", "PAIR_A_TM_2_MASTER", "JITTER"),
                              item(3, "Free", "PAIR_A_TM_2_MASTER", "MISSING")});
    // Results are keyed by pattern, then by algorithm name, matching CodePattern and Algorithms of
    // item 1.
    AlgorithmRunner runner = [](const Json&, bool, const std::string&) {
        AlgorithmResults r;
        r["PAIR_A_TM_2_MASTER"]["JITTER"] = jitter("2");
        return r;
    };
};

TEST_F(PipelineTest, StoresResultsAndPushes) {
    auto out = analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", items, runner, cache,
                                               options(), &push);
    EXPECT_EQ(out["status"], "success");
    EXPECT_EQ(out["results"]["1"]["status"], "success");
    EXPECT_EQ(out["results"]["3"]["status"], "no_result");
    EXPECT_FALSE(out["results"]["3"].contains("result"));
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 1);
    EXPECT_EQ(cache.get_test_result(3), nullptr);
    // One message per pattern, not one per item.
    ASSERT_EQ(push.events.size(), 1u);
    EXPECT_EQ(push.events[0].data["message"], "码型 PAIR_A_TM_2_MASTER 分析完成，测试结果已更新");
    EXPECT_EQ(push.events[0].data["pattern_name"], "PAIR_A_TM_2_MASTER");
}

TEST_F(PipelineTest, SecondRunDetectsOverlapThenFollowsTheChoice) {
    analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", items, runner, cache, options(), nullptr);
    auto again = analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", items, runner, cache,
                                                 options(), nullptr);
    const auto& o = again["results"]["1"];
    // With no choice given, the second result is reported but not stored: the cached figures come
    // back with it and the count stays at 1.
    EXPECT_EQ(o["status"], "overlap_detected");
    EXPECT_EQ(o["overlapping_info"]["cached_test_count"], 1);
    EXPECT_EQ(o["overlapping_info"]["cached_failure_count"], 0);
    EXPECT_EQ(o["overlapping_info"]["cached_status"], "PASS");
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 1);

    auto append = options();
    // The choice takes effect because the item's id is listed too; the count goes from 1 to 2.
    append.overlap_choice.user_choice_for_overlapping_items = "append";
    append.overlap_choice.global_overlapping_item_ids = {"1"};
    analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", items, runner, cache, append, nullptr);
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 2);

    auto repeat = append;
    // The repeat flag goes ahead of skip, so a third result is added.
    repeat.is_repeat_test = true;
    repeat.overlap_choice.user_choice_for_overlapping_items = "skip";
    analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", items, runner, cache, repeat, nullptr);
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 3);
}

TEST_F(PipelineTest, AResultCacheThatCannotBeWrittenStoresNothingOfThePattern) {
    SmallDisk disk(fx.root() / "project" / "config");
    if (!disk.mounted()) GTEST_SKIP() << SmallDisk::SKIPPED;
    // A second cache, created once the small disk stands at project/config; the fixture's own was
    // built before that.
    TestResultCache on_disk(fx.options());
    Json both = Json::array({item(1, "Jitter", "PAIR_A_TM_2_MASTER", "JITTER"),
                             item(2, "Clock", "PAIR_A_TM_2_MASTER", "FREQ")});
    AlgorithmRunner two = [](const Json&, bool, const std::string&) {
        AlgorithmResults r;
        r["PAIR_A_TM_2_MASTER"]["JITTER"] = jitter("2");
        r["PAIR_A_TM_2_MASTER"]["FREQ"].indicators = {{"Frequency", "3", "ppm"}};
        return r;
    };
    disk.fill();
    auto out =
        analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", both, two, on_disk, options(), &push);
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["store_failure"]["disk_full"], true);
    // Two results are used to see that storing is all or nothing: after the failed write the cache
    // may return neither, and no message may announce them.
    EXPECT_EQ(on_disk.get_test_result(1), nullptr);
    EXPECT_EQ(on_disk.get_test_result(2), nullptr);
    EXPECT_TRUE(push.events.empty());

    disk.free();
    // The same cache object works again once there is space, and the results count as new because
    // the failed run left none behind.
    out =
        analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", both, two, on_disk, options(), &push);
    EXPECT_EQ(out["status"], "success");
    EXPECT_NE(on_disk.get_test_result(1), nullptr);
    EXPECT_NE(on_disk.get_test_result(2), nullptr);
}

TEST_F(PipelineTest, FailuresBecomeErrorRecords) {
    auto no_dict = options();
    no_dict.report_dict_path = fx.root() / "missing.json";
    auto out = analyze_single_pattern_blocking("P", items, runner, cache, no_dict, &push);
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["message"], "无法加载 ReportDict.json");
    // What the runner throws must not escape the pipeline; its text becomes the message of an
    // error record, and nothing is pushed.
    AlgorithmRunner throwing = [](const Json&, bool, const std::string&) -> AlgorithmResults {
        throw std::runtime_error("boom");
    };
    out = analyze_single_pattern_blocking("P", items, throwing, cache, options(), &push);
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["message"], "boom");
    EXPECT_TRUE(push.events.empty());
}

TEST_F(PipelineTest, OnTheLoopTheAlgorithmsRunOffIt) {
    boost::asio::io_context loop;
    auto loop_thread = std::this_thread::get_id();
    std::thread::id runner_thread;
    // Notes the thread it runs on and then delegates, so that the check below can compare it with
    // the thread that calls loop.run().
    AlgorithmRunner recording = [&](const Json& i, bool off, const std::string& lang) {
        runner_thread = std::this_thread::get_id();
        return runner(i, off, lang);
    };
    Json out;
    // Nothing starts until loop.run(), which returns when the coroutine is done, so the locals it
    // uses live long enough. If the coroutine throws, out gets an empty value and the status check
    // fails.
    boost::asio::co_spawn(
        loop,
        analyze_single_pattern("PAIR_A_TM_2_MASTER", items, recording, cache, options(), &push),
        [&](std::exception_ptr, Json r) { out = std::move(r); });
    loop.run();
    EXPECT_EQ(out["status"], "success");
    EXPECT_TRUE(runner_thread != loop_thread);
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 1);
}

TEST(GroupByPattern, KeepsFirstSeenOrderAndDropsItemsWithoutPattern) {
    // P2 is seen before P1, so a result in sorted order would fail; the third item has no
    // CodePattern.
    Json items = Json::array(
        {item(1, "a", "P2", "X"), item(2, "b", "P1", "X"), {{"Id", 3}}, item(4, "c", "P2", "X")});
    Json g = group_test_items_by_pattern(items);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g.begin().key(), "P2");
    EXPECT_EQ(g["P2"].size(), 2u);
    EXPECT_EQ(g["P2"][1]["Id"], 4);
}

}  // namespace
}  // namespace kesta::results

#include <cmath>

#include "formats/kesta_bin.hpp"

namespace kesta::results {
namespace {

// The station's own dispatch on a saved clock capture: 200 MHz + 10 ppm.
TEST(DispatchPipeline, ClockCaptureIsMeasuredJudgedAndCached) {
    CacheFixture fx;
    // Replaces the fixture's dictionary with a single entry. Frequency Deviation comes first in
    // Indicator and is therefore the main indicator, judged in ppm.
    util::write_json_file(fx.dict_path(),
                          Json::array({{{"TestItemId", 5},
                                        {"IsLeaf", true},
                                        {"TestItem", "Clock"},
                                        {"ReportItemName", "Transmit Clock Frequency"},
                                        {"Indicator", {"Frequency Deviation", "Clock Frequency"}},
                                        {"PassLimits", "-50 <= VALUE <= 50 ppm"}}}));
    // 25 ps steps give 200 samples per 5 ns period, so 200000 samples span 5 µs. The tone is 2 kHz
    // above 200 MHz, which adds up to just 0.01 of a period over the capture: 1000.01 periods
    // instead of 1000.
    const double dt = 25e-12, f = 200e6 * (1 + 10e-6);
    std::vector<double> volts(200000);
    for (std::size_t i = 0; i < volts.size(); ++i)
        volts[i] = 0.5 * std::sin(2 * M_PI * f * static_cast<double>(i) * dt);
    std::filesystem::create_directories("project/waveform");
    ASSERT_TRUE(formats::save_voltage_data_to_bin(volts, "project/waveform/clock_diff.bin", dt));

    config::ConfigStore store(fx.root());
    // Loaded, changed in one place and saved again, so the other offline settings are kept. This
    // has to happen before the offline run looks up its capture.
    Json offline = store.load_offline_data();
    offline["A"]["transmitter_timing_jitter_transmit_clock_frequency"] =
        (fx.root() / "project/waveform/clock_diff.bin").string();
    store.save_offline_data(offline);
    analysis::AlgorithmProcessor processor(store);

    TestResultCache cache(fx.options());
    PatternRunOptions options;
    options.is_offline = true;
    options.report_dict_path = fx.dict_path();
    Json items = Json::array({item(5, "Clock", "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ")});
    auto out = analyze_single_pattern_blocking("PAIR_A_TM_2_MASTER", items,
                                               dispatch_runner(processor, store, "en"), cache,
                                               options, nullptr);
    ASSERT_EQ(out["status"], "success") << out.dump();
    const Json& result = out["results"]["5"]["result"];
    EXPECT_EQ(result["indicator_name"], "Frequency Deviation");
    // stod reads the leading number and stops at the unit.
    double deviation = std::stod(result["actual_value"].get<std::string>());
    EXPECT_NEAR(deviation, 10.0, 0.5);
    const Json& entry = *cache.get_test_result(5);
    EXPECT_EQ(entry["test_results"][0]["pass_limits"], "-50 <= VALUE <= 50 ppm");
    // The nearer bound is 50: (50 - 10) / (50 + 50) = 40%.
    EXPECT_NEAR(std::stod(entry["worst_margin"].get<std::string>()), 40.0, 0.5);
    EXPECT_EQ(entry["status"], "PASS");
}

}  // namespace
}  // namespace kesta::results
