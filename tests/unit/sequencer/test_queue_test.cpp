/*
 * Checks how the ticked leaves of an item tree become the ordered list of test steps. Each test
 * builds a queue from a small tree and a pair selection, then compares the resulting patterns,
 * group ids, channel mappings and counts. Selecting "A/B/C/D" gives one step per pattern;
 * selecting single pairs forms groups whose matching patterns are measured together. The expected
 * orders are assembled by loops over the constants below, so the order of those lists is part of
 * what is tested. The last part covers a queue that holds a single step for a capture outside a
 * test.
 */
#include "sequencer/test_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/sequencer/item_tree_builder.hpp"

namespace kesta::sequencer {
namespace {

using testing::all_patterns_tree;
using testing::leaf;
using testing::tree_of;
using testing::tree_of_patterns;

// The loops below append in this order, so reordering any of these four lists changes the sequence
// the tests demand.
const std::vector<std::string> PAIRS = {"A", "B", "C", "D"};
const std::vector<std::string> LINEAR_TM4 = {"TM_4_P1", "TM_4_P2", "TM_4_P3", "TM_4_P4", "TM_4_P5"};
const std::vector<std::string> NONLINEAR_TM4 = {"TM_4_P1_NONLINEAR", "TM_4_P2_NONLINEAR",
                                                "TM_4_P3_NONLINEAR", "TM_4_P4_NONLINEAR",
                                                "TM_4_P5_NONLINEAR"};
const std::vector<std::string> TC1_BASIC = {"TM_2_MASTER", "TM_6_POSITIVE", "TM_6_NEGATIVE",
                                            "TM_5"};

std::string pattern(const std::string& pair, const std::string& type) {
    return "PAIR_" + pair + "_" + type;
}

std::vector<std::string> patterns_of(const TestQueue& queue) {
    std::vector<std::string> out;
    // Only the leading pattern of a step is read, so a grouped step would show up as its first
    // pair. For grouped queues layout_of() is the one to use.
    for (const auto& step : queue.test_queue)
        out.push_back(step.code_pattern);
    return out;
}

// A step as "<patterns joined by +>" with "*" for a grouped step.
std::vector<std::string> layout_of(const TestQueue& queue) {
    std::vector<std::string> out;
    for (const auto& step : queue.test_queue) {
        std::string text;
        for (const auto& p : step.code_patterns)
            text += (text.empty() ? "" : "+") + p;
        out.push_back(text + (step.is_grouped ? "*" : ""));
    }
    return out;
}

void build(TestQueue& queue, const util::Json& tree, const util::Json& config,
           std::string_view method) {
    config::RunSettings settings = config::run_settings_of(config);
    // The explicit argument overrides whatever method the configuration gave, so one configuration
    // can serve both instruments.
    settings.linearity_test_method = method;
    queue.build(tree, settings);
}

MultiPairConfig multi_pair_config(const util::Json& config) {
    return TestQueue::_get_tc1_multi_pair_config(config::run_settings_of(config));
}

util::Json grouped_config(std::string p11, std::string p21, std::string p12, std::string p22) {
    // Both groups use the same scope inputs: the first pair of a group is on CH1/CH3 and the
    // second on CH2/CH4. An empty string leaves that place of the group unused.
    return {{"pair1_1_select", p11}, {"pair2_1_select", p21}, {"pair1_2_select", p12},
            {"pair2_2_select", p22}, {"pair1_d_plus", "CH1"}, {"pair1_d_minus", "CH3"},
            {"pair2_d_plus", "CH2"}, {"pair2_d_minus", "CH4"}};
}

// This value in the first selection switches grouping off altogether.
const util::Json INDEPENDENT{{"pair1_1_select", "A/B/C/D"}};

TEST(TestQueueIndependent, AllPatternsWithOscilloscopeLinearity) {
    TestQueue queue;
    build(queue, all_patterns_tree(), INDEPENDENT, "oscilloscope");

    // With the oscilloscope the linear TM4 patterns stay with the basic ones, so each pair is
    // finished before the next: 4 pairs with 9 patterns give 36. Then come 20 nonlinear patterns,
    // one slave pattern on D and 4 return-loss patterns, 61 in all.
    std::vector<std::string> expected;
    for (const auto& pair : PAIRS) {
        for (const auto& type : TC1_BASIC)
            expected.push_back(pattern(pair, type));
        for (const auto& type : LINEAR_TM4)
            expected.push_back(pattern(pair, type));
    }
    for (const auto& pair : PAIRS) {
        for (const auto& type : NONLINEAR_TM4)
            expected.push_back(pattern(pair, type));
    }
    expected.push_back("PAIR_D_TM_3_SLAVE");
    for (const auto& pair : PAIRS)
        expected.push_back(pattern(pair, "TM_5_RL"));

    EXPECT_EQ(patterns_of(queue), expected);
    EXPECT_EQ(queue.total_patterns, 61);
    EXPECT_EQ(queue.total_items, 61);
    for (const auto& step : queue.test_queue) {
        EXPECT_FALSE(step.is_grouped);
        // Independent steps must not carry group fields, which is a separate matter from not being
        // grouped.
        EXPECT_FALSE(step.has_group_fields) << step.code_pattern;
    }
    EXPECT_EQ(queue.test_queue[0].algorithms,
              (std::vector<std::string>{"TX_CLOCK_FREQ", "TX_TIMING_JITTER_MASTER"}));
    // The serialised form of an independent step has exactly these three keys; pairs, group id and
    // channel mapping are left out.
    EXPECT_EQ(queue.test_queue[0].to_json(),
              (util::Json{{"code_pattern", "PAIR_A_TM_2_MASTER"},
                          {"algorithms", {"TX_CLOCK_FREQ", "TX_TIMING_JITTER_MASTER"}},
                          {"is_grouped", false}}));
}

TEST(TestQueueIndependent, AllPatternsWithSpectrumAnalyzerLinearity) {
    TestQueue queue;
    build(queue, all_patterns_tree(), INDEPENDENT, "spectrum_analyzer");

    // The analyzer changes only where the linear TM4 patterns go: they follow the basic patterns
    // of all four pairs, so the operator does not switch instruments once per pair. The total
    // stays 16 + 20 + 20 + 1 + 4 = 61.
    std::vector<std::string> expected;
    for (const auto& pair : PAIRS) {
        for (const auto& type : TC1_BASIC)
            expected.push_back(pattern(pair, type));
    }
    for (const auto& pair : PAIRS) {
        for (const auto& type : LINEAR_TM4)
            expected.push_back(pattern(pair, type));
    }
    for (const auto& pair : PAIRS) {
        for (const auto& type : NONLINEAR_TM4)
            expected.push_back(pattern(pair, type));
    }
    expected.push_back("PAIR_D_TM_3_SLAVE");
    for (const auto& pair : PAIRS)
        expected.push_back(pattern(pair, "TM_5_RL"));
    EXPECT_EQ(patterns_of(queue), expected);
}

TEST(TestQueueIndependent, AllPairsSelectionIgnoresTheOtherSelections) {
    TestQueue queue;
    // The other three places name valid pairs, so any attention paid to them would produce grouped
    // steps.
    build(queue, all_patterns_tree(), grouped_config("A/B/C/D", "B", "C", "D"), "oscilloscope");
    ASSERT_EQ(queue.total_patterns, 61);
    for (const auto& step : queue.test_queue)
        EXPECT_FALSE(step.is_grouped);
    // After A's first pattern comes A's second, not B's first, so the steps follow the pair and
    // not the test type.
    EXPECT_EQ(queue.test_queue[1].code_pattern, "PAIR_A_TM_6_POSITIVE");
}

TEST(TestQueueIndependent, UnknownPatternsSortAfterKnownOnesOfTheirGroup) {
    TestQueue queue;
    build(queue,
          tree_of({leaf(1, "PAIR_E_TM_2_MASTER", "X"), leaf(2, "PAIR_B_TM_X", "X"),
                   leaf(3, "PAIR_B_TM_2_MASTER", "X"), leaf(4, "PAIR_A_TM_5_RL", "X")}),
          INDEPENDENT, "oscilloscope");
    // The return-loss step comes last although its pair is A, because the test group outranks the
    // pair. Within the first group B comes before the unknown pair E, and within B the known
    // TM_2_MASTER comes before the unknown TM_X.
    EXPECT_EQ(patterns_of(queue),
              (std::vector<std::string>{"PAIR_B_TM_2_MASTER", "PAIR_B_TM_X", "PAIR_E_TM_2_MASTER",
                                        "PAIR_A_TM_5_RL"}));
}

struct GroupedExpectation {
    std::string patterns;  // as layout_of
    std::string group_id;
};

// Builds the expected layout independently of the queue code. With the oscilloscope it has 18
// grouped steps, 20 nonlinear, 1 slave and 4 return-loss steps, 43 in total. With the analyzer the
// linear TM4 patterns are split per pair, which gives 8 + 20 + 20 + 1 + 4 = 53.
std::vector<GroupedExpectation> expected_grouped_layout(bool spectrum_analyzer) {
    std::vector<GroupedExpectation> out;
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"group_pair1", {"A", "B"}}, {"group_pair2", {"C", "D"}}};
    auto grouped = [&](const std::string& group, const std::vector<std::string>& pairs,
                       const std::string& type) {
        // Two patterns share one step, so the id names the group and type but no pair, for example
        // "group_pair1_TM_5".
        out.push_back(
            {pattern(pairs[0], type) + "+" + pattern(pairs[1], type) + "*", group + "_" + type});
    };
    auto single = [&](const std::string& group, const std::string& pair, const std::string& type) {
        // Steps taken alone still belong to a group; their id adds the pair to stay distinct, as
        // in "group_pair2_single_D_TM_3_SLAVE".
        out.push_back({pattern(pair, type), group + "_single_" + pair + "_" + type});
    };
    for (const auto& [group, pairs] : groups) {  // TG1
        for (const auto& type : TC1_BASIC)
            grouped(group, pairs, type);
        if (!spectrum_analyzer) {
            for (const auto& type : LINEAR_TM4)
                grouped(group, pairs, type);
        }
    }
    if (spectrum_analyzer) {  // TG2
        for (const auto& [group, pairs] : groups) {
            // The type loop is outside the pair loop here, so the pairs alternate: A P1, B P1, A
            // P2, B P2. An independent queue finishes one pair first.
            for (const auto& type : LINEAR_TM4) {
                for (const auto& pair : pairs)
                    single(group, pair, type);
            }
        }
    }
    for (const auto& [group, pairs] : groups) {  // TG3
        for (const auto& type : NONLINEAR_TM4) {
            for (const auto& pair : pairs)
                single(group, pair, type);
        }
    }
    // Only D has this pattern in the full tree, and D belongs to the second group.
    single("group_pair2", "D", "TM_3_SLAVE");    // TG4
    for (const auto& [group, pairs] : groups) {  // TG5
        for (const auto& pair : pairs)
            single(group, pair, "TM_5_RL");
    }
    return out;
}

