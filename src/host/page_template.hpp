#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json_file.hpp"

namespace kesta::host {

// Fills the page's placeholders: "{{ kesta_os_mode }}" (true/false),
// "{{ config|tojson }}" (the configuration as JSON, safe inside a script
// element) and "{{ config.<key> }}" (one value as text, HTML-escaped).
// Anything else between braces is left as written.
std::string render_page_template(std::string_view page, const util::Json& config,
                                 bool kesta_os_mode);

}  // namespace kesta::host
