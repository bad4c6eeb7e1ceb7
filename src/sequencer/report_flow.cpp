/*
 * Builds the report of the cached test results and hands back the record that describes the
 * outcome. make_report_context copies what the generator needs out of the configuration store;
 * generate_reports pairs that with the collected items, runs the generation through util::offload
 * and then applies the returned anchors to the cached results. Gathering comes before the offload
 * and the anchors after it, so the worker's lambda touches neither the store nor the cache.
 */
#include "sequencer/report_flow.hpp"

#include "config/constants.hpp"
#include "config/device_store.hpp"
#include "config/resource_files.hpp"
#include "config/text_lookup.hpp"
#include "util/offload.hpp"

namespace kesta::sequencer {

using util::Json;

reports::ReportContext make_report_context(config::ConfigStore& store,
                                           const reports::ConverterOptions& converters) {
    reports::ReportContext context;
    context.config = store.load_config();
    context.settings = reports::load_report_settings(store.path_of(config::REPORT_SETTINGS_FILE));
    context.devices = config::load_device_info(store);
    context.paths.template_file =
        store.path_of("Resources/HtmlTemplate/10GBaseTEthernetTemplate.html");
    context.paths.logo_file = config::find_resource_file(store.base_dir(), "HtmlTemplate/logo.png")
                                  .value_or(store.path_of("Resources/HtmlTemplate/logo.png"));
    context.paths.report_dir = config::PROJECT_REPORT_DIR;
    context.paths.report_dict = store.get_report_dict_path();
    context.converters = converters;
    Json texts = Json::object();
    config::TextLookupOptions options;
    options.language = store.get_language();
    for (const char* key :
         {"html_save_success", "pdf_save_success", "report_path_empty", "html_report_not_found",
          "unsupported_report_format", "save_report_error"})
        texts[key] = config::text_or(config::get_text(store, {"messages", key}, options), key);
    // This text sits under report_export instead of messages, but it joins the same table so that
    // context.text serves it like the others.
    texts["no_test_results_selected"] = config::text_or(
        config::get_text(store, {"report_export", "no_test_results_selected"}, options),
        "no_test_results_selected");
    // The table is captured by value, so a lookup needs neither the store nor this frame. A key
    // that is not in the table comes back as itself.
    context.text = [texts](const std::string& key) { return texts.value(key, key); };
    return context;
}

boost::asio::awaitable<Json> generate_reports(config::ConfigStore& store,
                                              results::TestResultCache& cache,
                                              reports::ConverterOptions converters) {
    struct Work {
        Json items;
        reports::ReportContext context;
    };
    Work work{reports::collect_report_items(cache.get_all_cached_results(), store.load_items()),
              make_report_context(store, converters)};
    // One plain pointer crosses to the worker; the inputs stay in this frame.
    const Work* w = &work;
    reports::GeneratedReport report =
        co_await util::offload([w] { return reports::generate_report(w->items, w->context); });
    // The anchors exist only once the generation has returned, and the results are fetched again
    // after the wait instead of going through the items collected before it.
    reports::apply_report_anchors(cache.get_all_cached_results(), report.anchors);
    co_return report.answer;
}

}  // namespace kesta::sequencer