class TestQueueGrouped : public ::testing::TestWithParam<const char*> {};

TEST_P(TestQueueGrouped, LayoutOfABAndCDWithAllItems) {
    const std::string method = GetParam();
    TestQueue queue;
    build(queue, all_patterns_tree(), grouped_config("A", "B", "C", "D"), method);

    const auto expected = expected_grouped_layout(method == "spectrum_analyzer");
    const auto layout = layout_of(queue);
    // An equal length is required before the loop, which indexes both lists and the queue with the
    // same counter.
    ASSERT_EQ(layout.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(layout[i], expected[i].patterns) << "step " << i;
        EXPECT_EQ(queue.test_queue[i].group_id, expected[i].group_id) << "step " << i;
        // This holds for the single steps too: group fields mark a queue built from groups, while
        // is_grouped marks a step with two pairs.
        EXPECT_TRUE(queue.test_queue[i].has_group_fields);
    }
    EXPECT_EQ(queue.total_patterns, static_cast<int>(expected.size()));
    // Grouping reduces the steps, not the items: all 61 leaves are still to be measured.
    EXPECT_EQ(queue.total_items, 61);
}

INSTANTIATE_TEST_SUITE_P(LinearityMethods, TestQueueGrouped,
                         ::testing::Values("oscilloscope", "spectrum_analyzer"));

