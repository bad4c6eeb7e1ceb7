#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesta::results {

// The operator's answer for items that already have cached results. The
// sequencer keeps the one in force; every pattern run is handed a copy.
struct OverlapChoice {
    std::optional<std::string> user_choice_for_overlapping_items;  // override/append/skip/cancel
    std::vector<std::string> global_overlapping_item_ids;          // ids as text

    bool lists(const std::string& id) const;
    void clear();
};

}  // namespace kesta::results
