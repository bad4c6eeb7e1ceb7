/*
 * Analyzes the checked items pattern by pattern, then builds the reports and answers a JSON record
 * with a status and a message. The plain start refuses a selection that overlaps cached results;
 * the start with choice first applies the operator's decision about them. Both hand over to
 * execute_analysis, which holds the busy flag while it works through the groups and stops at the
 * first that fails. Exceptions in the preparation steps become error answers.
 */
#include "sequencer/offline_analysis.hpp"

#include "config/item_tree.hpp"
#include "config/text_lookup.hpp"
#include "results/report_dict.hpp"
#include "results/standardized_result.hpp"
#include "sequencer/report_flow.hpp"
#include "sequencer/text_values.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

using util::Json;

namespace {

constexpr const char* kDroop = "Maximum Output Droop";

// A substring match, so a longer name holding the phrase counts too; an item without TestItem
// reads as empty and does not match.
bool is_droop(const Json& item) {
    return item.value("TestItem", std::string()).find(kDroop) != std::string::npos;
}

Json answer(const std::string& status, const std::string& message) {
    return Json{{"status", status}, {"message", message}};
}

// Back to "idle" on every way out of an analysis.
struct IdleOnExit {
    RunState& run;
    ~IdleOnExit() { run.set_offline_analysis_running(false); }
};

}  // namespace

OfflineAnalysis::OfflineAnalysis(config::ConfigStore& store, results::TestResultCache& cache,
                                 analysis::AlgorithmProcessor& processor, RunState& run,
                                 results::OverlapChoice& choice)
    : store_(store), cache_(cache), processor_(processor), run_(run), choice_(choice) {}

std::string OfflineAnalysis::message(const std::string& key) {
    return store_message(store_, key);
}

Json OfflineAnalysis::checked_items() {
    Json items = Json::array();
    for (const Json* node : config::get_checked_items(store_.load_items()))
        items.push_back(*node);
    return items;
}

boost::asio::awaitable<Json> OfflineAnalysis::start_offline_analysis() {
    if (run_.offline_analysis_running()) co_return answer("error", message("analysis_in_progress"));
    // The checks run in a plain function: g++ 12 mishandles co_await in try blocks.
    std::optional<Json> refusal;
    // Declared outside the lambda because a return in there leaves just the lambda; the co_return
    // after it needs the refusal and the items.
    Json items;
    [&] {
        try {
            items = checked_items();
            if (items.empty()) {
                refusal = answer("error", message("no_test_items_selected"));
                return;
            }
            // Overlaps are looked at before droop items, so a selection with both gets the overlap
            // answer, with the cached counts and status of those items.
            Json overlapping = cache_.check_overlapping_items(items);
            if (!overlapping.empty()) {
                Json records = Json::array();
                for (const auto& item : overlapping) {
                    const Json* entry = cache_.get_test_result(item["Id"]);
                    records.push_back(
                        {{"id", item["Id"]},
                         {"name", item.value("TestItem", std::string())},
                         {"cached_test_count", entry->value("test_count", 0)},
                         {"cached_failure_count", entry->value("failure_count", 0)},
                         {"cached_status", entry->value("status", std::string("UNKNOWN"))}});
                }
                refusal = answer("overlap_detected", message("overlap_detected"));
                (*refusal)["overlapping_items"] = records;
                return;
            }
            // One message names the droop items together: for A and B it starts with "A、B". A
            // single droop item refuses the whole selection here.
            std::string droop_names;
            for (const auto& item : items)
                if (is_droop(item))
                    droop_names +=
                        (droop_names.empty() ? "" : "、") + item.value("TestItem", std::string());
            if (!droop_names.empty()) refusal = answer("error", droop_names + "不支持离线分析。");
        } catch (const std::exception& e) {
            refusal = answer("error", std::string("分析失败: ") + e.what());
        }
    }();
    if (refusal) co_return *refusal;
    co_return co_await execute_analysis(std::move(items));
}

