/*
 * Reduces the results of repeated trials to one PASS or FAIL per item. trial_digest cuts a trial
 * down to the fields that outcome_failed reads, so final_item_verdicts gives the same verdicts
 * from digests as from full results. A single failing trial fails the item, and the cached status
 * is asked for only when no trial mentions it.
 */
#include "sequencer/trial_statistics.hpp"

#include <algorithm>
#include <set>

#include "config/item_tree.hpp"
#include "util/text.hpp"

namespace kesta::sequencer {

namespace {

bool is_fail_text(const util::Json& value, std::initializer_list<std::string_view> words) {
    if (!value.is_string()) return false;
    const std::string lower = util::ascii_lower(value.get_ref<const std::string&>());
    return std::find(words.begin(), words.end(), lower) != words.end();
}

// A trial's outcome for one item failed: its verdict, or without one its
// item status.
bool outcome_failed(const util::Json& outcome) {
    if (!outcome.is_object()) return false;
    const auto result = outcome.find("result");
    // A verdict outranks the item status: an outcome with status "failed" but result.status "pass"
    // does not count as failed.
    if (result != outcome.end() && result->is_object() && result->contains("status")) {
        return is_fail_text((*result)["status"], {"fail"});
    }
    const auto status = outcome.find("status");
    return status != outcome.end() && is_fail_text(*status, {"failed", "failure", "fail"});
}

}  // namespace

util::Json trial_digest(const util::Json& trial) {
    util::Json results = util::Json::object();
    const auto found = trial.is_object() ? trial.find("results") : trial.end();
    if (trial.is_object() && found != trial.end() && found->is_object()) {
        for (const auto& [id, outcome] : found->items()) {
            util::Json kept = util::Json::object();
            // An outcome that is no object is kept as {} and not dropped, because the mere
            // presence of its id makes final_item_verdicts treat the item as mentioned and skip
            // the cache.
            if (!outcome.is_object()) {
                results[id] = std::move(kept);
                continue;
            }
            if (auto status = outcome.find("status"); status != outcome.end())
                kept["status"] = *status;
            const auto result = outcome.find("result");
            if (result != outcome.end() && result->is_object() && result->contains("status"))
                kept["result"] = util::Json{{"status", (*result)["status"]}};
            results[id] = std::move(kept);
        }
    }
    return util::Json{{"results", std::move(results)}};
}

std::vector<ItemVerdict> final_item_verdicts(
    const util::Json& leaves, const util::Json& trial_results,
    const std::vector<std::string>& test_item_ids,
    const std::function<std::optional<std::string>(const std::string& id)>& cached_status) {
    std::vector<ItemVerdict> verdicts;
    std::set<std::string> seen;
    if (!leaves.is_array()) return verdicts;
    for (const auto& leaf : leaves) {
        const std::string id = config::item_id_text(leaf);
        // insert().second is false for an id already seen, so a repeated leaf gives no second
        // verdict.
        if (id.empty() || !seen.insert(id).second) continue;
        if (std::find(test_item_ids.begin(), test_item_ids.end(), id) == test_item_ids.end()) {
            continue;
        }
        bool mentioned = false;
        bool failed = false;
        if (trial_results.is_array()) {
            for (const auto& trial : trial_results) {
                if (!trial.is_object() || !trial.contains("results")) continue;
                const util::Json& results = trial["results"];
                if (!results.is_object() || !results.contains(id)) continue;
                mentioned = true;
                if (outcome_failed(results[id])) {
                    // One failure settles the item; with trials pass, fail, pass the third is not
                    // looked at.
                    failed = true;
                    break;
                }
            }
        }
        if (!mentioned) {
            // Both an empty callback and an uncached item give nullopt, which ends as PASS.
            const auto cached = cached_status ? cached_status(id) : std::nullopt;
            failed = cached && util::ascii_lower(*cached) == "fail";
        }
        verdicts.push_back({id, failed ? "FAIL" : "PASS"});
    }
    return verdicts;
}

}  // namespace kesta::sequencer
