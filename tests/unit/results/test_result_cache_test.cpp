/*
 * Drives TestResultCache through its append, update, override, remove and clear calls, then checks
 * the in-memory JSON as well as what is left on disk: the cache file, the trial images and the
 * capture folders. Paths are mostly relative, so the fixture is built before a test touches a file
 * or opens a cache. The later tests put the cache file on a small disk that can be filled, to
 * check that a change which cannot be stored leaves memory and images as they were.
 */
#include "results/test_result_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/unit/results/cache_fixture.hpp"
#include "tests/unit/small_disk.hpp"

namespace kesta::results {
namespace {

namespace fs = std::filesystem;
using testing::CacheFixture;
using testing::RecordingPush;
using util::Json;

// The stream is a temporary, so the file is closed on return. The parent folder must already
// exist: opening the stream fails silently otherwise, and only a later exists check would show it.
void touch(const fs::path& p) {
    std::ofstream(p) << "png";
}

struct TrimCase {
    const char* mode;
    int removed;  // index of the trial that the 26th append removes
    // googletest finds this by argument-dependent lookup and prints the mode in failure messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.mode; }
};

class Trimming : public ::testing::TestWithParam<TrimCase> {};

// Trial k has margin (100 - k)%, except trial 10 whose margin is "-".
TEST_P(Trimming, TwentySixthTrialRemovesOneAndItsImage) {
    CacheFixture fx;
    TestResultCache cache(fx.options(GetParam().mode));
    for (int k = 0; k < 26; ++k) {
        std::string image = "data/img_" + std::to_string(k) + ".png";
        // The file lies below project/report while the trial records only the part from "data/"
        // on, so the cache has to resolve the name against the report folder to delete it.
        touch(fs::path("project/report") / image);
        // Margins fall from 100.00% for trial 0 to 75.00% for trial 25, so the newest trial has
        // the lowest one.
        std::string margin = k == 10 ? "-" : std::to_string(100 - k) + ".00%";
        cache.append_test_result(1, CacheFixture::jitter_result("1", "PASS", margin, image));
    }
    const Json& entry = *cache.get_test_result(1);
    EXPECT_EQ(entry["test_count"], 25);
    EXPECT_EQ(entry["test_results"].size(), 25u);
    for (int k = 0; k < 26; ++k) {
        bool exists = fs::exists("project/report/data/img_" + std::to_string(k) + ".png");
        EXPECT_EQ(exists, k != GetParam().removed) << "trial " << k;
    }
    // kept trials stay in their order
    std::string previous;
    for (const auto& t : entry["test_results"]) {
        // The comparison is strict and made on text: two trials with equal timestamps would fail
        // here, even when appended directly after each other.
        EXPECT_LT(previous, t["timestamp"].get<std::string>());
        previous = t["timestamp"].get<std::string>();
    }
}

// "best" drops the lowest margin, trial 25 with 75.00%. "worst" drops the highest, and that is
// trial 10 rather than trial 0 with 100.00%, because a "-" margin ranks as infinity. An unknown
// mode behaves like "latest" and drops the oldest.
INSTANTIATE_TEST_SUITE_P(Modes, Trimming,
                         ::testing::Values(TrimCase{"latest", 0}, TrimCase{"best", 25},
                                           TrimCase{"worst", 10}, TrimCase{"unknown-mode", 0}));

// Trials are added under the text id "2" and read back with the number 2, so both forms must reach
// the same item. One FAIL is enough to make the item FAIL, although the newest trial passed.
TEST(TestResultCache, PassFailPassStatistics) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    cache.append_test_result("2", CacheFixture::jitter_result("1", "PASS"));
    cache.append_test_result("2", CacheFixture::jitter_result("3", "FAIL"));
    cache.append_test_result("2", CacheFixture::jitter_result("2", "PASS"));
    const Json& e = *cache.get_test_result(2);
    EXPECT_EQ(e["status"], "FAIL");
    EXPECT_EQ(e["failure_count"], 1);
    EXPECT_EQ(e["test_count"], 3);
    EXPECT_EQ(e["pass_rate"], "66.7%");
    // Streaks are counted back from the newest trial: the last PASS follows a FAIL, which gives 1
    // and 0.
    EXPECT_EQ(e["consecutive_pass"], 1);
    EXPECT_EQ(e["consecutive_fail"], 0);
    EXPECT_EQ(e["avg_actual_value"], "2.000");
    // Sample deviation with divisor n - 1: the values 1, 3, 2 have mean 2 and squared deviations 1
    // + 1 + 0 = 2, and the root of 2 / 2 is 1. Dividing by n would give 0.816.
    EXPECT_EQ(e["stddev_actual_value"], "1.000");
    EXPECT_EQ(e["range_actual_value"], "2.000");
    EXPECT_EQ(e["sum_actual_value"], "6.000");
    EXPECT_EQ(e["avg_actual_value_formatted"], "2.000 ps");
}

TEST(TestResultCache, OneTrialHasZeroDeviations) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    cache.update_test_result(1, CacheFixture::jitter_result("3", ""));
    const Json& e = *cache.get_test_result(1);
    // With a single trial the n - 1 divisor would be zero, so the deviation is expected as a plain
    // zero and not as NaN.
    EXPECT_EQ(e["stddev_actual_value"], "0.000");
    EXPECT_EQ(e["stddev_margin"], "0.000%");
    // judged by the dictionary: 3 ps against VALUE <= 4 ps
    EXPECT_EQ(e["status"], "PASS");
    // The margin is the distance to the limit relative to the limit: (4 - 3) / 4 = 25%. With one
    // trial it is both ends of margin_range.
    EXPECT_EQ(e["worst_margin"], "25.00%");
    EXPECT_EQ(e["pass_limits"], "VALUE <= 4 ps");
    EXPECT_EQ(e["margin_range"], "25.00% - 25.00%");
    EXPECT_EQ(e["test_results"][0]["actual_value_formatted"], "3.000 ps");
    EXPECT_EQ(e["test_results"][0]["indicators"][0]["value_formatted"], "3.000 ps");
}