boost::asio::awaitable<Json> OfflineAnalysis::start_offline_analysis_with_choice(
    std::string choice, std::optional<Json> ids) {
    // Cancel is answered before the busy check and before anything is stored, so it works during a
    // running analysis and leaves the previous choice as it was.
    if (choice == "cancel") co_return answer("cancelled", message("user_cancelled_test"));
    if (run_.offline_analysis_running()) co_return answer("error", message("analysis_in_progress"));
    std::optional<Json> early;
    Json items;
    [&] {
        try {
            // Written to the shared object before the items are read, so the choice stays stored
            // even when this call ends early. Clearing the id list keeps ids of an earlier
            // question from being skipped now.
            choice_.user_choice_for_overlapping_items = choice;
            choice_.global_overlapping_item_ids.clear();
            if (ids && ids->is_array())
                for (const auto& id : *ids)
                    choice_.global_overlapping_item_ids.push_back(results::id_text(id));
            items = checked_items();
            if (items.empty()) {
                // An empty selection counts as success here, while start_offline_analysis answers
                // it with an error.
                early = answer("success", message("no_test_items_selected"));
                return;
            }
            // With ids 3 and 5 listed and items 3 and 4 checked, item 4 is kept. Items without an
            // Id cannot be matched and are kept too; with no ids listed the selection passes
            // unchanged.
            if (choice == "skip" && !choice_.global_overlapping_item_ids.empty()) {
                Json kept = Json::array();
                for (const auto& item : items)
                    if (!item.contains("Id") || !choice_.lists(results::id_text(item["Id"])))
                        kept.push_back(item);
                items = std::move(kept);
                if (items.empty()) early = answer("success", message("all_items_skipped"));
            }
        } catch (const std::exception& e) {
            early = answer("error", std::string("分析失败: ") + e.what());
        }
    }();
    if (early) co_return *early;
    co_return co_await execute_analysis(std::move(items));
}

boost::asio::awaitable<Json> OfflineAnalysis::execute_analysis(Json checked) {
    // The checks before it do not wait, so no second analysis can start
    // between them and here.
    run_.set_offline_analysis_running(true);
    // Lives in the coroutine frame across the waits below, so the flag is cleared on each
    // co_return and also when the pipeline or the reports throw.
    IdleOnExit idle{run_};
    std::optional<Json> early;
    Json groups;
    std::string language;
    results::AlgorithmRunner runner;
    results::PatternRunOptions options;
    [&] {
        try {
            Json rest = Json::array();
            for (const auto& item : checked) {
                // The start with choice lets droop items through, so they are dropped here and the
                // rest of the selection is still analyzed.
                if (is_droop(item)) {
                    util::info("[离线分析] 跳过不支持离线分析的测试项:",
                               item.value("TestItem", std::string()));
                    continue;
                }
                rest.push_back(item);
            }
            if (rest.empty()) {
                early = answer("success", message("no_analysis_items"));
                return;
            }
            groups = results::group_test_items_by_pattern(rest);
            if (groups.empty()) {
                early = answer("error", message("no_valid_pattern_groups"));
                return;
            }
            // Read once, so the patterns of one run share a language even if the setting changes
            // while the run waits.
            language = store_.get_language();
            runner = runner_factory_ ? runner_factory_(language)
                                     : results::dispatch_runner(processor_, store_, language);
            options.is_offline = true;
            options.language = language;
            options.report_dict_path = store_.get_report_dict_path();
            options.overlap_choice = choice_;
            options.describe_problem = input_problem_texts(store_);
        } catch (const std::exception& e) {
            early = answer("error", std::string("分析失败: ") + e.what());
        }
    }();
    if (early) co_return *early;

    Json all = Json::object();
    // One pattern is finished before the next starts. A failure ends the run without reports, and
    // its answer carries no results of the patterns done before it.
    for (const auto& [pattern, items] : groups.items()) {
        Json r = co_await results::analyze_single_pattern(pattern, items, runner, cache_, options,
                                                          push_);
        // Tested before the status, so that a failed write is reported with its path, disk state
        // and cause instead of the general pattern failure.
        if (const auto f = r.find("store_failure"); f != r.end() && f->is_object()) {
            co_return answer(
                "error",
                write_failure_text(store_, "pattern_results_not_stored",
                                   f->value("path", std::string()), f->value("disk_full", false),
                                   f->value("error", std::string()), {{"pattern", pattern}}));
        }
        if (r.value("status", "") != "success") {
            std::string why = r.value("message", std::string());
            co_return answer("error",
                             "码型 " + pattern + " 分析失败: " + (why.empty() ? "未知错误" : why));
        }
        all[pattern] = r["results"];
    }
    Json report = co_await generate_reports(store_, cache_, converters_);
    if (report.value("status", "") != "success")
        co_return answer("error", "报告生成失败: " + report.value("message", std::string()));
    // Charts the station could not write make it a station error; the
    // results stand and are answered with it.
    std::string image_error;
    // Walks patterns, then item ids, and keeps the first image error found; the message takes one.
    for (const auto& [pattern, outcomes] : all.items())
        for (const auto& [id, outcome] : outcomes.items())
            if (image_error.empty() && outcome.contains("result") &&
                outcome["result"].contains("image_error"))
                image_error = outcome["result"]["image_error"].get<std::string>();
    Json out = image_error.empty() ? answer("success", message("offline_analysis_complete"))
                                   : answer("error", store_message(store_, "charts_not_written",
                                                                   {{"error", image_error}}));
    out["results"] = all;
    out["report_path"] = report.value("html_path", std::string());
    out["result_images"] = Json::object();
    co_return out;
}

}  // namespace kesta::sequencer
