/*
 * Turns the ticked items of the tree into the ordered steps of a test and answers questions about
 * them. build collects the leaves by code pattern, lays the patterns out by the configured pair
 * groups, falls back to one step per pattern when that yields nothing, and then gives each ticked
 * leaf without a step a reason. hold_only fills the same state with a single step for a capture
 * outside a test. The queries work on whichever of the two ran last. build does not touch
 * current_pattern_index, so its caller must set the position, while reset puts it at -1 and
 * hold_only at 0.
 */
#include "sequencer/test_queue.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "config/code_patterns.hpp"
#include "config/config_values.hpp"
#include "config/item_tree.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

namespace {

// As pair1_1_select this value switches pair grouping off altogether.
constexpr std::string_view ALL_PAIRS = "A/B/C/D";

// One code pattern of the selection, with what its leaves bring.
struct PatternEntry {
    std::string pattern;
    std::string test_type;
    std::string pair;
    std::set<std::string> algorithms;
    std::vector<std::string> item_ids;
    util::Json leaves = util::Json::array();
};

// A to D give 0 to 3; anything else, an empty pair included, gives 4 and sorts last.
int pair_rank(std::string_view pair) {
    static constexpr std::string_view order[] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i) {
        if (pair == order[i]) return i;
    }
    return 4;
}

// An unknown type gets 999, which puts it behind the known ones.
int type_rank(std::string_view test_type) {
    return static_cast<int>(config::test_type_order(test_type).value_or(999));
}

// Stable, so pairs outside A to D, which all rank 4, keep their order among themselves.
void sort_pairs(std::vector<std::string>& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const std::string& a, const std::string& b) {
        return pair_rank(a) < pair_rank(b);
    });
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The pair has to be read before the pattern is moved into the result; an item without a TestItem
// text goes by its Name.
LeftOutItem left_out_leaf(const util::Json& leaf, std::string pattern, LeftOutItem::Reason why) {
    std::string name = config::text_value(leaf, "TestItem");
    if (name.empty()) name = config::text_value(leaf, "Name");
    std::string pair = config::extract_pair_from_pattern_name(pattern).value_or("");
    return LeftOutItem{config::item_id_text(leaf), std::move(name), std::move(pattern),
                       std::move(pair), why};
}

}  // namespace

// The names go into the plan's JSON, so changing one changes what its readers must match. The
// return after the switch covers a value outside the enumeration.
std::string_view reason_name(LeftOutItem::Reason reason) {
    switch (reason) {
        case LeftOutItem::Reason::no_code_pattern:
            return "no_code_pattern";
        case LeftOutItem::Reason::no_measurement:
            return "no_measurement";
        case LeftOutItem::Reason::pair_not_grouped:
            return "pair_not_grouped";
        case LeftOutItem::Reason::unknown_test_type:
            return "unknown_test_type";
    }
    return "";
}

util::Json TestStep::to_json() const {
    util::Json out{
        {"code_pattern", code_pattern}, {"algorithms", algorithms}, {"is_grouped", is_grouped}};
    // This flag is separate from is_grouped: a single-pair step made from a pair group has these
    // fields while is_grouped stays false.
    if (has_group_fields) {
        out["code_patterns"] = code_patterns;
        out["pairs"] = pairs;
        out["test_type"] = test_type;
        out["group_id"] = group_id;
        out["channel_mapping"] = channel_mapping;
        out["test_items"] = test_items;
        out["item_ids"] = item_ids;
    }
    return out;
}

void TestQueue::reset() {
    test_queue.clear();
    pattern_to_item_ids.clear();
    left_out.clear();
    total_items = 0;
    total_patterns = 0;
    current_pattern_index = -1;
}