TEST(TestQueueGroupedStep, CarriesMappingItemsAndUnionOfAlgorithms) {
    // Pair B on channel set 1 and A on set 2: the step still lists A first.
    util::Json tree = tree_of({leaf(7, "PAIR_B_TM_5", "POWER_LEVEL"),
                               leaf("x1", "PAIR_A_TM_5", "TX_POWER_SPECTRAL_DENSITY"),
                               leaf(9, "PAIR_B_TM_5", "TX_POWER_SPECTRAL_DENSITY"),
                               leaf(3, "PAIR_A_TM_5", "POWER_LEVEL")});
    TestQueue queue;
    // The second group is left empty, so everything belongs to group_pair1.
    build(queue, tree, grouped_config("B", "A", "", ""), "oscilloscope");

    ASSERT_EQ(queue.test_queue.size(), 1u);
    const TestStep& step = queue.test_queue[0];
    EXPECT_TRUE(step.is_grouped);
    EXPECT_EQ(step.code_pattern, "PAIR_A_TM_5");
    EXPECT_EQ(step.code_patterns, (std::vector<std::string>{"PAIR_A_TM_5", "PAIR_B_TM_5"}));
    EXPECT_EQ(step.pairs, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(step.test_type, "TM_5");
    EXPECT_EQ(step.group_id, "group_pair1_TM_5");
    // Both pairs ask for the same two algorithms. The step lists each once, sorted by name and not
    // in tree order.
    EXPECT_EQ(step.algorithms,
              (std::vector<std::string>{"POWER_LEVEL", "TX_POWER_SPECTRAL_DENSITY"}));
    // The mapping follows the configuration and not the order of `pairs`: B is listed second in
    // the step but keeps CH1/CH3 because it was selected first.
    EXPECT_EQ(step.channel_mapping,
              (util::Json{{"pair_B", {{"d_plus", "CH1"}, {"d_minus", "CH3"}}},
                          {"pair_A", {{"d_plus", "CH2"}, {"d_minus", "CH4"}}}}));
    // Pair order first, then tree order.
    std::vector<util::Json> ids;
    for (const auto& item : step.test_items)
        ids.push_back(item["Id"]);
    // The ids keep their JSON types here, so "x1" is text and 3 is a number. A's leaves come first
    // as x1 then 3, in the order of the tree, followed by B's 7 and 9.
    EXPECT_EQ(ids, (std::vector<util::Json>{"x1", 3, 7, 9}));
    // Sorting a copy leaves the order of item_ids open; the test demands only that the four ids
    // are there, as strings.
    std::vector<std::string> item_ids = step.item_ids;
    std::sort(item_ids.begin(), item_ids.end());
    EXPECT_EQ(item_ids, (std::vector<std::string>{"3", "7", "9", "x1"}));
    // Either pattern of a grouped step leads to the text for both pairs, including the one that is
    // not the step's leading pattern.
    EXPECT_EQ(queue._get_pairs_from_code_pattern("PAIR_B_TM_5"), "A,B");
    EXPECT_EQ(queue._get_pairs_from_code_pattern("PAIR_A_TM_5"), "A,B");
}

TEST(TestQueueGroupedSelection, PairsOutsideTheGroupsStayOut) {
    TestQueue queue;
    auto a_and_c = [](std::string_view p) {
        return p.starts_with("PAIR_A_") || p.starts_with("PAIR_C_");
    };
    // B is configured but has no items, and C has items but no group. What remains is A on its
    // own.
    build(queue, tree_of_patterns(a_and_c), grouped_config("A", "B", "", ""), "oscilloscope");
    ASSERT_FALSE(queue.test_queue.empty());
    for (const auto& step : queue.test_queue) {
        EXPECT_EQ(step.pairs, (std::vector<std::string>{"A"})) << step.code_pattern;
        EXPECT_FALSE(step.is_grouped);
    }
    // A has 4 basic, 5 linear, 5 nonlinear and 1 return-loss pattern, which makes 15 steps. The
    // slave pattern exists only on D.
    EXPECT_EQ(queue.total_patterns, 15);
    // The C items stay selected, so they still count as items of the queue state.
    EXPECT_EQ(queue.total_items, 30);
}

TEST(TestQueueGroupedSelection, NoPatternInAnyGroupFallsBackToIndependent) {
    TestQueue queue;
    // The group A+B matches nothing in a tree that holds only C. Without the fallback the queue
    // would be empty although 15 items are ticked.
    build(queue, tree_of_patterns([](std::string_view p) { return p.starts_with("PAIR_C_"); }),
          grouped_config("A", "B", "", ""), "oscilloscope");
    ASSERT_EQ(queue.total_patterns, 15);
    EXPECT_EQ(queue.test_queue[0].code_pattern, "PAIR_C_TM_2_MASTER");
    // The fallback gives plain independent steps, without a trace of the unused group.
    EXPECT_FALSE(queue.test_queue[0].has_group_fields);
}

TEST(TestQueueLeaves, LeavesOfOnePatternMergeWithSortedAlgorithms) {
    TestQueue queue;
    // A leaf may name one algorithm as a string or several as an array. Both forms end up in one
    // sorted list.
    build(queue,
          tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_TIMING_JITTER_MASTER"),
                   leaf(2, "PAIR_A_TM_2_MASTER", util::Json::array({"TX_CLOCK_FREQ", "AAA"}))}),
          INDEPENDENT, "oscilloscope");
    ASSERT_EQ(queue.test_queue.size(), 1u);
    EXPECT_EQ(queue.test_queue[0].algorithms,
              (std::vector<std::string>{"AAA", "TX_CLOCK_FREQ", "TX_TIMING_JITTER_MASTER"}));
    // Numeric leaf ids are stored as strings, in tree order, even though the algorithms are
    // sorted.
    EXPECT_EQ(queue.pattern_to_item_ids.at("PAIR_A_TM_2_MASTER"),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(queue.total_items, 2);
}