TEST(TestResultCache, DashMarginIsLeftOutOfStatistics) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    cache.append_test_result(1, CacheFixture::jitter_result("1", "PASS", "12.00%"));
    cache.append_test_result(1, CacheFixture::jitter_result("2", "PASS", "-"));
    const Json& e = *cache.get_test_result(1);
    EXPECT_EQ(e["worst_margin"], "12.00%");
    // The worst trial is picked among those with a readable margin, hence the first one. Its value
    // is kept as given, "1 ps", without the three decimals of the formatted fields.
    EXPECT_EQ(e["worst_actual_value"], "1 ps");
    EXPECT_EQ(e["average_margin"], "12.00%");
    // The trial with the dash still counts towards the streak, as that depends on the status
    // alone.
    EXPECT_EQ(e["consecutive_pass"], 2);
}

// Return loss and PSD carry no percentage margin: their items have no
// margin statistics, rather than a "0%" that reads as right on the limit.
TEST(TestResultCache, NoPercentageMarginGivesNoMarginStatistics) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    cache.append_test_result(1, CacheFixture::jitter_result("1", "PASS", "-"));
    cache.append_test_result(1, CacheFixture::jitter_result("2", "PASS", "-"));
    const Json& e = *cache.get_test_result(1);
    for (const char* name : {"average_margin", "stddev_margin", "min_margin", "max_margin",
                             "range_margin", "sum_margin", "margin_range"})
        EXPECT_EQ(e[name], "-") << name;
    // The pass rate comes from the statuses, so it stays available when no margin can be read.
    EXPECT_EQ(e["pass_rate"], "100.0%");
}