// With several patterns the first one leads: it alone supplies the algorithms and the test type.
// An empty list leaves the queue reset, without a current step.
void TestQueue::hold_only(const std::vector<std::string>& patterns,
                          const config::RunSettings& settings, const util::Json& item_tree) {
    reset();
    if (patterns.empty()) return;
    TestStep step;
    step.code_pattern = patterns.front();
    for (auto algorithm : config::algorithms_for_pattern(step.code_pattern))
        step.algorithms.emplace_back(algorithm);
    if (patterns.size() > 1) {
        step.is_grouped = true;
        step.has_group_fields = true;
        step.code_patterns = patterns;
        for (const auto& p : patterns)
            step.pairs.push_back(config::parse_pattern(p).value_or(config::ParsedPattern{}).pair);
        step.test_type =
            config::parse_pattern(step.code_pattern).value_or(config::ParsedPattern{}).test_type;
        // A configured group fits only if it contains all the captured pairs. With groups A+B and
        // C+D, patterns of C and D take the second group's channels, while A and C fit neither.
        const auto holds_both = [&](const PairGroup& group) {
            return std::all_of(step.pairs.begin(), step.pairs.end(), [&](const std::string& p) {
                return std::find(group.pairs.begin(), group.pairs.end(), p) != group.pairs.end();
            });
        };
        const MultiPairConfig layout = _get_tc1_multi_pair_config(settings);
        const auto group =
            std::find_if(layout.pair_groups.begin(), layout.pair_groups.end(), holds_both);
        if (group != layout.pair_groups.end()) {
            step.channel_mapping = group->channel_mapping;
        } else {
            // Without a fitting group, the first pattern takes the first channel set and the
            // second pattern the second. Both indexes exist because this branch needs at least two
            // patterns.
            for (std::size_t i = 0; i < 2; ++i) {
                const config::ChannelSet& set = settings.channel_sets[i];
                step.channel_mapping["pair_" + step.pairs[i]] = {{"d_plus", set.d_plus},
                                                                 {"d_minus", set.d_minus}};
            }
        }
    }
    // Reads all items where build reads the checked ones, so a capture also finds the ids of items
    // not selected for a test.
    for (const util::Json* leaf : config::get_all_items(item_tree)) {
        const auto pattern = leaf->find("CodePattern");
        const std::string id = config::item_id_text(*leaf);
        if (id.empty() || pattern == leaf->end() || !pattern->is_string() ||
            std::find(patterns.begin(), patterns.end(), pattern->get<std::string>()) ==
                patterns.end()) {
            continue;
        }
        add_unique(pattern_to_item_ids[pattern->get<std::string>()], id);
    }
    test_queue = {std::move(step)};
    total_patterns = 1;
    current_pattern_index = 0;
}

// Null before the first step (-1) and once the position has run past the end. The pointer refers
// into test_queue, so rebuilding or resetting the queue invalidates it.
const TestStep* TestQueue::current_step() const {
    if (current_pattern_index < 0 || current_pattern_index >= static_cast<int>(test_queue.size())) {
        return nullptr;
    }
    return &test_queue[static_cast<size_t>(current_pattern_index)];
}

// Steps made from pair groups carry their own ids; the others are looked up by lead pattern, and
// an unknown pattern gives an empty list.
std::vector<std::string> TestQueue::item_ids_of(const TestStep& step) const {
    if (!step.item_ids.empty()) return step.item_ids;
    const auto it = pattern_to_item_ids.find(step.code_pattern);
    return it != pattern_to_item_ids.end() ? it->second : std::vector<std::string>{};
}

// Ids come in step order without repeats, so an item that occurs in two steps is listed once.
std::vector<std::string> TestQueue::queued_item_ids() const {
    std::vector<std::string> ids;
    for (const auto& step : test_queue) {
        for (const auto& id : item_ids_of(step))
            add_unique(ids, id);
    }
    return ids;
}

std::vector<std::vector<std::string>> TestQueue::step_patterns() const {
    std::vector<std::vector<std::string>> out;
    for (const TestStep& step : test_queue)
        out.push_back(step.code_patterns.empty() ? std::vector<std::string>{step.code_pattern}
                                                 : step.code_patterns);
    return out;
}

// Follows the order of TEST_TYPES; the list is built on the first call and shared afterwards, so
// the returned reference stays valid.
const std::vector<std::string>& TestQueue::_get_test_type_execution_order() {
    static const std::vector<std::string> order = [] {
        std::vector<std::string> names;
        for (const auto& type : config::TEST_TYPES)
            names.emplace_back(type.name);
        return names;
    }();
    return order;
}

