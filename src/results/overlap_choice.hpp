#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesta::results {

// The operator's answer for items that already have cached results. Written
// by the facade and the offline analysis, read for every item of every
// pattern run; lives on the loop like the rest of the shared state.
struct OverlapChoice {
    std::optional<std::string> user_choice_for_overlapping_items;  // override/append/skip/cancel
    std::vector<std::string> global_overlapping_item_ids;          // ids as text

    bool lists(const std::string& id) const;
    void clear();
};

// The one record of the process.
OverlapChoice& overlap_choice();

}  // namespace kesta::results