TEST(TestResultCache, ItemWithoutDictionaryEntryStoresNullLimits) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    cache.update_test_result(9, CacheFixture::jitter_result("1", ""));
    const Json& e = *cache.get_test_result(9);
    // With no limits to judge by, an empty status stays empty instead of becoming PASS or FAIL.
    // The stored trial holds null, and the summary list shows it as "--".
    EXPECT_TRUE(e["test_results"][0]["pass_limits"].is_null());
    EXPECT_EQ(e["test_results"][0]["status"], "");
    EXPECT_EQ(cache.get_test_results()[0]["pass_limits"], "--");
}

TEST(TestResultCache, RemovingTrials) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    for (int k = 0; k < 3; ++k)
        cache.append_test_result(1, CacheFixture::jitter_result(std::to_string(k + 1), "PASS"));
    // False means that nothing was removed, either because no index exists in the item or, below,
    // because the item itself is absent.
    EXPECT_FALSE(cache.remove_test_trials(1, {7}));
    EXPECT_FALSE(cache.remove_test_trials(5, {0}));
    // a repeated index removes one trial, not two
    EXPECT_TRUE(cache.remove_test_trials(1, {1, 1}));
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 2);
    // The statistics are recomputed after a removal: the values 1 and 3 remain and add up to 4.
    EXPECT_EQ((*cache.get_test_result(1))["sum_actual_value"], "4.000");
    // Index 9 does not exist but does not stop the valid ones from being removed. Once its last
    // trial is gone the item goes too, so the lookup returns null rather than an entry with no
    // trials.
    EXPECT_TRUE(cache.remove_test_trials(1, {0, 1, 9}));
    EXPECT_EQ(cache.get_test_result(1), nullptr);
    EXPECT_TRUE(cache.get_test_results().empty());
}

TEST(TestResultCache, RemovingAnItemDeletesItsImages) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    touch("project/report/data/a.png");
    // This image is recorded with its full project path. Other tests use "data/..." or a bare file
    // name, and each form has to lead to the same data folder.
    cache.update_test_result(
        1, CacheFixture::jitter_result("1", "PASS", "", "project/report/data/a.png"));
    EXPECT_TRUE(cache.remove_test_item(1));
    EXPECT_FALSE(fs::exists("project/report/data/a.png"));
    EXPECT_FALSE(cache.remove_test_item(1));
}

TEST(TestResultCache, OverrideReplacesTrialsAndDeletesTheirImages) {
    CacheFixture fx;
    // Declared before the cache, which is given its address, so that it is destroyed after it.
    RecordingPush push;
    TestResultCache cache(fx.options());
    cache.set_push_endpoint(&push);
    touch("project/report/data/old.png");
    cache.update_test_result(1, CacheFixture::jitter_result("1", "PASS", "", "old.png"));
    cache.override_test_result(1, CacheFixture::jitter_result("5", "FAIL"));
    const Json& e = *cache.get_test_result(1);
    EXPECT_EQ(e["test_count"], 1);
    EXPECT_EQ(e["status"], "FAIL");
    EXPECT_FALSE(fs::exists("project/report/data/old.png"));
    EXPECT_TRUE(push.events.empty());  // neither update nor override pushes
    // Append does push, and the event carries the new state: the overriding trial plus this one
    // make 2.
    cache.append_test_result(1, CacheFixture::jitter_result("2", "PASS"));
    ASSERT_EQ(push.events.size(), 1u);
    EXPECT_EQ(push.events[0].name, "test_results_updated");
    EXPECT_EQ(push.events[0].data["message"], "测试结果已更新");
    EXPECT_EQ(push.events[0].data["test_results"][0]["test_count"], 2);
}

