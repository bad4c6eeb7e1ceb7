/*
 * Walks a small tree of test items and checks which leaves, patterns, ids and algorithm names the
 * item functions pull out of it. A tick matters on the leaf itself: ticks on groups neither select
 * nor block what lies below them. Results follow tree order from parent to child, and malformed
 * nodes are passed over instead of raising an error.
 */
#include "config/item_tree.hpp"

#include <gtest/gtest.h>

namespace cfg = kesta::config;
using kesta::util::Json;

namespace {

// The Id is taken as Json so that a test can mix number and text ids.
Json leaf(Json id, const char* pattern, bool checked) {
    return Json{{"Id", std::move(id)}, {"TestItem", "item"},   {"CodePattern", pattern},
                {"Algorithms", "X"},   {"IsChecked", checked}, {"IsLeaf", true}};
}

// Turns node pointers into id texts so that a selection can be compared as one list, order
// included.
std::vector<std::string> ids(const std::vector<const Json*>& nodes) {
    std::vector<std::string> out;
    for (auto* n : nodes)
        out.push_back(cfg::item_id_text(*n));
    return out;
}

// Group 1 (ticked) holds 2 (unticked) and group 3 with 4 (ticked) and 5
// (unticked); root leaf 6 is ticked and has a ticked child 7; root group 8 is
// ticked but all its leaves are not.
Json sample_tree() {
    // This group has no IsChecked at all, yet its ticked leaf 4 must still be found; leaf 5
    // carries a text id among numeric ones.
    Json g3{
        {"Name", "g3"},
        {"IsLeaf", false},
        {"children", Json::array({leaf(4, "PAIR_A_TM_5", true), leaf("5", "PAIR_B_TM_5", false)})}};
    Json g1{{"Name", "g1"},
            {"IsChecked", true},
            {"IsLeaf", false},
            {"children", Json::array({leaf(2, "PAIR_A_TM_5", false), g3})}};
    // A leaf with children is both reported itself and descended into, hence 6 before 7.
    Json l6 = leaf(6, "PAIR_A_TM_5", true);
    l6["children"] = Json::array({leaf(7, "PAIR_C_TM_5_RL", true)});
    Json g8{{"Name", "g8"},
            {"IsChecked", true},
            {"IsLeaf", false},
            {"children", Json::array({leaf(9, "PAIR_A_TM_2_MASTER", false)})}};
    return Json::array({g1, l6, g8});
}

TEST(ItemTree, TraversalsInTreeOrder) {
    const Json tree = sample_tree();
    EXPECT_EQ(ids(cfg::get_checked_items(tree)), (std::vector<std::string>{"4", "6", "7"}));
    EXPECT_EQ(ids(cfg::get_all_items(tree)),
              (std::vector<std::string>{"2", "4", "5", "6", "7", "9"}));
    // Leaves 4 and 6 share a pattern, which is reported once, at its first position.
    EXPECT_EQ(cfg::get_checked_patterns(tree),
              (std::vector<std::string>{"PAIR_A_TM_5", "PAIR_C_TM_5_RL"}));
}

TEST(ItemTree, TraversalsReturnTheTreesOwnNodes) {
    Json tree = sample_tree();
    auto checked = cfg::get_checked_items(tree);
    ASSERT_EQ(checked.size(), 3u);
    (*checked[0])["IsChecked"] = false;
    // The write above went through a returned pointer, so a fresh traversal of the same tree no
    // longer finds 4. The const view exercises the traversal on a tree that may not be modified.
    EXPECT_EQ(ids(cfg::get_checked_items(std::as_const(tree))),
              (std::vector<std::string>{"6", "7"}));
}

TEST(ItemTree, OddNodesSelectNothing) {
    const Json tree = Json::array({
        Json{{"Id", 1}, {"IsChecked", true}},                     // no IsLeaf
        Json{{"Id", 2}, {"IsChecked", "yes"}, {"IsLeaf", true}},  // non-boolean
        Json{{"Id", 3}, {"IsChecked", true}, {"IsLeaf", true}, {"children", "x"}},
        Json("stray text"),
        Json{{"Id", 4}, {"IsChecked", true}, {"IsLeaf", true}, {"CodePattern", ""}},
    });
    // Node 3 stays selected although its children value is text; that value is ignored.
    EXPECT_EQ(ids(cfg::get_checked_items(tree)), (std::vector<std::string>{"3", "4"}));
    // Node 3 has no pattern and node 4 an empty one, so neither adds an entry.
    EXPECT_TRUE(cfg::get_checked_patterns(tree).empty());
    EXPECT_TRUE(cfg::get_checked_items(Json::object()).empty());
}

TEST(ItemTree, SingleTickedRootLeaf) {
    const Json tree = Json::array({leaf(1, "PAIR_B_TM_5", true)});
    EXPECT_EQ(cfg::get_checked_items(tree).size(), 1u);
    EXPECT_EQ(cfg::get_checked_patterns(tree), (std::vector<std::string>{"PAIR_B_TM_5"}));
}

TEST(ItemTree, IdTextAndAlgorithms) {
    EXPECT_EQ(cfg::item_id_text(Json{{"Id", 12}}), "12");
    EXPECT_EQ(cfg::item_id_text(Json{{"Id", "12"}}), "12");
    EXPECT_EQ(cfg::item_id_text(Json{{"Id", 1.5}}), "1.5");
    EXPECT_EQ(cfg::item_id_text(Json::object()), "");
    EXPECT_EQ(cfg::item_algorithms(Json{{"Algorithms", "POWER_LEVEL"}}),
              (std::vector<std::string>{"POWER_LEVEL"}));
    // Non-text entries in the array are dropped and the rest keep their order.
    EXPECT_EQ(cfg::item_algorithms(Json{{"Algorithms", Json::array({"A", 3, "B"})}}),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(cfg::item_algorithms(Json{{"Algorithms", ""}}).empty());
}

}  // namespace
