#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_settings.hpp"
#include "config/test_types.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// One capture: a single code pattern, or several patterns of one test type
// captured together on the oscilloscope's two channel sets.
struct TestStep {
    std::string code_pattern;
    std::vector<std::string> algorithms;  // sorted
    bool is_grouped = false;

    // Only steps of a grouped queue carry the fields below.
    bool has_group_fields = false;
    std::vector<std::string> code_patterns;  // pair order
    std::vector<std::string> pairs;          // pair order
    std::string test_type;
    std::string group_id;
    util::Json channel_mapping = util::Json::object();
    util::Json test_items = util::Json::array();  // selected leaves: pair order, then tree order
    std::vector<std::string> item_ids;

    util::Json to_json() const;
};

struct PairGroup {
    std::string group_id;  // "group_pair1" or "group_pair2"
    std::vector<std::string> pairs;
    util::Json channel_mapping = util::Json::object();  // "pair_<letter>" -> {d_plus, d_minus}
};

struct MultiPairConfig {
    bool enabled = false;
    std::vector<PairGroup> pair_groups;
};

// A ticked item that no step of the queue measures, and why.
struct LeftOutItem {
    enum class Reason {
        no_code_pattern,    // the leaf names no capture
        no_measurement,     // the leaf names no algorithm
        pair_not_grouped,   // grouped capture is on and its pair is in no capture group
        unknown_test_type,  // grouped capture is on and its test type is outside the table
    };
    std::string id;
    std::string name;  // TestItem, else Name
    std::string code_pattern;
    std::string pair;
    Reason reason;
};

std::string_view reason_name(LeftOutItem::Reason reason);

using config::SPECTRUM_ANALYZER_METHOD;

// The ordered steps the operator is walked through, and the item identities
// behind them. Built from the selected leaves of the item tree; the order
// keeps re-cabling to a minimum: fixture area first, then pair, then type.
class TestQueue {
  public:
    std::vector<TestStep> test_queue;
    // Pattern -> identities (as text) in order of first appearance.
    std::map<std::string, std::vector<std::string>> pattern_to_item_ids;
    int total_items = 0;
    int total_patterns = 0;
    int current_pattern_index = -1;
    // Ticked leaves no step measures, in tree order; the operator is told
    // before a start.
    std::vector<LeftOutItem> left_out;

    void reset();

    // Rebuilds the queue from the item tree (array of root nodes). The
    // caller decides whether a rebuild is allowed.
    void build(const util::Json& item_tree, const config::RunSettings& settings);

    // A queue of one step at its start, for a capture outside a test:
    // `patterns` holds one pattern, or two of one test type on two pairs,
    // captured together on the channel sets of the configured group that
    // holds both (else set 1, then set 2). Every item of the patterns,
    // ticked or not, is the step's.
    void hold_only(const std::vector<std::string>& patterns, const config::RunSettings& settings,
                   const util::Json& item_tree);

    const TestStep* current_step() const;
    // The code patterns of each step, in queue order.
    std::vector<std::vector<std::string>> step_patterns() const;

    // The identities of the items the steps measure, once each, in queue
    // order: a step's own item_ids, else those of its pattern.
    std::vector<std::string> queued_item_ids() const;
    // The identities one step measures.
    std::vector<std::string> item_ids_of(const TestStep& step) const;

    // Pairs of the step holding `pattern`: "A" for a single-pair step, "A,B"
    // for a grouped one, "" when no step holds it; absent for an empty queue.
    std::optional<std::string> _get_pairs_from_code_pattern(std::string_view pattern) const;

    static MultiPairConfig _get_tc1_multi_pair_config(const config::RunSettings& settings);
    static const std::vector<std::string>& _get_test_type_execution_order();
    // 1 for a test type outside the table.
    static int _get_test_group(std::string_view test_type, std::string_view linearity_test_method);
    // False for a test type outside the table.
    static bool needs_group_pair_test(std::string_view test_type,
                                      const std::vector<std::string>& pairs,
                                      std::string_view pair1_1_select,
                                      std::string_view linearity_test_method);
};

}  // namespace kesta::sequencer