// A trial's capture folder goes with the last trial that reads from it; the
// files of older stations (one fixed name for every trial) and the
// operator's own folders are never the cache's to remove.
TEST(TestResultCache, ADroppedTrialTakesItsCaptureFolderUnlessAnotherTrialReadsIt) {
    CacheFixture fx;
    CacheOptions options = fx.options();
    // Relative here, while the trials record absolute source paths, so the cache has to recognise
    // the two as the same place.
    options.capture_dir = "project/waveform";
    TestResultCache cache(options);
    const fs::path waveform = fs::absolute("project/waveform");
    auto capture = [&](const std::string& relative) {
        const fs::path path = waveform / relative;
        fs::create_directories(path.parent_path());
        touch(path);
        return path;
    };
    auto trial = [](const fs::path& source) {
        Json r = CacheFixture::jitter_result("1", "PASS");
        // The nested braces build an array holding one object with the keys "path" and "modified".
        r["source_files"] = Json::array({{{"path", source.string()}, {"modified", ""}}});
        return r;
    };
    const fs::path first =
        capture("PAIR_A_TM_2_MASTER_20250314_101500/PAIR_A_TM_2_MASTER_diff.bin");
    const fs::path shared =
        capture("PAIR_A_TM_2_MASTER_20250314_101600/PAIR_A_TM_2_MASTER_diff.bin");
    const fs::path legacy = capture("PAIR_A_TM_2_MASTER_diff.bin");
    const fs::path mine = capture("mine/PAIR_A_TM_2_MASTER_diff.bin");
    // Item 1 now holds first, shared, legacy and mine as trials 0 to 3; the removals below depend
    // on this order.
    for (const auto& source : {first, shared, legacy, mine})
        cache.append_test_result(1, trial(source));
    // The clock frequency read the same capture as the second jitter trial.
    cache.append_test_result(2, trial(shared));

    ASSERT_TRUE(cache.remove_test_trials(1, {0}));
    EXPECT_FALSE(fs::exists(first.parent_path()));
    // Indices shift after each removal, so index 0 now means the shared trial.
    ASSERT_TRUE(cache.remove_test_trials(1, {0}));
    EXPECT_TRUE(fs::exists(shared)) << "item 2 still reads it";
    // Item 2 was the last reader of the shared capture, so its folder goes now.
    ASSERT_TRUE(cache.remove_test_item(2));
    EXPECT_FALSE(fs::exists(shared.parent_path()));
    // This drops the trials for legacy and mine. One file lies directly in the capture folder, the
    // other in a folder without a timestamp in its name, and both must stay.
    ASSERT_TRUE(cache.remove_test_item(1));
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(mine));

    // An override drops the replaced trials' captures too.
    const fs::path replaced = capture("PAIR_A_TM_5_20250314_102000/PAIR_A_TM_5_diff.bin");
    const fs::path newer = capture("PAIR_A_TM_5_20250314_102100/PAIR_A_TM_5_diff.bin");
    cache.update_test_result(3, trial(replaced));
    cache.override_test_result(3, trial(newer));
    EXPECT_FALSE(fs::exists(replaced.parent_path()));
    EXPECT_TRUE(fs::exists(newer));
    // Clearing the results keeps every capture, as it keeps the pictures.
    ASSERT_TRUE(cache.clear_cache());
    EXPECT_TRUE(fs::exists(newer));
}

// The 26th trial trims the oldest, and its capture with it.
TEST(TestResultCache, TheTrimmedTrialsCaptureGoes) {
    CacheFixture fx;
    CacheOptions options = fx.options();
    options.capture_dir = fs::absolute("project/waveform");
    TestResultCache cache(options);
    std::vector<fs::path> folders;
    for (int k = 0; k < 26; ++k) {
        // The minute is padded to two digits so that each stamp has the same length: trial 3 gives
        // 20250314_100300, trial 25 gives 20250314_102500.
        const std::string stamp =
            "20250314_10" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "00";
        folders.push_back(options.capture_dir / ("PAIR_A_TM_2_MASTER_" + stamp));
        fs::create_directories(folders.back());
        touch(folders.back() / "PAIR_A_TM_2_MASTER_diff.bin");
        Json r = CacheFixture::jitter_result("1", "PASS");
        r["source_files"] =
            Json::array({{{"path", (folders.back() / "PAIR_A_TM_2_MASTER_diff.bin").string()},
                          {"modified", ""}}});
        cache.append_test_result(1, r);
    }
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 25);
    EXPECT_FALSE(fs::exists(folders[0]));
    for (std::size_t k = 1; k < folders.size(); ++k)
        EXPECT_TRUE(fs::exists(folders[k])) << k;
}

