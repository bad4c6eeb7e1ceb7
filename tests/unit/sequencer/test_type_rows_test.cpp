// Every reader of the test-type rows agrees with them: the enumerations, the
// queue, the offline paths the capture records, the files the analysis then
// reads, the algorithms it can run, and the instruments a step connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <set>
#include <string>
#include <vector>

#include "analysis/algorithm_processor.hpp"
#include "config/code_patterns.hpp"
#include "config/test_types.hpp"
#include "sequencer/instrument_needs.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/test_manager.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"
#include "tests/unit/sequencer/item_tree_builder.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"

namespace kesta::sequencer {
namespace {

using config::InstrumentKind;
using config::TestType;
using util::Json;

// The values of linearity_test_method that the tests below run through, since a row's group and
// instrument may differ between them.
const char* const METHODS[] = {"oscilloscope", "spectrum_analyzer"};

// Pair 'A' with the name TM_5 gives PAIR_A_TM_5. The pair letter always lands at index 5, where
// the queue test reads it back.
std::string pattern_of(char pair, const TestType& type) {
    return std::string("PAIR_") + pair + "_" + std::string(type.name);
}

// One selected leaf per measurement of every pattern, named as the shipped
// item trees name it.
Json tree_of_every_measurement() {
    std::vector<Json> leaves;
    // Counts on across types and pairs, so that no two leaves of the tree share an identity.
    int id = 1;
    for (const auto& type : config::TEST_TYPES)
        for (char pair : type.pairs)
            for (const auto& m : type.measured()) {
                Json node = testing::leaf(id++, pattern_of(pair, type), std::string(m.algorithm));
                node["TestItem"] = m.test_item;
                leaves.push_back(std::move(node));
            }
    return testing::tree_of(std::move(leaves));
}

TEST(TestTypeRows, EnumerationsAreTheRows) {
    // Filled over all rows and compared after the loop. Sets are used because several types may
    // share an algorithm.
    std::set<std::string> from_rows, algorithms;
    for (const auto& type : config::TEST_TYPES) {
        SCOPED_TRACE(std::string(type.name));
        ASSERT_GT(type.measurement_count, 0u);
        for (const auto& m : type.measured())
            algorithms.emplace(m.algorithm);
        for (char pair : std::string_view("ABCDE")) {
            const std::string pattern = pattern_of(pair, type);
            // The view needs its length spelled out, as a single char has no terminator. For a
            // letter the row does not list, the pattern must be rejected, and the remaining
            // lookups are skipped.
            const bool exists = type.has_pair(std::string_view(&pair, 1));
            EXPECT_EQ(config::is_code_pattern(pattern), exists) << pattern;
            if (!exists) continue;
            from_rows.insert(pattern);
            std::vector<std::string_view> expected;
            for (const auto& m : type.measured())
                expected.push_back(m.algorithm);
            EXPECT_EQ(config::algorithms_for_pattern(pattern), expected);
            EXPECT_EQ(config::offline_key_for_pattern(pattern), type.offline_key);
        }
        // The queue's order is the rows' order.
        EXPECT_EQ(TestQueue::_get_test_type_execution_order()[*config::test_type_order(type.name)],
                  type.name);
    }
    // Equality works in both directions: a listed pattern that no row produces fails here just
    // like a row whose pattern is not listed.
    EXPECT_EQ(from_rows,
              std::set<std::string>(config::CODE_PATTERNS.begin(), config::CODE_PATTERNS.end()));
    EXPECT_EQ(algorithms,
              std::set<std::string>(config::ALGORITHMS.begin(), config::ALGORITHMS.end()));
}

// Overrides the method after the settings are read, so the config passed in need not name one.
config::RunSettings with_method(const Json& config, const char* method) {
    config::RunSettings settings = config::run_settings_of(config);
    settings.linearity_test_method = method;
    return settings;
}

// The independent queue runs group by group, pair by pair, row by row; the
// grouped queue captures two pairs at once exactly where the row says so.
TEST(TestTypeRows, TheQueueOrdersAndGroupsByTheRows) {
    const Json tree = tree_of_every_measurement();
    // The suffix ties the pairs together: A goes with B under _1, and C with D under _2.
    const Json grouped{{"pair1_1_select", "A"},
                       {"pair2_1_select", "B"},
                       {"pair1_2_select", "C"},
                       {"pair2_2_select", "D"}};
    for (const char* method : METHODS) {
        SCOPED_TRACE(method);
        TestQueue queue;
        queue.build(tree, with_method({{"pair1_1_select", "A/B/C/D"}}, method));
        // The tree has one leaf per measurement but the queue one step per pattern, so leaves that
        // share a pattern must end up in the same step.
        ASSERT_EQ(queue.test_queue.size(), config::CODE_PATTERNS.size());
        // Sorts below the first real step. Because the comparison is strict, a first step on pair
        // A and row 0 passes only if its group is above 0.
        std::tuple<int, char, std::size_t> previous{0, 'A', 0};
        for (const auto& step : queue.test_queue) {
            const TestType* type = config::test_type_of(step.code_pattern);
            ASSERT_TRUE(type) << step.code_pattern;
            // Tuples compare from the left: (1, 'A', 3) comes before (1, 'B', 0), which comes
            // before (2, 'A', 0). The group is taken for the current method, so the same row may
            // sort elsewhere under the other one.
            const std::tuple key{type->setup(method).group, step.code_pattern[5],
                                 *config::test_type_order(type->name)};
            // Strictly less, so a step that appears twice fails along with one out of order.
            EXPECT_LT(previous, key) << step.code_pattern;
            previous = key;
        }

        queue.build(tree, with_method(grouped, method));
        for (const auto& step : queue.test_queue) {
            const TestType* type = config::find_test_type(step.test_type);
            ASSERT_TRUE(type) << step.test_type;
            // Both conditions count: a row that allows pairs together still runs them one at a
            // time when the method sets it up on another instrument.
            EXPECT_EQ(step.is_grouped, type->pairs_together && type->setup(method).instrument ==
                                                                   InstrumentKind::Oscilloscope)
                << step.group_id;
        }
    }
}

// What a capture records in offline.json is what the analysis then reads,
// and the dispatch has an algorithm for every measurement of the row.
TEST(TestTypeRows, TheAnalysisReadsWhatTheCaptureRecords) {
    testing::Station station({{"language", "en"}}, tree_of_every_measurement());
    boost::asio::io_context loop;
    TestManager manager(station.store());
    use_instrument_scripts(manager);
    // Must come before the loop, which walks the manager's queue.
    manager.prepare_test_items();
    using instruments::capture::CapturedKind;
    for (const TestStep& step : manager.queue().test_queue) {
        // Every file a capture of the step's patterns may write; the record
        // takes what each pattern's measurements read.
        std::vector<instruments::capture::CapturedFile> files;
        // A grouped step carries a list of patterns and a plain one a single pattern; both are
        // brought to one list so the file loop need not care.
        const std::vector<std::string> patterns =
            step.is_grouped ? step.code_patterns : std::vector<std::string>{step.code_pattern};
        const auto dir = station.path() / "project/waveform/capture";
        // Every pattern gets the same five names, whatever its type. Only the first entry spells
        // out std::pair; the braces after it take their type from that one.
        for (const auto& p : patterns)
            for (const auto& [name, kind] : {std::pair{p + "_diff.bin", CapturedKind::waveform},
                                             {p + "_diff.csv", CapturedKind::trace},
                                             {p + ".s2p", CapturedKind::touchstone},
                                             {p + "_A10ns.txt", CapturedKind::value},
                                             {p + "_A90ns.txt", CapturedKind::value}})
                files.push_back(instruments::capture::captured_now(dir / name, kind));
        const RecordedCapture recorded =
            run_coroutine(loop, manager.save_steps().update_offline_paths(step, files));
        // A non-empty list would mean that a measurement reads a file whose name or kind is not
        // among the five offered.
        ASSERT_TRUE(recorded.missing.empty()) << step.code_pattern;
    }

    // Loaded only after every step has recorded its paths, and from the store, so the check covers
    // what was really kept.
    const Json offline = station.store().load_offline_data();
    analysis::AnalysisContext ctx;
    ctx.image_dir = station.path() / "images";
    for (const auto& type : config::TEST_TYPES)
        for (char pair : type.pairs) {
            const std::string pattern = pattern_of(pair, type);
            SCOPED_TRACE(pattern);
            // Records are grouped by pair letter first and by the row's offline key below that.
            const Json& record = offline[std::string(1, pair)];
            ASSERT_TRUE(record.contains(std::string(type.offline_key)));
            const auto paths = analysis::_get_file_paths_for_pattern(pattern, record);
            EXPECT_EQ(paths.diff, record[std::string(type.offline_key)].get<std::string>());
            for (const auto& m : type.measured()) {
                // No file was captured: a missing-file result, not the unknown-algorithm one.
                const auto result =
                    analysis::_process_algorithm(std::string(m.algorithm), paths, pair, ctx);
                // Fatal, because front() on an empty list is undefined.
                ASSERT_FALSE(result.indicators.empty()) << m.algorithm;
                EXPECT_NE(result.indicators.front().name, "错误") << m.algorithm;
            }
        }
}

// A step needs exactly the instruments its connect opens.
TEST(TestTypeRows, InstrumentNeedsAreWhatTheStepConnects) {
    testing::Station station(Json{{"language", "en"}});
    TestManager manager(station.store());
    for (const char* method : METHODS) {
        // needs_instrument is handed the method as an argument while _devices_for_pattern gets
        // just the pattern, so the config has to carry the same method for the two answers to be
        // comparable.
        station.store().save_config({{"language", "en"}, {"linearity_test_method", method}});
        for (const auto& type : config::TEST_TYPES) {
            const std::string pattern = pattern_of(type.pairs.back(), type);
            SCOPED_TRACE(pattern + " " + method);
            TestStep step;
            step.code_pattern = pattern;
            // Replaces the whole queue, so the needs found below belong to this pattern and not to
            // one from an earlier round.
            manager.queue().test_queue = {step};
            std::vector<std::string> needed;
            for (InstrumentKind kind : config::INSTRUMENT_KINDS)
                if (needs_instrument(manager.queue(), kind, method, "QX"))
                    needed.emplace_back(config::instrument_name(kind));
            std::vector<std::string> connected =
                manager.instruments()._devices_for_pattern(pattern);
            // The two lists are built in unrelated orders. Sorting removes that difference but
            // keeps duplicates, so an instrument named twice on one side still fails.
            std::sort(needed.begin(), needed.end());
            std::sort(connected.begin(), connected.end());
            EXPECT_EQ(needed, connected);
        }
    }
}

}  // namespace
}  // namespace kesta::sequencer