TEST(TestQueueLeaves, IncompleteLeaves) {
    util::Json no_pattern = leaf(1, "", "POWER_LEVEL");
    util::Json empty_id = leaf("", "PAIR_B_TM_5", "POWER_LEVEL");
    util::Json no_algorithms = leaf(3, "PAIR_C_TM_5", nullptr);
    util::Json empty_algorithm = leaf(4, "PAIR_D_TM_5", "");
    util::Json unticked = leaf(5, "PAIR_A_TM_5", "POWER_LEVEL", false);
    TestQueue queue;
    build(queue, tree_of({no_pattern, empty_id, no_algorithms, empty_algorithm, unticked}),
          INDEPENDENT, "oscilloscope");

    // The empty-Id leaf still gets its step; the leaves without algorithms
    // get none but are counted.
    EXPECT_EQ(patterns_of(queue), (std::vector<std::string>{"PAIR_B_TM_5"}));
    // An empty id cannot refer back to a leaf, so it gets no entry in the map although its pattern
    // is measured.
    EXPECT_EQ(queue.pattern_to_item_ids.count("PAIR_B_TM_5"), 0u);
    EXPECT_EQ(queue.pattern_to_item_ids.at("PAIR_C_TM_5"), (std::vector<std::string>{"3"}));
    // The two counted items are 3 and 4. They have an id, a pattern and a tick but no algorithm;
    // the leaf with the empty id is measured but not counted, and the unticked one is neither.
    EXPECT_EQ(queue.total_items, 2);
    EXPECT_EQ(queue.total_patterns, 1);
}

