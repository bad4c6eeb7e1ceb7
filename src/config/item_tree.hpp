#pragma once

#include <string>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::config {

// Traversals return the nodes of the given tree itself (pointers into it),
// in tree order: depth first, a node before its children. They stay valid
// while the tree is not restructured.

// Leaves with IsChecked and IsLeaf both true. A ticked group selects nothing.
std::vector<util::Json*> get_checked_items(util::Json& tree);
std::vector<const util::Json*> get_checked_items(const util::Json& tree);
// Every leaf, ticked or not.
std::vector<util::Json*> get_all_items(util::Json& tree);
std::vector<const util::Json*> get_all_items(const util::Json& tree);

// Distinct CodePattern texts of the selected leaves, in first-seen order;
// leaves without one are skipped.
std::vector<std::string> get_checked_patterns(const util::Json& tree);

// A node's Id in its text form ("7" for 7 and for "7"); empty when absent.
std::string item_id_text(const util::Json& node);

// The node's Algorithms: one name, or every text of an array of names.
std::vector<std::string> item_algorithms(const util::Json& node);

// True when both trees hold the same leaves (Id, CodePattern, Algorithms) in
// the same order, whatever is ticked: the same project layout.
bool same_item_layout(const util::Json& a, const util::Json& b);

// A node flag; missing or non-boolean values count as false.
bool node_flag(const util::Json& node, const char* key);

}  // namespace kesta::config
