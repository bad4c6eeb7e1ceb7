/*
 * Decides whether a test may start and turns the operator's answer about already cached results
 * into a start. A first request passes the scope, settings, selection and overlap checks and ends
 * in an error, a question, a plan or a start. The operator's choice comes back in a second call;
 * that path and the resume path meet in one start helper, which unticks skipped items in the
 * shared item tree and ticks them again afterwards. The result cache is optional: without one the
 * overlap check and the removal of results are passed over.
 */
#include "host/implement.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "config/item_tree.hpp"
#include "config/run_settings.hpp"
#include "results/report_dict.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/text_values.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::host {

using util::Json;

namespace {

// Sets IsChecked on every node of the tree whose Id is in `ids`, at any
// depth; answers the ids of the nodes it changed.
void mark_nodes(Json& nodes, const std::set<std::string>& ids, bool checked,
                std::set<std::string>& changed) {
    if (!nodes.is_array()) return;
    for (auto& node : nodes) {
        if (!node.is_object()) continue;
        const std::string id = config::item_id_text(node);
        // A node already in the wanted state is not reported as changed, and the restore in
        // start_skipping relies on that. With ids {A, B}, A ticked and B not, unticking reports A
        // alone, so B is not ticked by mistake later.
        if (!id.empty() && ids.count(id) != 0 && config::node_flag(node, "IsChecked") != checked) {
            node["IsChecked"] = checked;
            changed.insert(id);
        }
        // Goes down whether or not the node itself matched, so a parent and its child can both be
        // changed.
        if (node.contains("children")) mark_nodes(node["children"], ids, checked, changed);
    }
}

}  // namespace

Implement::Implement(config::ConfigStore& store) : store_(store), test_manager_(store) {
    sequencer::use_instrument_scripts(test_manager_);
}

void Implement::set_push_endpoint(util::PushEndpoint* endpoint) {
    push_endpoint_ = endpoint;
    test_manager_.set_push_endpoint(endpoint);
}

void Implement::set_executor(boost::asio::any_io_executor loop) {
    test_manager_.set_executor(std::move(loop));
}

util::Json Implement::load_run_data() {
    return test_manager_.get_ui_snapshot();
}

util::Json Implement::load_ui_status_only() {
    return test_manager_.get_ui_snapshot();
}

boost::asio::awaitable<util::Json> Implement::load_run_data_async() {
    co_return co_await test_manager_.get_current_ui_data();
}

std::string Implement::message(const std::string& key, const Json& params) {
    return sequencer::as_text(test_manager_._get_text({"messages", key}, params));
}

Json Implement::error(const std::string& key, const Json& params) {
    return Json{{"status", "error"}, {"message", message(key, params)}};
}

std::optional<Json> Implement::start_settings_refusal() {
    const auto refusal = config::read_run_settings(store_.load_config(false)).refusal;
    if (!refusal) return std::nullopt;
    return error(refusal->message_key, refusal->params);
}