// Every ticked leaf without a step is named, in tree order, with why: the
// operator must never find out from a shorter result list.
TEST(TestQueueLeftOut, TickedLeavesWithoutAStepAndWhy) {
    const util::Json tree =
        tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"),
                 leaf(2, "PAIR_C_TM_2_MASTER", "TX_CLOCK_FREQ"), leaf(3, "", "POWER_LEVEL"),
                 leaf(4, "PAIR_A_TM_5", nullptr), leaf(5, "PAIR_B_TM_9", "X"),
                 leaf(6, "PAIR_D_TM_5", "POWER_LEVEL", false)});
    using Row = std::vector<std::string>;  // id, pair, reason
    struct Case {
        const char* name;
        util::Json config;
        std::vector<Row> left_out;
        std::vector<std::string> queued;
    };
    // The same tree gives different gaps. Grouping A and B drops C as not grouped and the unknown
    // TM_9 as having no place in the layout, whereas the independent queue takes both. Leaf 6
    // appears in neither list because it is not ticked.
    const Case cases[] = {
        {"grouped A+B",
         grouped_config("A", "B", "", ""),
         {{"2", "C", "pair_not_grouped"},
          {"3", "", "no_code_pattern"},
          {"4", "A", "no_measurement"},
          {"5", "B", "unknown_test_type"}},
         {"1"}},
        {"independent",
         INDEPENDENT,
         {{"3", "", "no_code_pattern"}, {"4", "A", "no_measurement"}},
         {"1", "5", "2"}},
    };
    for (const Case& c : cases) {
        TestQueue queue;
        queue.build(tree, config::run_settings_of(c.config));
        std::vector<Row> rows;
        for (const auto& item : queue.left_out)
            rows.push_back({item.id, item.pair, std::string(reason_name(item.reason))});
        EXPECT_EQ(rows, c.left_out) << c.name;
        // The queued ids come in step order and not in tree order: in the independent case leaf 5
        // on pair B precedes leaf 2 on pair C.
        EXPECT_EQ(queue.queued_item_ids(), c.queued) << c.name;
    }
}

