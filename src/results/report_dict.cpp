/*
 * Loads the limit dictionary and indexes it by id. id_text serves both the index keys and the
 * later lookups, so numeric and text ids meet.
 */
#include "results/report_dict.hpp"

#include "results/value_text.hpp"
#include "util/logger.hpp"

namespace kesta::results {

std::optional<util::Json> load_report_dict(const std::filesystem::path& path) {
    const auto& p = path.empty() ? DEFAULT_REPORT_DICT_PATH : path;
    auto dict = util::read_json_file(p);
    if (!dict || !dict->is_array()) {
        util::error("[分析] 无法加载报告字典:", p.string());
        return std::nullopt;
    }
    return dict;
}

std::string id_text(const util::Json& id) {
    return value_as_text(id);
}

// The index holds copies of the entries, so it does not depend on dict afterwards. Entries without
// a TestItemId are skipped.
std::map<std::string, util::Json> index_report_dict(const util::Json& dict) {
    std::map<std::string, util::Json> index;
    if (!dict.is_array()) return index;
    for (const auto& entry : dict)
        if (entry.is_object() && entry.contains("TestItemId"))
            index.emplace(id_text(entry["TestItemId"]), entry);
    return index;
}

}  // namespace kesta::results
