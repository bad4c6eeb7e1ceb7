/*
 * Bridges looked-up JSON values and plain strings: callers test a value, turn it into text and
 * fill its placeholders.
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
    // The helper works on JSON, so the text is wrapped first; get() needs a string back.
    return config::replace_placeholders_in_text(util::Json(std::move(text)), std::nullopt,
                                                std::nullopt, params, std::nullopt)
        .get<std::string>();
}

}  // namespace kesta::sequencer