TEST(TestQueueLeaves, EmptyOrBrokenTreeGivesAnEmptyQueue) {
    // The three inputs are an empty list, an object in place of a list, and null. All of them must
    // give an empty queue and no exception.
    for (const util::Json& tree : {util::Json::array(), util::Json::object(), util::Json()}) {
        TestQueue queue;
        build(queue, tree, INDEPENDENT, "oscilloscope");
        EXPECT_TRUE(queue.test_queue.empty());
        EXPECT_EQ(queue.total_items, 0);
        EXPECT_EQ(queue.total_patterns, 0);
        // With no queue at all the answer is nullopt. A queue that merely lacks the pattern
        // answers with an empty string, so callers can tell the two apart.
        EXPECT_EQ(queue._get_pairs_from_code_pattern("PAIR_A_TM_5"), std::nullopt);
    }
}

TEST(TestQueuePairs, PairTextOfAPattern) {
    TestQueue queue;
    build(queue, tree_of({leaf(1, "PAIR_C_TM_5", "POWER_LEVEL")}), INDEPENDENT, "oscilloscope");
    EXPECT_EQ(queue._get_pairs_from_code_pattern("PAIR_C_TM_5"), "C");
    // A is a valid pair, but its pattern has no step in this queue.
    EXPECT_EQ(queue._get_pairs_from_code_pattern("PAIR_A_TM_5"), "");
}

