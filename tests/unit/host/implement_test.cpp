/*
 * Checks the facade on a station fixture without running a test. The manager it owns takes its
 * language from the store, a push endpoint set on it receives the loaded items, and clearing the
 * caches reaches the overlap choice, the results and the configuration together.
 */
#include "host/implement.hpp"

#include <gtest/gtest.h>

#include "tests/unit/sequencer/item_tree_builder.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"

namespace kesta::host {
namespace {

using sequencer::testing::leaf;
using sequencer::testing::RecordingPush;
using sequencer::testing::Station;
using sequencer::testing::tree_of;

TEST(Implement, OwnsTheSequencerAndHandsThePushEndpointOn) {
    Station station(util::Json{{"language", "en"}},
                    tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ")}));
    Implement implement(station.store());
    EXPECT_EQ(implement.test_manager().language(), "en");
    EXPECT_EQ(implement.push_endpoint(), nullptr);

    RecordingPush push;
    // The endpoint has to be set before load_run_data(), as that call pushes test_items_ready.
    implement.set_push_endpoint(&push);

    const util::Json snapshot = implement.load_run_data();
    EXPECT_EQ(snapshot["status"], "success");
    EXPECT_EQ(snapshot["ui"]["current_pattern"], "PAIR_A_TM_2_MASTER");
    ASSERT_EQ(push.of("test_items_ready").size(), 1u);
    EXPECT_EQ(implement.load_ui_status_only(), snapshot);
}

TEST(Implement, ClearAllCachesForgetsChoiceResultsAndConfiguration) {
    Station station(util::Json{{"language", "en"}});
    Implement implement(station.store());
    results::CacheOptions options;
    options.file = station.path() / "project/config/test_results_cache.json";
    options.image_dir = station.path() / "project/report/data";
    results::TestResultCache cache(options);
    cache.append_test_result(
        7, util::Json{{"status", "PASS"}, {"actual_value", "1.0 ps"}, {"test_item", "Jitter"}});
    ASSERT_NE(cache.get_test_result(7), nullptr);
    implement.set_result_cache(&cache);
    // This is a reference into the manager, so the checks at the end see the cleared state.
    auto& choice = implement.test_manager().overlap_choice();
    choice.user_choice_for_overlapping_items = "skip";
    choice.global_overlapping_item_ids = {"7"};

    // This read makes the store hold "en". The file is then rewritten past the store, so a later
    // "zh" shows that the held configuration was dropped.
    EXPECT_EQ(station.store().load_config()["language"], "en");
    util::write_json_file(station.path() / "project/config/config.json", {{"language", "zh"}});
    implement.clear_all_caches();

    EXPECT_EQ(station.store().load_config()["language"], "zh");
    EXPECT_EQ(cache.get_test_result(7), nullptr);
    EXPECT_FALSE(choice.user_choice_for_overlapping_items.has_value());
    EXPECT_TRUE(choice.global_overlapping_item_ids.empty());
}

}  // namespace
}  // namespace kesta::host