boost::asio::awaitable<Json> Implement::start_test_with_overlap_check(bool confirm_plan) {
    std::string failure;
    try {
        // Without a selection there is nothing to connect for.
        test_manager_.prepare_test_items();
        // Asked after prepare_test_items has run; the connection is attempted only when the scope
        // is needed.
        if (test_manager_.is_need_scope_test() &&
            !co_await test_manager_.instruments()._connect_scope(true)) {
            co_return error("cannot_connect_device", {{"device_type", message("Oscilloscope")}});
        }
        if (auto invalid = start_settings_refusal()) co_return *invalid;

        // Holds copies of the leaves, since get_checked_items hands out pointers to nodes it does
        // not copy.
        Json checked = Json::array();
        for (const Json* leaf : config::get_checked_items(store_.load_items()))
            checked.push_back(*leaf);
        if (checked.empty()) co_return error("no_test_items_selected");

        if (result_cache_ != nullptr) {
            const Json overlapping = result_cache_->check_overlapping_items(checked);
            if (!overlapping.empty()) {
                Json records = Json::array();
                for (const auto& item : overlapping) {
                    const Json* entry = result_cache_->get_test_result(item["Id"]);
                    // A named object, because e refers to it while the record is built. A missing
                    // or malformed entry is thereby reported with counts 0 and status "UNKNOWN".
                    const Json none = Json::object();
                    const Json& e = entry != nullptr && entry->is_object() ? *entry : none;
                    records.push_back(
                        {{"id", item["Id"]},
                         {"name", item.value("TestItem", std::string())},
                         {"cached_test_count", e.value("test_count", 0)},
                         {"cached_failure_count", e.value("failure_count", 0)},
                         {"cached_status", e.value("status", std::string("UNKNOWN"))}});
                }
                Json answer{{"status", "overlap_detected"},
                            {"message", message("overlap_detected")},
                            {"overlapping_items", std::move(records)}};
                // An overlap takes precedence over the plan: the answer keeps the status
                // "overlap_detected" and carries the plan as one of its fields.
                if (confirm_plan) answer["plan"] = test_manager_.test_plan();
                co_return answer;
            }
        }
        if (confirm_plan) {
            Json plan = test_manager_.test_plan();
            plan["status"] = "confirm_plan";
            co_return plan;
        }
        // Awaited inside the try, so an exception thrown by the start itself is also answered as
        // "repeat_check_failed".
        co_return co_await test_manager_.start_test();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    util::error("开始测试前检查失败:", failure);
    co_return error("repeat_check_failed", {{"error", failure}});
}

// The parameters are taken by value so that they live in the coroutine frame and survive each
// suspension.
boost::asio::awaitable<Json> Implement::start_test_with_choice(std::string choice, Json ids) {
    std::vector<std::string> id_texts;
    std::string failure;
    try {
        if (ids.is_array()) {
            for (const auto& id : ids)
                id_texts.push_back(results::id_text(id));
        }
        // Recorded before the choice is acted on, "cancel" included. Ids that are not an array
        // leave the list empty.
        auto& record = test_manager_.overlap_choice();
        record.user_choice_for_overlapping_items = choice;
        record.global_overlapping_item_ids = id_texts;
        if (choice == "override" && result_cache_ != nullptr) {
            // The interrupted test's trials go with them: it can no longer go on.
            co_await test_manager_.discard_interrupted_test();
            // The removals go into one change of the cache. A refusal is thrown on to the handler
            // below, so no test starts over results that could not be removed.
            const auto refused = co_await result_cache_->change([&](results::CacheEdit& edit) {
                for (const auto& id : id_texts)
                    edit.remove_test_item(id);
            });
            if (refused) throw std::runtime_error(refused->text);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        util::error("按选择开始测试失败:", failure);
        co_return error("test_start_failed", {{"error", failure}});
    }
    if (choice == "cancel") {
        co_return Json{{"status", "cancelled"}, {"message", message("user_cancelled_test")}};
    }
    std::vector<std::string> skip;
    // Just "skip" passes ids on; "append" and "override" start with an empty list, which leaves
    // the tree as it is.
    if (choice == "skip") skip = std::move(id_texts);
    co_return co_await start_skipping(std::move(skip), false);
}

boost::asio::awaitable<Json> Implement::resume_test() {
    std::vector<std::string> skip;
    // Without an interrupted test the settings check is passed over, and the sequencer's own
    // resume gives the answer.
    if (const auto record = test_manager_.interrupted_test()) {
        if (auto invalid = start_settings_refusal()) co_return *invalid;
        if (record->overlap_choice == "skip") skip = record->overlapping_item_ids;
    }
    co_return co_await start_skipping(std::move(skip), true);
}

boost::asio::awaitable<Json> Implement::start_skipping(std::vector<std::string> skip, bool resume) {
    std::string failure;
    std::set<std::string> skipped;
    // Stays empty when the start threw; that is how the end of the method tells an answer from a
    // failure.
    std::optional<Json> answer;
    try {
        // The skipped items leave this test's queue only: the cached tree is
        // changed around the start, the items file never.
        if (!skip.empty())
            mark_nodes(store_.load_items(), {skip.begin(), skip.end()}, false, skipped);
        // g++ 12 mishandles co_await inside a conditional expression.
        if (resume) {
            Json started = co_await test_manager_.resume_test();
            answer = std::move(started);
        } else {
            Json started = co_await test_manager_.start_test();
            answer = std::move(started);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // However the start went, the skipped items are ticked again.
    if (!skipped.empty()) {
        // Filled because mark_nodes needs somewhere to report; nobody reads it. The tree is
        // fetched again here instead of holding a reference across the co_await.
        std::set<std::string> restored;
        mark_nodes(store_.load_items(), skipped, true, restored);
    }
    if (answer) co_return std::move(*answer);
    util::error("按选择开始测试失败:", failure);
    co_return error("test_start_failed", {{"error", failure}});
}

void Implement::clear_all_caches() {
    test_manager_.overlap_choice().clear();
    if (result_cache_ != nullptr) {
        // An exception from the result cache is caught here so that the configuration cache is
        // still cleared below.
        try {
            result_cache_->clear_cache();
        } catch (const std::exception& e) {
            util::error("清除测试结果缓存失败:", e.what());
        }
    }
    store_.clear_config_cache();
    util::info("已清除所有缓存");
}

}  // namespace kesta::host