TEST(TestQueueMultiPairConfig, LayoutFromTheConfiguration) {
    const auto off = multi_pair_config(util::Json::object());
    EXPECT_FALSE(off.enabled);
    EXPECT_TRUE(off.pair_groups.empty());

    // The same pair in both places counts once and takes the channels of the first place. The
    // channel keys are absent here, so CH1 and CH3 are the built-in defaults, and the missing
    // pair2_2_select is treated like an empty one.
    const auto one = multi_pair_config(
        {{"pair1_1_select", "C"}, {"pair2_1_select", "C"}, {"pair1_2_select", ""}});
    ASSERT_TRUE(one.enabled);
    ASSERT_EQ(one.pair_groups.size(), 1u);
    EXPECT_EQ(one.pair_groups[0].group_id, "group_pair1");
    EXPECT_EQ(one.pair_groups[0].pairs, (std::vector<std::string>{"C"}));
    EXPECT_EQ(one.pair_groups[0].channel_mapping,
              (util::Json{{"pair_C", {{"d_plus", "CH1"}, {"d_minus", "CH3"}}}}));

    // Only group 2 has pairs: it is the only group.
    const auto second = multi_pair_config(grouped_config("", "", "D", "A"));
    ASSERT_EQ(second.pair_groups.size(), 1u);
    // The group keeps its own number even when it is the only one, so its id still points at the
    // configuration fields it came from.
    EXPECT_EQ(second.pair_groups[0].group_id, "group_pair2");
    // The pairs stay in configured order at this level, because the order decides the channel set.
    // The sorting by letter happens only in the step.
    EXPECT_EQ(second.pair_groups[0].pairs, (std::vector<std::string>{"D", "A"}));

    EXPECT_FALSE(multi_pair_config(grouped_config("", "", "", "")).enabled);
}

TEST(TestQueueRules, NeedsGroupPairTest) {
    struct Case {
        const char* type;
        std::vector<std::string> pairs;
        const char* p11;
        const char* method;
        bool expected;
    };
    const std::vector<std::string> ab = {"A", "B"};
    // Grouping needs more than one pair, a selection other than "A/B/C/D", and a type that can be
    // captured on two pairs at once. Return loss, slave and nonlinear types fail the last
    // condition. Linear TM4 depends on the instrument: it is grouped unless the method is the
    // spectrum analyzer, and an empty method counts as not being the analyzer.
    const Case cases[] = {
        {"TM_2_MASTER", {"A"}, "A", "oscilloscope", false},
        {"TM_2_MASTER", ab, "A/B/C/D", "oscilloscope", false},
        {"TM_2_MASTER", ab, "A", "oscilloscope", true},
        {"TM_6_NEGATIVE", ab, "A", "spectrum_analyzer", true},
        {"TM_5", ab, "A", "oscilloscope", true},
        {"TM_5_RL", ab, "A", "oscilloscope", false},
        {"TM_3_SLAVE", ab, "A", "oscilloscope", false},
        {"TM_4_P2_NONLINEAR", ab, "A", "oscilloscope", false},
        {"TM_4_P2", ab, "A", "oscilloscope", true},
        {"TM_4_P2", ab, "A", "", true},
        {"TM_4_P2", ab, "A", "spectrum_analyzer", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestQueue::needs_group_pair_test(c.type, c.pairs, c.p11, c.method), c.expected)
            << c.type << " " << c.pairs.size() << " " << c.p11 << " " << c.method;
    }
}

