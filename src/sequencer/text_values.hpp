#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::sequencer {

// The sequencer's view of the test definition texts: a key path and named
// parameters in, a text (or the node found, or an error marker) out, in the
// sequencer's language.
using TextLookup =
    std::function<util::Json(const std::vector<std::string>& path, const util::Json& params)>;

// A looked-up value that is a usable text: missing texts come back as
// markers that begin with "[".
bool is_found_text(const util::Json& value);

// The value as text: texts as they are, anything else as compact JSON.
std::string as_text(const util::Json& value);

// Replaces every "{name}" by the text of params[name].
std::string fill_named(std::string text, const util::Json& params);

}  // namespace kesta::sequencer