TEST(TestResultCache, SurvivesARestart) {
    CacheFixture fx;
    {
        TestResultCache cache(fx.options());
        // Opening a cache writes nothing; the file first appears with a change.
        EXPECT_FALSE(fs::exists("project/config/test_results_cache.json"));
        // Item 2 is stored before item 1 on purpose: a JSON type that sorts its keys would swap
        // them on reload.
        cache.update_test_result(2, CacheFixture::jitter_result("1", "PASS"));
        cache.update_test_result(1, CacheFixture::jitter_result("1", "PASS"));
    }
    auto text = util::read_text_file("project/config/test_results_cache.json");
    ASSERT_TRUE(text);
    // The 23 characters pin the two-space indent and "cached_results" as the first key.
    EXPECT_EQ(text->substr(0, 23), "{\n  \"cached_results\": {");
    TestResultCache again(fx.options());
    auto list = again.get_test_results();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["test_id"], "2");  // insertion order survives
    EXPECT_TRUE(again.data()["last_updated"].is_string());
}

TEST(TestResultCache, CorruptFileIsKeptAsideAndCacheStartsEmpty) {
    CacheFixture fx;
    fs::create_directories("project/config");
    util::write_text_file_atomic("project/config/test_results_cache.json",
                                 "{\"cached_results\": {\"1\":");
    TestResultCache cache(fx.options());
    EXPECT_TRUE(cache.get_all_cached_results().empty());
    int aside = 0;
    // The kept copy has a suffix after "corrupt-", so it is searched for by prefix; rfind with
    // position 0 matches only at the start of the name.
    for (const auto& f : fs::directory_iterator("project/config"))
        if (f.path().filename().string().rfind("test_results_cache.json.corrupt-", 0) == 0) {
            ++aside;
            EXPECT_EQ(util::read_text_file(f.path()), "{\"cached_results\": {\"1\":");
        }
    EXPECT_EQ(aside, 1);
    cache.update_test_result(1, CacheFixture::jitter_result("1", "PASS"));
    // Moving the broken file aside must leave the cache able to write a readable one in its place.
    EXPECT_TRUE(util::read_json_file("project/config/test_results_cache.json"));
}

TEST(TestResultCache, ClearAndOverlapCheck) {
    CacheFixture fx;
    TestResultCache cache(fx.options());
    cache.update_test_result(1, CacheFixture::jitter_result("1", "PASS"));
    // The ids 1 and "1" both match the stored item and 2 does not, hence two overlaps.
    Json items = Json::array({{{"Id", 1}}, {{"Id", 2}}, {{"Id", "1"}}});
    EXPECT_EQ(cache.check_overlapping_items(items).size(), 2u);
    cache.clear_cache();
    EXPECT_TRUE(cache.check_overlapping_items(items).empty());
    // Clearing writes a file with no results instead of deleting it; value() would throw if
    // nothing could be read.
    EXPECT_TRUE(util::read_json_file("project/config/test_results_cache.json")
                    .value()["cached_results"]
                    .empty());
}

// The cache file on a disk that fills up between two trials.
class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below can rely on a
        // mounted disk.
        if (!disk.mounted()) GTEST_SKIP() << SmallDisk::SKIPPED;
    }
    Json file() const { return util::read_json_file(fs::path(CACHE_FILE)).value(); }

    static constexpr const char* CACHE_FILE = "project/config/test_results_cache.json";
    // Members are built in this order: the fixture provides the root, the disk takes its place at
    // project/config, and only then is the cache opened, so its file lands on the small disk.
    CacheFixture fx;
    SmallDisk disk{fx.root() / "project" / "config"};
    TestResultCache cache{fx.options()};
};