TEST(TestQueueRules, TestGroups) {
    // The 16 known types are the 4 basic, 5 linear TM4 and 5 nonlinear TM4 ones, plus the slave
    // and return-loss types.
    EXPECT_EQ(TestQueue::_get_test_type_execution_order().size(), 16u);
    struct Case {
        const char* type;
        int oscilloscope;
        int spectrum_analyzer;
    };
    // Only linear TM4 changes its group with the instrument, from 1 to 2. An unknown type such as
    // TM_9 falls into group 1, so it runs with the basic patterns and is not lost.
    const Case cases[] = {{"TM_2_MASTER", 1, 1}, {"TM_4_P3", 1, 2}, {"TM_4_P3_NONLINEAR", 3, 3},
                          {"TM_3_SLAVE", 4, 4},  {"TM_5_RL", 5, 5}, {"TM_9", 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(TestQueue::_get_test_group(c.type, "oscilloscope"), c.oscilloscope) << c.type;
        EXPECT_EQ(TestQueue::_get_test_group(c.type, "spectrum_analyzer"), c.spectrum_analyzer)
            << c.type;
    }
}

}  // namespace
}  // namespace kesta::sequencer

namespace kesta::sequencer {
namespace {

// A capture outside a test holds one step: two pairs take the channel sets
// of the configured group that holds both, else set 1 and set 2 in order.
TEST(TestQueueHoldOnly, OneStepOnTheChannelsTheConfigurationGivesIt) {
    // The leaf for A is unticked on purpose: a capture has to work for a pattern the operator did
    // not select for the test.
    const util::Json tree =
        tree_of({leaf(1, "PAIR_A_TM_5", "POWER_LEVEL", false),
                 leaf(2, "PAIR_C_TM_5", "POWER_LEVEL"), leaf(3, "PAIR_B_TM_5", "POWER_LEVEL")});
    // The pairs are given in reverse letter order, so a mapping taken from the configuration
    // differs from one taken from sorted letters.
    const util::Json group_ca = grouped_config("C", "A", "", "");
    struct Case {
        const char* name;
        util::Json config;
        std::vector<std::string> patterns;
        util::Json mapping;
    };
    // In the second case the patterns arrive as A, C, but the group puts C on CH1/CH3 and A on
    // CH2/CH4, and the group wins. In the third case B is in no group, so the order of the call
    // decides: B gets the first set and A the second. A single pattern gets no mapping at all.
    const Case cases[] = {
        {"one pattern", group_ca, {"PAIR_A_TM_5"}, util::Json::object()},
        {"the group holding both pairs",
         group_ca,
         {"PAIR_A_TM_5", "PAIR_C_TM_5"},
         {{"pair_C", {{"d_plus", "CH1"}, {"d_minus", "CH3"}}},
          {"pair_A", {{"d_plus", "CH2"}, {"d_minus", "CH4"}}}}},
        {"no group holds them",
         group_ca,
         {"PAIR_B_TM_5", "PAIR_A_TM_5"},
         {{"pair_B", {{"d_plus", "CH1"}, {"d_minus", "CH3"}}},
          {"pair_A", {{"d_plus", "CH2"}, {"d_minus", "CH4"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue queue;
        queue.hold_only(c.patterns, config::run_settings_of(c.config), tree);
        // The assertion stops the test before the pointer is dereferenced below.
        ASSERT_NE(queue.current_step(), nullptr);
        const TestStep& step = *queue.current_step();
        EXPECT_EQ(queue.total_patterns, 1);
        // The leading pattern is the first one passed in. In the third case that is B's, so the
        // step is not reordered by letter as a built queue's would be.
        EXPECT_EQ(step.code_pattern, c.patterns.front());
        EXPECT_EQ(step.is_grouped, c.patterns.size() > 1);
        EXPECT_EQ(step.channel_mapping, c.mapping);
        // An unticked item of the pattern gets the capture's paths too.
        EXPECT_EQ(queue.pattern_to_item_ids.count("PAIR_A_TM_5"), 1u);
    }
}

}  // namespace
}  // namespace kesta::sequencer
