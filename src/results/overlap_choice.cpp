/*
 * Looks up ids in the operator's overlap answer and resets it; choice and ids are cleared together
 * because decide_overlap needs both.
 */
#include "results/overlap_choice.hpp"

#include <algorithm>

namespace kesta::results {

bool OverlapChoice::lists(const std::string& id) const {
    return std::find(global_overlapping_item_ids.begin(), global_overlapping_item_ids.end(), id) !=
           global_overlapping_item_ids.end();
}

void OverlapChoice::clear() {
    user_choice_for_overlapping_items.reset();
    global_overlapping_item_ids.clear();
}

}  // namespace kesta::results
