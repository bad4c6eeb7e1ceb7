/*
 * Builds test item trees for the sequencer tests, in the shape of a single checked group with
 * leaves below it. leaf makes one item, tree_of wraps the items, and the pattern functions produce
 * a leaf for each code pattern they let through.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/code_patterns.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer::testing {

// An empty pattern or null algorithms leave the key out altogether, which differs from an item
// that has the key with an empty value.
inline util::Json leaf(util::Json id, std::string_view pattern, util::Json algorithms,
                       bool checked = true) {
    util::Json node{{"Id", std::move(id)},
                    {"TestItem", "item " + std::string(pattern)},
                    {"IsChecked", checked},
                    {"IsLeaf", true}};
    if (!pattern.empty()) node["CodePattern"] = pattern;
    if (!algorithms.is_null()) node["Algorithms"] = std::move(algorithms);
    return node;
}

inline util::Json tree_of(std::vector<util::Json> leaves) {
    util::Json group{{"Name", "group"}, {"IsChecked", true}, {"IsLeaf", false}};
    group["children"] = std::move(leaves);
    return util::Json::array({group});
}

// One selected leaf per pattern that passes `keep`, with the pattern's own
// algorithms, in reverse enumeration order so that the queue order cannot
// come from the tree order.
template <typename Keep>
util::Json tree_of_patterns(Keep keep) {
    std::vector<util::Json> leaves;
    int id = 1;
    for (auto it = config::CODE_PATTERNS.rbegin(); it != config::CODE_PATTERNS.rend(); ++it, ++id) {
        // The step to the next id still runs after continue, so a pattern keeps its id whatever
        // the filter drops. The last pattern has id 1.
        if (!keep(*it)) continue;
        util::Json algorithms = util::Json::array();
        for (auto name : config::algorithms_for_pattern(*it))
            algorithms.push_back(name);
        leaves.push_back(leaf(id, *it, algorithms));
    }
    return tree_of(std::move(leaves));
}

inline util::Json all_patterns_tree() {
    return tree_of_patterns([](std::string_view) { return true; });
}

}  // namespace kesta::sequencer::testing
