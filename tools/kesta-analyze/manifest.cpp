/*
 * Turns a JSON manifest into a list of analysis requests and derives an image folder name for each
 * entry. Reading is all or nothing: the first fault found ends it with one error, and entries
 * already built are dropped. Each entry is checked for unknown names and non-text values before
 * anything is copied from it, and its paths are resolved last, once its pattern is known. The
 * folder names follow from the ids and their order alone.
 */
#include "kesta-analyze/manifest.hpp"

#include <cctype>
#include <set>

#include "config/code_patterns.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace kesta::analyze {

namespace {

struct Field {
    const char* name;
    std::string Request::*member;  // null for the id
    bool required;
};

// This table drives both the check for unknown names and the copying of values, so a field added
// here is accepted and stored without further code.
constexpr Field FIELDS[] = {
    {"id", nullptr, true},
    {"pattern", &Request::pattern, true},
    {"file", &Request::file, true},
    {"protocol", &Request::protocol, false},
    {"data_rate", &Request::data_rate, false},
    {"linearity_method", &Request::linearity_method, false},
    {"algorithm", &Request::algorithm, false},
};

std::string resolved(const fs::path& base, const std::string& path) {
    // An empty path stays empty; joined to the base it would become the folder itself and no
    // longer count as a missing file name.
    if (path.empty()) return path;
    const fs::path p(path);
    return p.is_absolute() ? path : (base / p).string();
}

std::string resolved_file(const fs::path& base, const Request& r) {
    // Outside the droop patterns a ';' is an ordinary character of a single path.
    if (!config::is_droop_pattern(r.pattern) || r.file.find(';') == std::string::npos)
        return resolved(base, r.file);
    const auto parts = split_path_collection(r.file);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ';';
        // With base "/m", "a; b;c.png" becomes "/m/a;/m/b;/m/c.png": each part is resolved on its
        // own.
        joined += resolved(base, parts[i]);
    }
    return joined;
}

// The parse error without the library's "[json.exception...] " prefix.
std::string parse_reason(const std::string& what) {
    const auto close = what.find("] ");
    return what.rfind("[json.exception", 0) == 0 && close != std::string::npos
               ? what.substr(close + 2)
               : what;
}

}  // namespace

std::variant<std::vector<ManifestEntry>, ManifestError> read_manifest(const fs::path& path) {
    const auto text = util::read_text_file(path);
    std::error_code ec;
    // Some platforms let a directory be opened like a file, so it is turned away explicitly.
    if (!text || fs::is_directory(path, ec))
        return ManifestError{"cannot read manifest " + path.string()};
    util::Json json;
    try {
        json = util::Json::parse(*text);
    } catch (const util::Json::parse_error& e) {
        return ManifestError{"manifest " + path.string() +
                             " is not JSON: " + parse_reason(e.what())};
    }
    if (!json.is_array())
        return ManifestError{"the manifest must be a JSON array of entries, not " +
                             std::string(json.type_name())};
    // For a bare file name this is empty, and relative paths then stay relative to the working
    // directory.
    const fs::path base = path.parent_path();
    std::vector<ManifestEntry> entries;
    entries.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto& item = json[i];
        const std::string where = "manifest entry " + std::to_string(i + 1);
        if (!item.is_object()) return ManifestError{where + " is not an object"};
        for (const auto& [key, value] : item.items()) {
            bool known = false;
            for (const auto& f : FIELDS)
                known = known || key == f.name;
            if (!known) return ManifestError{where + ": unknown field \"" + key + "\""};
            if (!value.is_string())
                return ManifestError{where + ": \"" + key + "\" must be text, not " +
                                     std::string(value.type_name())};
        }
        ManifestEntry entry;
        for (const auto& f : FIELDS) {
            const auto it = item.find(f.name);
            // An absent optional field leaves the default that Request gave it.
            if (it == item.end()) {
                if (f.required) return ManifestError{where + ": \"" + f.name + "\" is missing"};
                continue;
            }
            (f.member ? entry.request.*(f.member) : entry.id) = it->get<std::string>();
        }
        entry.request.file = resolved_file(base, entry.request);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> image_folder_names(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> names;
    std::set<std::string> used;
    for (const auto& e : entries) {
        std::string name;
        // The unsigned type matters: std::isalnum is undefined for negative values, and the
        // comparison with 0x80 needs the byte's full range.
        for (unsigned char c : e.id) {
            // UTF-8 letters of any script stay; ASCII outside the portable set does not.
            const bool keep = c >= 0x80 || std::isalnum(c) || c == '-' || c == '_' || c == '.';
            name += keep ? static_cast<char>(c) : '_';
        }
        // Names made only of dots, such as "..", would point at an existing folder, so they become
        // "_..".
        if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "_" + name;
        // Names that differ only in case share a folder on some file systems.
        std::string unique = name;
        // The ids "A", "a", "a" give "A", "a-2", "a-3": lower-case forms are compared, but the
        // name keeps its own spelling.
        for (int n = 2; used.count(util::ascii_lower(unique)); ++n)
            unique = name + "-" + std::to_string(n);
        used.insert(util::ascii_lower(unique));
        names.push_back(std::move(unique));
    }
    return names;
}

}  // namespace kesta::analyze
