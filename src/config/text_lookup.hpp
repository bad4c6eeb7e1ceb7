#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::config {

class ConfigStore;

// A path of keys into the test definition file. A single text is split at
// '.', so "messages.config_saved" and {"messages", "config_saved"} are the
// same path.
class KeyPath {
  public:
    KeyPath(const char* dotted) : KeyPath(std::string_view(dotted)) {}
    KeyPath(const std::string& dotted) : KeyPath(std::string_view(dotted)) {}
    KeyPath(std::string_view dotted);
    KeyPath(std::initializer_list<std::string_view> keys);
    explicit KeyPath(std::vector<std::string> keys) : keys_(std::move(keys)) {}

    const std::vector<std::string>& keys() const { return keys_; }
    std::string joined() const;  // keys joined by '.'

  private:
    std::vector<std::string> keys_;
};

struct TextLookupOptions {
    std::string language = "zh";
    // {name} → value; a "pair" member also takes the place of {pair}.
    util::Json parameters = util::Json::object();
    // Fills {data_rate}; absent leaves the placeholder in the text.
    std::optional<std::string> data_rate;
    // Receives the warning of a pattern whose template is missing.
    std::function<void(const std::string&)> warn;
};

// Looks `path` up in loaded texts. Answers the text of the requested
// language (filled), a node (array or object) unchanged, or an error marker
// "[<path>_PATH_ERROR]", "[<path>_NOT_FOUND]", "[<path>_TEMPLATE_NOT_FOUND]".
// A pattern entry under code_pattern_ui that names a template is answered
// from that template only.
util::Json get_text(const util::Json& texts, const KeyPath& path,
                    const TextLookupOptions& options = {});

// The shared lookup: reads Resources/ui_texts.json on every call
// ("[TEXT_LOAD_ERROR]" when it cannot) and fills {data_rate} from the
// configuration unless the options give one. Missing templates are logged.
util::Json get_text(ConfigStore& store, const KeyPath& path, TextLookupOptions options = {});

// True for every error marker (any text starting with '[').
bool is_missing_text(const util::Json& result);
// The answer as text, or `fallback` when it is a marker or not a text.
std::string text_or(const util::Json& result, std::string_view fallback);

// A value's text for a placeholder: texts as they are, numbers in full precision.
std::string placeholder_text(const util::Json& value);

// Fills {pair}, {dt}, {data_rate} and every {name} of `parameters`, each
// wherever it occurs; placeholders without a value stay. A value that is
// not text is answered unchanged.
util::Json replace_placeholders_in_text(const util::Json& value,
                                        const std::optional<std::string>& pair,
                                        const std::optional<std::string>& dt,
                                        const util::Json& parameters,
                                        const std::optional<std::string>& data_rate);

// A copy of `node` with {pair}, {dt} and {data_rate} filled in every text at any depth.
util::Json replace_placeholders_in_template_data(const util::Json& node,
                                                 const std::optional<std::string>& pair,
                                                 const std::optional<std::string>& dt,
                                                 const std::optional<std::string>& data_rate);

// The configured data rate without "Gbps"/"Mbps" ("2.5Gbps" gives "2.5");
// "10" on any failure.
std::string get_data_rate(ConfigStore& store);

// `relative` under the installation's Resources directory.
std::filesystem::path get_resource_path(const ConfigStore& store, std::string_view relative);

// The sequencer's load: the parsed file, or an empty object when it cannot
// be read. Each successful load appends its time to performance.log in the
// installation directory (failures to write it are ignored).
util::Json load_ui_texts(const ConfigStore& store);

// printf-style filling of numbers (%d %i %f %e %g %s %%, with flags, width
// and precision), independent of the C locale. Missing arguments leave
// their directive as written.
std::string format_printf(std::string_view format, std::span<const double> values);

}  // namespace kesta::config
