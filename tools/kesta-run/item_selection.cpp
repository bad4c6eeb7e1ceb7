/*
 * Walks the station's item tree recursively, either to list its leaves or to rewrite the IsChecked
 * flags. One walk, mark(), serves both selections: select_items() gives it the wanted ids, and
 * select_all() gives no ids but acts as if an ancestor of the whole tree had been named. Both
 * change their own tree and hand it back.
 */
#include "kesta-run/item_selection.hpp"

#include "kesta-run/json_fields.hpp"

#include <algorithm>
#include <set>

namespace kesta::run {

namespace {

// A boolean IsLeaf decides by itself; without one, a node is a leaf when it has no children array
// or an empty one.
bool is_leaf(const util::Json& node) {
    if (node.contains("IsLeaf") && node["IsLeaf"].is_boolean()) return node["IsLeaf"].get<bool>();
    return !node.contains("children") || !node["children"].is_array() || node["children"].empty();
}

util::Json* children_of(util::Json& node) {
    if (!node.is_object() || !node.contains("children") || !node["children"].is_array())
        return nullptr;
    return &node["children"];
}

void collect(const util::Json& nodes, std::vector<ItemLeaf>& out) {
    if (!nodes.is_array()) return;
    for (const auto& node : nodes) {
        if (!node.is_object()) continue;
        if (is_leaf(node)) {
            out.push_back(
                {id_text(node.is_object() ? node.value("Id", util::Json()) : util::Json()),
                 text_of(node, "TestItem"), text_of(node, "CodePattern"),
                 node.value("IsChecked", false)});
        } else if (node.contains("children")) {
            collect(node["children"], out);
        }
    }
}

// Marks the leaves below `nodes`: every one when `inside` (an ancestor was
// named), else the named ones; answers whether any came out checked.
bool mark(util::Json& nodes, const std::set<std::string>& ids, bool inside,
          std::set<std::string>& seen) {
    bool any = false;
    if (!nodes.is_array()) return false;
    for (auto& node : nodes) {
        if (!node.is_object()) continue;
        const std::string id =
            id_text(node.is_object() ? node.value("Id", util::Json()) : util::Json());
        const bool named = ids.count(id) > 0;
        // Noted for groups as well as leaves, and below a named ancestor too, so an id found
        // anywhere in the tree is not reported as unknown.
        if (named) seen.insert(id);
        bool checked;
        if (is_leaf(node)) {
            checked = inside || named;
        } else {
            util::Json* kids = children_of(node);
            // A group's flag comes from its children alone: a named group without a children array
            // stays unchecked.
            checked = kids && mark(*kids, ids, inside || named, seen);
        }
        node["IsChecked"] = checked;
        any = any || checked;
    }
    return any;
}

}  // namespace

std::vector<ItemLeaf> item_leaves(const util::Json& tree) {
    std::vector<ItemLeaf> out;
    collect(tree, out);
    return out;
}

SelectionResult select_items(util::Json tree, const std::vector<std::string>& ids) {
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::set<std::string> seen;
    mark(tree, wanted, false, seen);
    SelectionResult out;
    // Keeps the order of the request and lists a repeated id once: "9", "9", "7", all absent from
    // the tree, give "9", "7".
    for (const auto& id : ids)
        if (!seen.count(id) &&
            std::find(out.unknown.begin(), out.unknown.end(), id) == out.unknown.end())
            out.unknown.push_back(id);
    out.tree = std::move(tree);
    return out;
}

util::Json select_all(util::Json tree) {
    std::set<std::string> seen;
    mark(tree, {}, true, seen);
    return tree;
}

}  // namespace kesta::run
