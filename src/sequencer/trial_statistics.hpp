#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::sequencer {

struct ItemVerdict {
    std::string id;
    std::string verdict;  // "PASS" or "FAIL"
};

// The final verdict of each item of one pattern over all its trials, once
// per item, in the order of `leaves` (the selected leaves of the pattern).
// Items outside `test_item_ids` are not counted. An item no trial mentions
// takes its cached verdict (`cached_status`, absent when not cached): FAIL
// stays FAIL, anything else counts as PASS.
std::vector<ItemVerdict> final_item_verdicts(
    const util::Json& leaves, const util::Json& trial_results,
    const std::vector<std::string>& test_item_ids,
    const std::function<std::optional<std::string>(const std::string& id)>& cached_status);

// What final_item_verdicts reads of one trial's analysis result (each item's
// status and verdict), small enough to keep across a restart.
util::Json trial_digest(const util::Json& trial);

}  // namespace kesta::sequencer
