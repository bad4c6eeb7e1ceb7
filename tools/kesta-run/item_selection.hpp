#pragma once

#include <string>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::run {

// A leaf of the station's item tree (Id as text, as the station compares it).
struct ItemLeaf {
    std::string id;
    std::string name;          // TestItem
    std::string code_pattern;  // CodePattern
    bool checked = false;
};

// The tree's leaves in tree order.
std::vector<ItemLeaf> item_leaves(const util::Json& tree);

struct SelectionResult {
    util::Json tree;                   // with the selection applied
    std::vector<std::string> unknown;  // ids that name no node
};

// The tree with exactly the leaves below the named nodes checked (a leaf
// names itself, a group all its leaves) and each group checked when one of
// its children is.
SelectionResult select_items(util::Json tree, const std::vector<std::string>& ids);

// Every leaf checked.
util::Json select_all(util::Json tree);

}  // namespace kesta::run