// The group can depend on the linearity method, because that selects the type's setup. Unknown
// types fall into group 1.
int TestQueue::_get_test_group(std::string_view test_type, std::string_view linearity_test_method) {
    const config::TestType* type = config::find_test_type(test_type);
    return type ? type->setup(linearity_test_method).group : 1;
}

// True when the pairs are to be captured in one step; false makes build give each pair its own.
bool TestQueue::needs_group_pair_test(std::string_view test_type,
                                      const std::vector<std::string>& pairs,
                                      std::string_view pair1_1_select,
                                      std::string_view linearity_test_method) {
    if (pairs.size() < 2 || pair1_1_select == ALL_PAIRS) return false;
    const config::TestType* type = config::find_test_type(test_type);
    // Only the oscilloscope has two channel sets; the spectrum analyzer has one input.
    return type && type->pairs_together &&
           type->setup(linearity_test_method).instrument == config::InstrumentKind::Oscilloscope;
}

// The first pair of a group is wired to channel set 0 and the second to channel set 1. Selections
// A, B, C, D for pair1_1, pair2_1, pair1_2 and pair2_2 give group_pair1 with A+B and group_pair2
// with C+D.
MultiPairConfig TestQueue::_get_tc1_multi_pair_config(const config::RunSettings& settings) {
    MultiPairConfig layout;
    const std::string& p11 = settings.pair1_1_select;
    if (p11 == ALL_PAIRS) return layout;
    auto channels = [](const config::ChannelSet& set) {
        return util::Json{{"d_plus", set.d_plus}, {"d_minus", set.d_minus}};
    };
    const util::Json set1 = channels(settings.channel_sets[0]);
    const util::Json set2 = channels(settings.channel_sets[1]);

    auto make_group = [&](const char* id, const std::string& first, const std::string& second) {
        PairGroup group{id, {}, util::Json::object()};
        if (!first.empty()) {
            group.pairs.push_back(first);
            group.channel_mapping["pair_" + first] = set1;
        }
        // The same pair chosen twice stays once, on the first channel set. A second pair without a
        // first still uses the second set, since the set follows the selection and not the
        // position in the list.
        if (!second.empty() &&
            std::find(group.pairs.begin(), group.pairs.end(), second) == group.pairs.end()) {
            group.pairs.push_back(second);
            group.channel_mapping["pair_" + second] = set2;
        }
        // A group with neither pair selected is dropped, so with no selection at all the layout
        // stays disabled.
        if (!group.pairs.empty()) layout.pair_groups.push_back(std::move(group));
    };
    make_group("group_pair1", p11, settings.pair2_1_select);
    make_group("group_pair2", settings.pair1_2_select, settings.pair2_2_select);
    layout.enabled = !layout.pair_groups.empty();
    return layout;
}

// Tells two misses apart: nullopt means the queue is empty, an empty string that no step gave a
// pair for the pattern. A grouped step over A and B answers "A,B" for either of its patterns.
std::optional<std::string> TestQueue::_get_pairs_from_code_pattern(std::string_view pattern) const {
    if (test_queue.empty()) return std::nullopt;
    for (const auto& step : test_queue) {
        if (step.is_grouped) {
            bool holds = step.code_pattern == pattern ||
                         std::find(step.code_patterns.begin(), step.code_patterns.end(), pattern) !=
                             step.code_patterns.end();
            if (holds && !step.pairs.empty()) {
                std::string joined;
                for (const auto& pair : step.pairs) {
                    if (!joined.empty()) joined += ",";
                    joined += pair;
                }
                return joined;
            }
        } else if (step.code_pattern == pattern) {
            return config::extract_pair_from_pattern_name(pattern).value_or("");
        }
    }
    return std::string();
}

