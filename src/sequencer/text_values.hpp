#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.hpp"
#include "results/standardized_result.hpp"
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

// messages.<key> in the store's language with its {name} parameters filled;
// the key itself when the texts file has no such message.
std::string store_message(config::ConfigStore& store, const std::string& key,
                          const util::Json& params = util::Json::object());

// messages.<key> for a write that failed, with {error} ("disk full" in the
// store's language, else the system's text) and {path} besides `params`.
std::string write_failure_text(config::ConfigStore& store, const std::string& key,
                               const std::string& path, bool disk_full, const std::string& error,
                               util::Json params = util::Json::object());

// The operator's text of an input problem (messages "input_<kind>" with
// {path} and {detail}) in the store's language; English where the texts file
// has none. Call it on the loop, where the store may be read.
results::ProblemText input_problem_texts(config::ConfigStore& store);

}  // namespace kesta::sequencer
