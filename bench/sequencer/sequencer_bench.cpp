/*
 * Times two operations of the test manager: building the queue of test items and taking a UI
 * snapshot. Each benchmark writes a temporary project that selects every code pattern, opens a
 * ConfigStore on it and builds a TestManager on that store, in this order because each relies on
 * the one before. All of this happens ahead of the timed loop. The benchmark argument chooses the
 * pair layout in one case and an idle or testing run in the other.
 */
#include <benchmark/benchmark.h>

#include <filesystem>

#include "config/code_patterns.hpp"
#include "sequencer/test_manager.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/logger.hpp"

namespace {

using kesta::util::Json;

// Every pattern selected: the largest queue an operator can build.
Json all_patterns_tree() {
    Json leaves = Json::array();
    int id = 1;
    for (auto pattern : kesta::config::CODE_PATTERNS) {
        Json algorithms = Json::array();
        for (auto name : kesta::config::algorithms_for_pattern(pattern))
            algorithms.push_back(name);
        leaves.push_back({{"Id", id++},
                          {"CodePattern", pattern},
                          {"Algorithms", algorithms},
                          {"IsChecked", true},
                          {"IsLeaf", true}});
    }
    return Json::array({{{"Name", "all"}, {"IsLeaf", false}, {"children", leaves}}});
}

// An installation with the shipped resources and a project selecting everything.
struct Installation {
    TempDir dir;
    explicit Installation(Json config) {
        std::filesystem::create_directories(dir.path() / "project/config");
        // A link, not a copy: anything written under Resources would change the source tree.
        std::filesystem::create_directory_symlink(
            std::filesystem::path(KESTA_BENCH_SOURCE_DIR) / "Resources", dir.path() / "Resources");
        kesta::util::write_json_file(dir.path() / "project/config/config.json", config);
        kesta::util::write_json_file(dir.path() / "project/config/items.json", all_patterns_tree());
    }
};

Json layout(bool grouped) {
    // Ungrouped, one entry names all four pairs; grouped, four entries name one pair each.
    if (!grouped) return {{"language", "en"}, {"pair1_1_select", "A/B/C/D"}};
    return {{"language", "en"},
            {"pair1_1_select", "A"},
            {"pair2_1_select", "B"},
            {"pair1_2_select", "C"},
            {"pair2_2_select", "D"}};
}

void BM_PrepareTestItems(benchmark::State& state) {
    kesta::util::set_log_to_console(false);
    kesta::util::set_log_to_file(false);
    Installation installation(layout(state.range(0) != 0));
    kesta::config::ConfigStore store(installation.dir.path());
    kesta::sequencer::TestManager manager(store);
    for (auto _ : state) {
        manager.prepare_test_items();
        benchmark::DoNotOptimize(manager.queue().total_patterns);
    }
    // Read once after the loop, from the last queue built, to show how much work an iteration
    // covers.
    state.counters["steps"] = manager.queue().total_patterns;
}
BENCHMARK(BM_PrepareTestItems)->ArgName("grouped")->Arg(0)->Arg(1);

void BM_Snapshot(benchmark::State& state) {
    kesta::util::set_log_to_console(false);
    kesta::util::set_log_to_file(false);
    Installation installation(layout(false));
    kesta::config::ConfigStore store(installation.dir.path());
    kesta::sequencer::TestManager manager(store);
    // The snapshot is taken of a filled queue, so this must come first.
    manager.prepare_test_items();
    if (state.range(0) != 0) {
        auto& run = manager.session().run();
        // The phases are entered in turn, and the index is set by hand because no real run
        // advances it.
        run.transition(kesta::sequencer::RunPhase::starting, "bench");
        run.transition(kesta::sequencer::RunPhase::testing, "bench");
        manager.queue().current_pattern_index = 20;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.get_ui_snapshot());
}
BENCHMARK(BM_Snapshot)->ArgName("testing")->Arg(0)->Arg(1);

}  // namespace