// Runs in three passes: collect the ticked leaves by pattern, lay the patterns out as steps, then
// explain the leaves that got none. Each result list is cleared first, so building again does not
// pile up.
void TestQueue::build(const util::Json& item_tree, const config::RunSettings& settings) {
    const std::string_view linearity_test_method = settings.linearity_test_method;
    test_queue.clear();
    pattern_to_item_ids.clear();
    left_out.clear();

    std::vector<PatternEntry> entries;  // order of first appearance
    std::map<std::string, util::Json> leaves_by_pattern;
    // Ticked leaves in tree order with the reason they have no step, once known.
    std::vector<std::pair<const util::Json*, std::optional<LeftOutItem::Reason>>> ticked;
    for (const util::Json* leaf : config::get_checked_items(item_tree)) {
        auto pattern_it = leaf->find("CodePattern");
        if (pattern_it == leaf->end() || !pattern_it->is_string() ||
            pattern_it->get_ref<const std::string&>().empty()) {
            util::warning("测试项缺少CodePattern，已跳过:", config::item_id_text(*leaf));
            ticked.emplace_back(leaf, LeftOutItem::Reason::no_code_pattern);
            continue;
        }
        // Entered without a reason for now; whether a step measures it is known only after the
        // queue is laid out.
        ticked.emplace_back(leaf, std::nullopt);
        const std::string pattern = pattern_it->get<std::string>();
        auto& leaves = leaves_by_pattern[pattern];
        if (leaves.is_null()) leaves = util::Json::array();
        leaves.push_back(*leaf);

        const auto algorithms = config::item_algorithms(*leaf);
        if (algorithms.empty()) ticked.back().second = LeftOutItem::Reason::no_measurement;
        if (!algorithms.empty()) {
            // A linear search over a vector rather than a map, because the order of first
            // appearance decides ties later on.
            auto entry = std::find_if(entries.begin(), entries.end(),
                                      [&](const PatternEntry& e) { return e.pattern == pattern; });
            if (entry == entries.end()) {
                const auto parsed =
                    config::parse_pattern(pattern).value_or(config::ParsedPattern{});
                entries.push_back(PatternEntry{pattern, parsed.test_type, parsed.pair, {}, {}, {}});
                // Taken anew because push_back may have moved the vector's storage and left the
                // old iterator dangling.
                entry = entries.end() - 1;
            }
            entry->algorithms.insert(algorithms.begin(), algorithms.end());
        }
        if (const std::string id = config::item_id_text(*leaf); !id.empty()) {
            add_unique(pattern_to_item_ids[pattern], id);
        }
    }
    // Filled in after the walk, since a later leaf can still add ids and leaves to a pattern met
    // earlier.
    for (auto& entry : entries) {
        if (auto ids = pattern_to_item_ids.find(entry.pattern); ids != pattern_to_item_ids.end()) {
            entry.item_ids = ids->second;
        }
        entry.leaves = leaves_by_pattern[entry.pattern];
    }

    const MultiPairConfig layout = _get_tc1_multi_pair_config(settings);
    if (layout.enabled) {
        const std::string& p11 = settings.pair1_1_select;
        // First pattern seen per test type and pair.
        std::map<std::string, std::map<std::string, const PatternEntry*>> by_type;
        // emplace does not overwrite, so the first pattern of a type and pair stays. The stored
        // pointers refer into entries, which must not grow from here on.
        for (const auto& entry : entries)
            by_type[entry.test_type].emplace(entry.pair, &entry);

        // Order is test group, then pair group, then type: with A+B and C+D, group 1 runs on A+B
        // and then on C+D before group 2 begins. Only group numbers 1 to 5 are visited, so a type
        // given a higher one would get no step here.
        for (int group_number = 1; group_number <= 5; ++group_number) {
            std::vector<std::string> types;
            for (const auto& type : _get_test_type_execution_order()) {
                if (by_type.count(type) &&
                    _get_test_group(type, linearity_test_method) == group_number) {
                    types.push_back(type);
                }
            }
            for (const auto& group : layout.pair_groups) {
                for (const auto& type : types) {
                    const auto& present = by_type[type];
                    std::vector<std::string> pairs;
                    // Only pairs with a ticked pattern of this type stay, which is why
                    // present.at(pair) below cannot throw.
                    for (const auto& pair : group.pairs) {
                        if (present.count(pair)) pairs.push_back(pair);
                    }
                    if (pairs.empty()) continue;
                    // Puts a group selected as B, A into the order A, B. The channels are not
                    // mixed up by this, because the mapping is keyed by pair name.
                    sort_pairs(pairs);

                    // One step per pair, with is_grouped left unset and no channel mapping filled
                    // in. For pair A of the first group the id starts with "group_pair1_single_A_"
                    // and ends with the type.
                    if (!needs_group_pair_test(type, pairs, p11, linearity_test_method)) {
                        for (const auto& pair : pairs) {
                            const PatternEntry& entry = *present.at(pair);
                            TestStep step;
                            step.code_pattern = entry.pattern;
                            step.algorithms.assign(entry.algorithms.begin(),
                                                   entry.algorithms.end());
                            step.has_group_fields = true;
                            step.code_patterns = {entry.pattern};
                            step.pairs = {pair};
                            step.test_type = type;
                            step.group_id = group.group_id + "_single_" + pair + "_" + type;
                            step.test_items = entry.leaves;
                            step.item_ids = entry.item_ids;
                            test_queue.push_back(std::move(step));
                        }
                        continue;
                    }

                    // One step captures the pairs together: algorithms, ids and leaves are merged
                    // over their patterns, and the whole group's channel mapping is taken over.
                    TestStep step;
                    std::set<std::string> algorithms;
                    step.is_grouped = true;
                    step.has_group_fields = true;
                    step.pairs = pairs;
                    step.test_type = type;
                    step.group_id = group.group_id + "_" + type;
                    step.channel_mapping = group.channel_mapping;
                    for (const auto& pair : pairs) {
                        const PatternEntry& entry = *present.at(pair);
                        step.code_patterns.push_back(entry.pattern);
                        algorithms.insert(entry.algorithms.begin(), entry.algorithms.end());
                        for (const auto& id : entry.item_ids)
                            add_unique(step.item_ids, id);
                        for (const auto& leaf : entry.leaves)
                            step.test_items.push_back(leaf);
                    }
                    // After the sort the lead is the pattern of the lowest pair, A's in a step
                    // over A and B.
                    step.code_pattern = step.code_patterns.front();
                    step.algorithms.assign(algorithms.begin(), algorithms.end());
                    test_queue.push_back(std::move(step));
                }
            }
        }
    }

    // Reached when grouping is off or no selected pattern fits a group. These steps carry no group
    // fields, so their ids are found through pattern_to_item_ids.
    if (test_queue.empty()) {
        std::vector<const PatternEntry*> order;
        for (const auto& entry : entries)
            order.push_back(&entry);
        std::stable_sort(
            order.begin(), order.end(), [&](const PatternEntry* a, const PatternEntry* b) {
                // Within a test group the pair comes before the type, so the types of pair A run
                // before those of pair B. Equal keys keep the order of the tree.
                auto key = [&](const PatternEntry* e) {
                    return std::tuple(_get_test_group(e->test_type, linearity_test_method),
                                      pair_rank(e->pair), type_rank(e->test_type));
                };
                return key(a) < key(b);
            });
        for (const PatternEntry* entry : order) {
            TestStep step;
            step.code_pattern = entry->pattern;
            step.algorithms.assign(entry->algorithms.begin(), entry->algorithms.end());
            test_queue.push_back(std::move(step));
        }
    }

    // A grouped step measures more than its lead pattern, so the patterns of its whole list count
    // as queued too.
    std::set<std::string> queued;
    for (const auto& step : test_queue) {
        queued.insert(step.code_pattern);
        queued.insert(step.code_patterns.begin(), step.code_patterns.end());
    }
    for (auto& [leaf, reason] : ticked) {
        const std::string pattern = config::text_value(*leaf, "CodePattern");
        // A reason found during the walk stays. Otherwise a known type means its pair got no step,
        // as with C ticked while only A+B is configured; a name that does not parse or has an
        // unlisted type gives unknown_test_type.
        if (!reason && queued.count(pattern) == 0) {
            const auto parsed = config::parse_pattern(pattern);
            reason = parsed && config::test_type_order(parsed->test_type)
                         ? LeftOutItem::Reason::pair_not_grouped
                         : LeftOutItem::Reason::unknown_test_type;
        }
        if (reason) left_out.push_back(left_out_leaf(*leaf, pattern, *reason));
    }

    // total_items adds up the ids of each pattern, so an id under two patterns counts twice,
    // unlike in queued_item_ids.
    total_patterns = static_cast<int>(test_queue.size());
    total_items = 0;
    for (const auto& [pattern, ids] : pattern_to_item_ids)
        total_items += static_cast<int>(ids.size());
}

}  // namespace kesta::sequencer
