/*
 * Walks a JSON item tree and picks out its leaves, ticked or all, then derives texts from them.
 * One recursive collector serves the four public traversals, which differ in constness and in the
 * predicate they pass. The pattern list and the layout comparison work on the collected leaves
 * instead of walking the tree again. Members with an unexpected type are skipped or read as empty.
 */
#include "config/item_tree.hpp"

#include <algorithm>

#include "config/config_values.hpp"
#include "util/number_text.hpp"

namespace kesta::config {

namespace {

// J is deduced as Json or const Json, so the pointers carry the constness of the tree. The
// recursion goes as deep as the tree is nested.
template <typename J, typename Select>
void collect(J& nodes, std::vector<J*>& out, const Select& select) {
    if (!nodes.is_array()) return;
    for (auto& node : nodes) {
        if (!node.is_object()) continue;
        // A match does not end the descent, and neither does a miss: a ticked leaf below an
        // unticked group is still found.
        if (select(node)) out.push_back(&node);
        auto children = node.find("children");
        if (children != node.end() && children->is_array() && !children->empty())
            collect(*children, out, select);
    }
}

bool is_selected(const util::Json& node) {
    return node_flag(node, "IsChecked") && node_flag(node, "IsLeaf");
}

bool is_leaf(const util::Json& node) {
    return node_flag(node, "IsLeaf");
}

}  // namespace

bool node_flag(const util::Json& node, const char* key) {
    if (!node.is_object()) return false;
    auto it = node.find(key);
    return it != node.end() && it->is_boolean() && it->get<bool>();
}

std::vector<util::Json*> get_checked_items(util::Json& tree) {
    std::vector<util::Json*> out;
    collect(tree, out, is_selected);
    return out;
}

std::vector<const util::Json*> get_checked_items(const util::Json& tree) {
    std::vector<const util::Json*> out;
    collect(tree, out, is_selected);
    return out;
}

std::vector<util::Json*> get_all_items(util::Json& tree) {
    std::vector<util::Json*> out;
    collect(tree, out, is_leaf);
    return out;
}

std::vector<const util::Json*> get_all_items(const util::Json& tree) {
    std::vector<const util::Json*> out;
    collect(tree, out, is_leaf);
    return out;
}

std::vector<std::string> get_checked_patterns(const util::Json& tree) {
    std::vector<std::string> patterns;
    for (const util::Json* item : get_checked_items(tree)) {
        auto it = item->find("CodePattern");
        if (it == item->end() || !it->is_string()) continue;
        const auto& pattern = it->get_ref<const std::string&>();
        if (pattern.empty()) continue;
        // A linear search instead of a set keeps first-seen order: A, B, A gives A, B.
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end())
            patterns.push_back(pattern);
    }
    return patterns;
}

std::string item_id_text(const util::Json& node) {
    if (!node.is_object()) return {};
    auto it = node.find("Id");
    if (it == node.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_float()) return util::full_precision(it->get<double>());
    // Integers and other remaining types use their JSON form, so the number 7 and the text "7"
    // both give 7 without quotes.
    return it->dump();
}

std::vector<std::string> item_algorithms(const util::Json& node) {
    std::vector<std::string> out;
    if (!node.is_object()) return out;
    auto it = node.find("Algorithms");
    if (it == node.end()) return out;
    // An empty single text means no algorithm, whereas empty texts inside an array are kept as
    // entries.
    if (it->is_string()) {
        if (!it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto& name : *it)
            if (name.is_string()) out.push_back(name.get<std::string>());
    }
    return out;
}

// Compares leaves by position only. Groups are ignored, so the same leaves grouped differently
// still match, and two trees without leaves are equal.
bool same_item_layout(const util::Json& a, const util::Json& b) {
    const auto left = get_all_items(a);
    const auto right = get_all_items(b);
    // Must come first, because the loop uses the index of `left` on `right` too.
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const util::Json& x = *left[i];
        const util::Json& y = *right[i];
        // Compares normalized forms: Id 7 equals "7", Algorithms "A" equals ["A"], and a missing
        // CodePattern equals an empty one.
        if (item_id_text(x) != item_id_text(y) || item_algorithms(x) != item_algorithms(y) ||
            text_value(x, "CodePattern") != text_value(y, "CodePattern"))
            return false;
    }
    return true;
}

}  // namespace kesta::config
