/*
 * Turns the algorithm results of one pattern into cached test results and a JSON record for the
 * caller. The blocking function and the coroutine follow the same path: load the report
 * dictionary, run the AlgorithmRunner, hand the cache an edit from pattern_results_edit, then let
 * stored_record build the answer. The edit fills the per-item outcomes while it runs, so they may
 * be read only after the cache change has returned. Listeners are notified only after a successful
 * write.
 */
#include "results/pattern_analysis.hpp"

#include <chrono>

#include "results/report_dict.hpp"
#include "results/standardized_result.hpp"
#include "results/value_text.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"
#include "util/time_stamp.hpp"

namespace kesta::results {

using util::Json;

// The order of the tests sets the priority: a repeat test appends whether or not the item is
// cached, and the operator's choice matters only for a cached item outside a repeat test. With "7"
// cached and the choice "skip", a list holding "7" gives "skipped"; a list holding only "8" gives
// "overlap_detected".
OverlapDecision decide_overlap(bool in_cache, bool is_repeat_test, const OverlapChoice& choice,
                               const std::string& id) {
    if (!in_cache) return {is_repeat_test ? CacheAction::append : CacheAction::update, "success"};
    if (is_repeat_test) return {CacheAction::append, "success"};
    const auto& c = choice.user_choice_for_overlapping_items;
    if (c && choice.lists(id)) {
        if (*c == "override") return {CacheAction::override_result, "success"};
        if (*c == "append") return {CacheAction::append, "success"};
        if (*c == "skip") return {CacheAction::none, "skipped"};
    }
    // Reached with no choice, an id the choice does not list, or a choice such as "cancel" that
    // names no cache action. The cached result stays as it is.
    return {CacheAction::none, "overlap_detected"};
}

// A pattern without algorithms gets no entry, because out[pattern] is touched only in the inner
// loop.
AlgorithmResults to_algorithm_results(const analysis::AnalysisResults& results) {
    AlgorithmResults out;
    for (const auto& [pattern, algorithms] : results)
        for (const auto& [name, result] : algorithms)
            out[pattern].emplace(name, result);
    return out;
}

// The offline data is loaded now, in the calling thread, so the runner keeps this state of it even
// if it runs later.
AlgorithmRunner dispatch_runner(analysis::AlgorithmProcessor& processor,
                                const config::ConfigStore& store, const std::string& language) {
    return dispatch_runner(processor, store.load_offline_data(), language);
}

AlgorithmRunner dispatch_runner(analysis::AlgorithmProcessor& processor, Json offline,
                                const std::string& language) {
    // The language is settled here, when the context is made; the runner therefore ignores the
    // language argument it is called with.
    analysis::AnalysisContext context = processor.analysis_context(language);
    return [offline, context](const Json& items, bool is_offline, const std::string&) {
        auto map = analysis::_build_pattern_algorithm_map(items);
        return to_algorithm_results(analysis::analyze_patterns(
            map, offline, [context] { return context; }, is_offline));
    };
}

// Given ["A", "B"] the answer is "A". Every other shape yields "", which pattern_results_edit then
// looks up like a name.
std::string item_algorithm(const Json& item) {
    if (!item.is_object() || !item.contains("Algorithms")) return "";
    const auto& a = item["Algorithms"];
    if (a.is_string()) return a.get<std::string>();
    if (a.is_array() && !a.empty() && a[0].is_string()) return a[0].get<std::string>();
    return "";
}

namespace {

// A null `push` means nobody is notified. Exceptions stop here because the results are already
// stored: letting one out would make store_pattern_results report a stored run as an error.
void push_pattern_update(util::PushEndpoint* push, const std::string& pattern_name,
                         const TestResultCache& cache) {
    if (!push) return;
    try {
        std::string message = pattern_name.empty()
                                  ? "测试结果已更新"
                                  : "码型 " + pattern_name + " 分析完成，测试结果已更新";
        double seconds =
            std::chrono::duration<double>(util::Clock::now().time_since_epoch()).count();
        // Carries the cache's test results as a whole, not just the outcomes of this pattern.
        push->emit_all("test_results_updated", Json{{"message", message},
                                                    {"pattern_name", pattern_name},
                                                    {"test_results", cache.get_test_results()},
                                                    {"timestamp", seconds}});
    } catch (const std::exception& e) {
        util::error("[分析] 推送测试结果更新失败:", e.what());
    }
}

Json error_record(const std::string& pattern_name, const std::string& message) {
    return Json{{"status", "error"}, {"pattern_name", pattern_name}, {"message", message}};
}

}  // namespace

TestResultCache::Edit pattern_results_edit(const std::string& pattern_name, const Json& items,
                                           const AlgorithmResults& results, const Json& dict,
                                           const OverlapChoice& choice, bool is_repeat_test,
                                           const ProblemText& describe_problem, Json& outcomes) {
    // Only the pattern name and the repeat flag are copied; the rest is held by reference, so a
    // caller that waits for the change must keep those objects alive meanwhile.
    return [&items, &results, &dict, &choice, &describe_problem, &outcomes, pattern_name,
            is_repeat_test](CacheEdit& cache) {
        auto index = index_report_dict(dict);
        // Starts from an empty object, so outcomes left from an earlier use cannot mix with this
        // run's.
        outcomes = Json::object();
        for (const auto& item : items) {
            std::string id = item.contains("Id") ? id_text(item["Id"]) : "";
            std::string pattern = item.value("CodePattern", std::string());
            std::string algorithm = item_algorithm(item);
            const analysis::AlgorithmResult* found = nullptr;
            // Looked up in two steps with find, as `results` is const and a missing pattern or
            // algorithm must not throw. `found` points into `results`.
            if (auto p = results.find(pattern); p != results.end())
                if (auto a = p->second.find(algorithm); a != p->second.end()) found = &a->second;
            // An item without a result leaves the cache alone and does not stop the others; the
            // record as a whole can still be "success".
            if (!found) {
                util::warning("[分析] 测试项没有算法结果:", id, pattern, algorithm);
                outcomes[id] = Json{{"status", "no_result"}, {"item", item}};
                continue;
            }
            Json result =
                build_standardized_result(item, *found, index, pattern_name, describe_problem)
                    .to_json();
            const Json* cached = cache.get_test_result(id);
            auto decision = decide_overlap(cached != nullptr, is_repeat_test, choice, id);
            Json outcome{{"status", decision.outcome}, {"item", item}, {"result", result}};
            if (result.contains("reason")) outcome["reason"] = result["reason"];
            // `cached` is not null here, since decide_overlap gives this outcome only for a cached
            // item. Its fields are read before the switch below, which may change the entry it
            // points to.
            if (decision.outcome == "overlap_detected") {
                outcome["overlapping_info"] =
                    Json{{"id", item.contains("Id") ? item["Id"] : Json(id)},
                         {"name", item.value("TestItem", cached->value("name", std::string()))},
                         {"cached_test_count", cached->value("test_count", 0)},
                         {"cached_failure_count", cached->value("failure_count", 0)},
                         {"cached_status", cached->value("status", std::string("UNKNOWN"))}};
            }
            // The outcome holds the new result even when nothing is stored, so a skipped or
            // overlapping item still shows what was measured.
            switch (decision.action) {
                case CacheAction::update:
                    cache.update_test_result(id, result);
                    break;
                case CacheAction::append:
                    cache.append_test_result(id, result);
                    break;
                case CacheAction::override_result:
                    cache.override_test_result(id, result);
                    break;
                case CacheAction::none:
                    break;
            }
            outcomes[id] = std::move(outcome);
        }
    };
}

namespace {

// The pipeline's record once the pattern's results are stored, or are not.
Json stored_record(const std::string& pattern_name, Json outcomes,
                   const std::optional<util::WriteFailure>& failure, const TestResultCache& cache,
                   util::PushEndpoint* push) {
    // On a failed write the per-item outcomes are left out and no push is sent, so nobody is told
    // of results that were not stored.
    if (failure) {
        Json record = error_record(pattern_name, failure->text);
        record["store_failure"] = {{"path", failure->path.string()},
                                   {"disk_full", util::disk_full(*failure)},
                                   {"error", failure->error.message()}};
        return record;
    }
    push_pattern_update(push, pattern_name, cache);
    return Json{{"status", "success"}, {"pattern_name", pattern_name}, {"results", outcomes}};
}

}  // namespace

Json store_pattern_results(const std::string& pattern_name, const Json& items,
                           const AlgorithmResults& results, const Json& dict,
                           TestResultCache& cache, const OverlapChoice& choice, bool is_repeat_test,
                           util::PushEndpoint* push, const ProblemText& describe_problem) {
    try {
        Json outcomes;
        // The edit refers to `outcomes` and to this function's arguments; that holds because
        // change_now finishes in this thread before they go away.
        const auto failure =
            cache.change_now(pattern_results_edit(pattern_name, items, results, dict, choice,
                                                  is_repeat_test, describe_problem, outcomes));
        return stored_record(pattern_name, std::move(outcomes), failure, cache, push);
    } catch (const std::exception& e) {
        util::error("[分析] 码型分析失败:", pattern_name, e.what());
        return error_record(pattern_name, e.what());
    }
}

Json analyze_single_pattern_blocking(const std::string& pattern_name, const Json& items,
                                     const AlgorithmRunner& runner, TestResultCache& cache,
                                     const PatternRunOptions& options, util::PushEndpoint* push) {
    try {
        auto dict = load_report_dict(options.report_dict_path);
        // Checked before the runner starts, so a missing or empty dictionary ends the run without
        // spending time on measurements.
        if (!dict || dict->empty()) return error_record(pattern_name, "无法加载 ReportDict.json");
        AlgorithmResults results = runner(items, options.is_offline, options.language);
        return store_pattern_results(pattern_name, items, results, *dict, cache,
                                     options.overlap_choice, options.is_repeat_test, push,
                                     options.describe_problem);
    } catch (const std::exception& e) {
        // Covers the dictionary and the runner; store_pattern_results turns its own exceptions
        // into an error record.
        util::error("[分析] 码型分析失败:", pattern_name, e.what());
        return error_record(pattern_name, e.what());
    }
}

boost::asio::awaitable<Json> analyze_single_pattern(std::string pattern_name, Json items,
                                                    AlgorithmRunner runner, TestResultCache& cache,
                                                    PatternRunOptions options,
                                                    util::PushEndpoint* push) {
    auto dict = load_report_dict(options.report_dict_path);
    if (!dict || dict->empty()) co_return error_record(pattern_name, "无法加载 ReportDict.json");
    // The offloaded closure captures one plain pointer: g++ 12 relocates the
    // by-value closure of a coroutine parameter bitwise, which corrupts
    // captured strings. The inputs live in this frame until offload resumes.
    struct Work {
        AlgorithmRunner runner;
        Json items;
        bool is_offline;
        std::string language;
    };
    // The runner can be moved, but `items` is copied because the edit below needs it again after
    // the algorithms have run.
    Work work{std::move(runner), items, options.is_offline, options.language};
    const Work* w = &work;
    // An exception in the worker comes back as text in the second half of the pair, to become an
    // error record after the resume.
    auto outcome = co_await util::offload([w]() -> std::pair<AlgorithmResults, std::string> {
        try {
            return {w->runner(w->items, w->is_offline, w->language), ""};
        } catch (const std::exception& e) {
            return {{}, e.what()};
        }
    });
    // Asked before the failure text is looked at, so a stopped run answers "已停止" even if its
    // algorithms also failed.
    if (options.abandoned && options.abandoned()) {
        util::info("[分析] 测试已停止，不保存码型结果:", pattern_name);
        co_return error_record(pattern_name, "已停止");
    }
    AlgorithmResults results = std::move(outcome.first);
    std::string failure = std::move(outcome.second);
    if (!failure.empty()) {
        util::error("[分析] 码型分析失败:", pattern_name, failure);
        co_return error_record(pattern_name, failure);
    }
    Json outcomes;
    // The edit refers to `items`, `results`, the dictionary, `options` and `outcomes`. They all
    // live in the coroutine frame, which keeps them valid while the cache change is awaited.
    auto edit = pattern_results_edit(pattern_name, items, results, *dict, options.overlap_choice,
                                     options.is_repeat_test, options.describe_problem, outcomes);
    const auto stored = co_await cache.change(std::move(edit));
    co_return stored_record(pattern_name, std::move(outcomes), stored, cache, push);
}

// Items with patterns A, B, A give A the first and third item and B the second. Input that is not
// an array gives an empty object.
Json group_test_items_by_pattern(const Json& items) {
    Json groups = Json::object();
    if (!items.is_array()) return groups;
    for (const auto& item : items) {
        // The tests build on each other: the type is checked before the text is read, since get
        // would throw on a number or null. An item that fails one is logged and left out of the
        // groups.
        if (!item.is_object() || !item.contains("CodePattern") ||
            !item["CodePattern"].is_string() || item["CodePattern"].get<std::string>().empty()) {
            util::warning("[分析] 测试项缺少 CodePattern:",
                          item.is_object() ? item.value("TestItem", std::string()) : std::string());
            continue;
        }
        auto& group = groups[item["CodePattern"].get<std::string>()];
        // operator[] creates a null for a pattern seen for the first time; it becomes an array
        // before its first item is added.
        if (group.is_null()) group = Json::array();
        group.push_back(item);
    }
    return groups;
}

}  // namespace kesta::results
