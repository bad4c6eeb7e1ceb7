/*
 * Turns looked-up JSON values and message keys into the texts the operator reads. store_message
 * asks the store for its language on each call and falls back to the bare key, and
 * write_failure_text fills its parameters and then goes through it. input_problem_texts defers the
 * same lookup to a returned function and falls back to a default problem text instead of the key.
 */
#include "sequencer/text_values.hpp"

#include "config/text_lookup.hpp"

namespace kesta::sequencer {

bool is_found_text(const util::Json& value) {
    return value.is_string() && !config::is_missing_text(value);
}

std::string as_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return util::dump_json(value, -1);
}

std::string fill_named(std::string text, const util::Json& params) {
    return config::replace_placeholders_in_text(util::Json(std::move(text)), std::nullopt,
                                                std::nullopt, params, std::nullopt)
        .get<std::string>();
}

std::string store_message(config::ConfigStore& store, const std::string& key,
                          const util::Json& params) {
    config::TextLookupOptions options;
    options.language = store.get_language();
    options.parameters = params;
    return config::text_or(config::get_text(store, {"messages", key}, options), key);
}

std::string write_failure_text(config::ConfigStore& store, const std::string& key,
                               const std::string& path, bool disk_full, const std::string& error,
                               util::Json params) {
    // Replaces any "error" the caller already put into params; "path" below does the same.
    params["error"] = disk_full ? store_message(store, "disk_full") : error;
    params["path"] = path;
    return store_message(store, key, params);
}

results::ProblemText input_problem_texts(config::ConfigStore& store) {
    // The store is captured by reference, so it must outlive the returned function; the language
    // is read when a problem is reported.
    return [&store](const analysis::InputProblem& problem) {
        config::TextLookupOptions text;
        text.language = store.get_language();
        text.parameters = {{"path", problem.path}, {"detail", problem.detail}};
        const auto found = config::get_text(store, {"messages", "input_" + problem.kind}, text);
        return is_found_text(found) ? found.get<std::string>()
                                    : results::default_problem_text(problem);
    };
}

}  // namespace kesta::sequencer