TEST_F(FullDisk, AChangeThatCannotBeWrittenIsNotMadeAndTheNextOneWritesAll) {
    ASSERT_TRUE(cache.append_test_result(1, CacheFixture::jitter_result("1", "PASS")));
    disk.fill();
    // change_now returns the failure, so a set value means the write failed. The append and update
    // calls return true on success instead.
    const auto failure = cache.change_now(
        [](CacheEdit& e) { e.append_test_result(1, CacheFixture::jitter_result("2", "PASS")); });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(util::disk_full(*failure));
    EXPECT_EQ(failure->path, fs::path(CACHE_FILE));
    // memory never runs ahead of the file
    EXPECT_EQ((*cache.get_test_result(1))["test_count"], 1);
    EXPECT_EQ(file()["cached_results"]["1"]["test_count"], 1);
    EXPECT_FALSE(cache.update_test_result(2, CacheFixture::jitter_result("5", "FAIL")));
    EXPECT_EQ(cache.get_test_result(2), nullptr);

    disk.free();
    // The rejected trial is not replayed: the count becomes 2 from the values 1 and 3, and the
    // file again equals memory as a whole.
    ASSERT_TRUE(cache.append_test_result(1, CacheFixture::jitter_result("3", "PASS")));
    EXPECT_EQ(file()["cached_results"]["1"]["test_count"], 2);
    EXPECT_EQ(file(), cache.data());
}

TEST_F(FullDisk, OffTheLoopTooAndADroppedTrialKeepsItsImageUntilStored) {
    touch("project/report/data/old.png");
    ASSERT_TRUE(
        cache.update_test_result(1, CacheFixture::jitter_result("1", "PASS", "", "data/old.png")));
    boost::asio::io_context io;
    util::FileWriter writer(io.get_executor());
    cache.set_writer(&writer);
    std::vector<std::optional<util::WriteFailure>> outcomes;
    // A coroutine lambda reaches its captures through the lambda object, so it is a named local
    // that outlives both runs and not a temporary passed to co_spawn.
    const auto override_once = [&]() -> boost::asio::awaitable<void> {
        outcomes.push_back(co_await cache.change([](CacheEdit& e) {
            e.override_test_result(1, CacheFixture::jitter_result("2", "PASS"));
        }));
    };
    disk.fill();
    boost::asio::co_spawn(io, override_once(), boost::asio::detached);
    io.run();
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0]);
    EXPECT_TRUE(util::disk_full(*outcomes[0]));
    // The stored file still refers to the old trial, so its image may go only after the
    // replacement has been written.
    EXPECT_TRUE(fs::exists("project/report/data/old.png"));
    EXPECT_EQ((*cache.get_test_result(1))["test_results"][0]["indicators"][0]["value"], "1");

    disk.free();
    // run() leaves the io_context stopped once it is out of work; without restart() the second
    // run() would return at once and the coroutine would not start.
    io.restart();
    boost::asio::co_spawn(io, override_once(), boost::asio::detached);
    io.run();
    ASSERT_EQ(outcomes.size(), 2u);
    // An empty optional means the write succeeded, and only now is the old image deleted.
    EXPECT_FALSE(outcomes[1]);
    EXPECT_FALSE(fs::exists("project/report/data/old.png"));
    EXPECT_EQ(file()["cached_results"]["1"]["test_results"][0]["indicators"][0]["value"], "2");
}

// An empty record still yields a complete summary: texts get placeholders, while the count is the
// number 0.
TEST(TestResultCache, SummaryFallbacks) {
    Json s = summary_record("7", Json::object());
    EXPECT_EQ(s["test_name"], "未知测试项");
    EXPECT_EQ(s["status"], "unknown");
    EXPECT_EQ(s["actual_value"], "--");
    EXPECT_EQ(s["test_count"], 0);
    EXPECT_EQ(s["min_margin"], "--");
}

}  // namespace
}  // namespace kesta::results
