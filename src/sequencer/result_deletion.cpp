/*
 * Deletes cached test results, as whole items or as trials of one item, and regenerates the report
 * to match. Both entry points make their edit inside cache.change and then leave in one of three
 * ways: the change failed, nothing was found to remove, or the deletion goes on to deleted. Only
 * the last way regenerates the report, so a request that removed nothing does not touch it. The
 * messages are looked up by delete_text in the store's current language.
 */
#include "sequencer/result_deletion.hpp"

#include "config/text_lookup.hpp"
#include "reports/html_report.hpp"
#include "sequencer/report_flow.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

using util::Json;

namespace {

// An empty name means there is no placeholder to fill and the text is used as it stands. Otherwise
// the name "count" with the value "3" puts 3 where the text has {count}.
std::string delete_text(config::ConfigStore& store, const std::string& key, const std::string& name,
                        const std::string& value) {
    config::TextLookupOptions options;
    options.language = store.get_language();
    std::string text =
        config::text_or(config::get_text(store, {"test_results", "delete", key}, options), key);
    return name.empty() ? text : reports::replace_all(text, "{" + name + "}", value);
}

void log_report(config::ConfigStore& store, const Json& report) {
    // Only the status "error" is logged as a failure; a record without any status takes the
    // success branch.
    if (report.value("status", "") == "error")
        util::warning(delete_text(store, "report_generation_failed", "error",
                                  report.value("message", std::string())));
    else
        util::info(delete_text(store, "report_generation_success", "", ""));
}

Json failed(config::ConfigStore& store, const std::string& key, const std::string& failure) {
    return {{"status", "error"},
            {"message", delete_text(store, key, failure.empty() ? "" : "error", failure)}};
}

// The answer to a deletion that changed the cache, once the reports follow it.
boost::asio::awaitable<Json> deleted(config::ConfigStore& store, results::TestResultCache& cache,
                                     const reports::ConverterOptions& converters, const char* key,
                                     std::size_t count) {
    Json report = co_await generate_reports(store, cache, converters);
    log_report(store, report);
    // The deletion already stands at this point, so the status is success even when the report
    // failed. The report's own status travels in report_result.
    co_return Json{{"status", "success"},
                   {"message", delete_text(store, key, "count", std::to_string(count))},
                   {"deleted_count", count},
                   {"report_result", report}};
}

}  // namespace

boost::asio::awaitable<Json> delete_test_items(config::ConfigStore& store,
                                               results::TestResultCache& cache, Json ids,
                                               reports::ConverterOptions converters) {
    std::size_t removed = 0;
    // The lambda holds ids and removed by reference, which works because both live in this
    // coroutine's frame across the await. An ids value that is not an array removes nothing and,
    // unless the change itself fails, ends in items_not_found.
    const auto failure = co_await cache.change([&](results::CacheEdit& edit) {
        if (ids.is_array())
            for (const auto& id : ids)
                if (edit.remove_test_item(id)) ++removed;
    });
    if (failure) co_return failed(store, "items_failed", failure->text);
    if (removed == 0) co_return failed(store, "items_not_found", "");
    co_return co_await deleted(store, cache, converters, "items_success", removed);
}

boost::asio::awaitable<Json> delete_test_trials(config::ConfigStore& store,
                                                results::TestResultCache& cache, Json id,
                                                std::vector<long long> indices,
                                                reports::ConverterOptions converters) {
    bool removed = false;
    const auto failure = co_await cache.change(
        [&](results::CacheEdit& edit) { removed = edit.remove_test_trials(id, indices); });
    // The failure is checked first, since removed tells only what the edit did, not whether the
    // change went through.
    if (failure) co_return failed(store, "trials_failed", failure->text);
    if (!removed) co_return failed(store, "trials_not_found", "");
    co_return co_await deleted(store, cache, converters, "trials_success", indices.size());
}

}  // namespace kesta::sequencer
