#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/json_file.hpp"

namespace kesta::results {

inline const std::filesystem::path DEFAULT_REPORT_DICT_PATH =
    "Resources/reportDictionary/IEEE/10Gbps/reportDict.json";

// The limit dictionary array; absent (and logged) when unreadable or not an array.
std::optional<util::Json> load_report_dict(const std::filesystem::path& path = {});

// Test item ids as text: 3 -> "3", "3" -> "3".
std::string id_text(const util::Json& id);

// Entries by TestItemId text; the first entry of an id wins.
std::map<std::string, util::Json> index_report_dict(const util::Json& dict);

}  // namespace kesta::results
