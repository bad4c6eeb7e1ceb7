/*
 * Works out which captured files stand for each code pattern of a step and records their paths as
 * offline data, keyed by wire pair and then by the offline key of each test item. step_patterns
 * gives the patterns of a step; record_step takes such a list, asks recorded_value for the path
 * text of each and passes it to record_into. The results go back to the caller in a StepRecord;
 * nothing here saves them.
 */
#include "instruments/offline_paths.hpp"

#include <exception>
#include <filesystem>
#include <string_view>

#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/item_tree.hpp"
#include "instruments/instrument_sessions.hpp"
#include "util/logger.hpp"

namespace kesta::instruments {

namespace fs = std::filesystem;

namespace {

// Works on the path text alone, so the file need not exist and symbolic links are not resolved; a
// relative path is taken from the current directory.
std::string absolute_text(const fs::path& path) {
    return fs::absolute(path).lexically_normal().string();
}

}  // namespace

// Leaves without an id or a non-empty text name are left out; when two leaves share an id, the
// later one wins.
std::map<std::string, std::string> _build_test_item_mapping(const util::Json& tree) {
    std::map<std::string, std::string> mapping;
    for (const util::Json* leaf : config::get_all_items(tree)) {
        const std::string id = config::item_id_text(*leaf);
        const auto name = leaf->find("TestItem");
        if (id.empty() || name == leaf->end() || !name->is_string() ||
            name->get_ref<const std::string&>().empty()) {
            continue;
        }
        mapping[id] = name->get<std::string>();
    }
    return mapping;
}

namespace {

// A file of `pattern` named `<pattern><rest>` where rest starts with '.' or '_'.
bool names_pattern(const fs::path& path, const std::string& pattern, std::string_view extension) {
    const std::string name = path.filename().string();
    // The size check keeps name[pattern.size()] in range, and the separator check keeps pattern
    // TM_1 from claiming TM_10.png, whose next character is '0'. The extension is compared with
    // its case.
    return name.size() > pattern.size() && name.starts_with(pattern) &&
           (name[pattern.size()] == '.' || name[pattern.size()] == '_') &&
           path.extension() == extension;
}

const capture::CapturedFile* last_of(std::span<const capture::CapturedFile> files,
                                     capture::CapturedKind kind, const std::string& pattern,
                                     std::string_view extension) {
    // Walks backwards, so of several matching files the one latest in the list is taken.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (it->kind == kind && names_pattern(it->path, pattern, extension)) return &*it;
    return nullptr;
}

}  // namespace

// The kind of pattern decides which files count, tested in the order droop, return loss, spectrum
// analyzer, then plain waveform. On failure the result is empty and `missing`, which may be null,
// receives the name of the first file not found; on success it is left alone.
std::optional<std::string> OfflinePaths::recorded_value(
    const std::string& pattern, std::span<const capture::CapturedFile> files,
    std::string* missing) const {
    using capture::CapturedKind;
    auto written = [&](CapturedKind kind, const std::string& name) -> std::optional<std::string> {
        if (const auto* file = capture::captured_file_named(files, kind, name))
            return absolute_text(file->path);
        if (missing) *missing = name;
        return std::nullopt;
    };
    if (config::is_droop_pattern(pattern)) {
        const auto a10 = written(CapturedKind::value, pattern + "_A10ns.txt");
        if (!a10) return std::nullopt;
        const auto a90 = written(CapturedKind::value, pattern + "_A90ns.txt");
        if (!a90) return std::nullopt;
        // The picture only illustrates: without one the report says it is missing.
        const auto* picture = last_of(files, CapturedKind::picture, pattern, ".png");
        const std::string shown =
            picture ? absolute_text(picture->path)
                    : absolute_text(store_.base_dir() / config::PROJECT_REPORT_DATA_DIR /
                                    (pattern + ".png"));
        // One text holds three paths split by semicolons, in the order A10ns, A90ns, picture; the
        // picture's place is filled even when no picture was captured.
        return *a10 + ";" + *a90 + ";" + shown;
    }
    if (sessions_._is_return_loss_pattern(pattern)) {
        // Matched by prefix, so a name with a suffix after the pattern also counts, unlike the
        // exact names asked for through `written`.
        if (const auto* file = last_of(files, CapturedKind::touchstone, pattern, ".s2p"))
            return absolute_text(file->path);
        if (missing) *missing = pattern + ".s2p";
        return std::nullopt;
    }
    if (sessions_._is_rsa_pattern(pattern))
        return written(CapturedKind::trace, pattern + "_diff.csv");
    return written(CapturedKind::waveform, pattern + "_diff.bin");
}

// `data` stays untouched until the ids, their names and the pair have all been found. A name
// without an offline key is only warned about and does not turn the result false; an exception is
// logged and does.
bool OfflinePaths::record_into(util::Json& data, const std::string& pattern,
                               const std::string& value,
                               const std::vector<std::string>& ids) const {
    try {
        if (ids.empty()) {
            util::warning("码型", pattern, "没有测试项，不记录离线数据路径");
            return false;
        }
        const auto mapping = _build_test_item_mapping(store_.load_items());
        std::vector<std::string> names;
        for (const auto& id : ids) {
            if (const auto it = mapping.find(id); it != mapping.end()) names.push_back(it->second);
        }
        if (names.empty()) {
            util::warning("码型", pattern, "的测试项在测试项树中没有名称，不记录离线数据路径");
            return false;
        }
        const auto pair = config::extract_pair_from_pattern_name(pattern);
        if (!pair) {
            util::warning("码型", pattern, "没有线对字母，不记录离线数据路径");
            return false;
        }
        // Indexing by a text key throws on a JSON array or number, so whatever is not an object is
        // replaced first. Entries of other pairs, and other keys of this pair, are kept.
        if (!data.is_object()) data = util::Json::object();
        if (!data.contains(*pair) || !data[*pair].is_object()) data[*pair] = util::Json::object();
        for (const auto& name : names) {
            if (const auto key = config::offline_key_of_test_item(name)) {
                data[*pair][std::string(*key)] = value;
            } else {
                util::warning("测试项", name, "没有离线数据键");
            }
        }
        util::info("离线数据路径已记录:", pattern, value);
        return true;
    } catch (const std::exception& e) {
        util::error("记录离线数据路径失败:", pattern, e.what());
    }
    return false;
}

// Gives one pattern per pair, in the order of `pairs`, or just `code_pattern` when the step is not
// multi-pair or has no pairs or channel mapping. The mapping's content is not used, only whether
// it has any.
std::vector<std::string> OfflinePaths::step_patterns(
    const std::string& code_pattern, bool is_multi_pair, const std::vector<std::string>& pairs,
    const util::Json& channel_mapping, const std::vector<std::string>& code_patterns) {
    const bool has_mapping = channel_mapping.is_object() && !channel_mapping.empty();
    if (!is_multi_pair || pairs.empty() || !has_mapping) return {code_pattern};
    std::vector<std::string> out;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        std::string pattern = code_pattern;
        // An explicit pattern at the same index wins. Otherwise the pair letter is swapped:
        // PAIR_A_TM_1 for pair B has its second underscore at index 6, so TM_1 is kept and
        // PAIR_B_TM_1 results. A name without that shape is repeated as it is.
        if (k < code_patterns.size()) {
            pattern = code_patterns[k];
        } else if (code_pattern.starts_with("PAIR_")) {
            const auto second = code_pattern.find('_', code_pattern.find('_') + 1);
            if (second != std::string::npos) {
                pattern = "PAIR_" + pairs[k] + "_" + code_pattern.substr(second + 1);
            }
        }
        out.push_back(std::move(pattern));
    }
    return out;
}

// Fills two documents: `data` starts from the stored offline data and gains this step's paths,
// while `analysed` holds this step's paths alone.
OfflinePaths::StepRecord OfflinePaths::record_step(const std::vector<std::string>& patterns,
                                                   std::span<const capture::CapturedFile> files,
                                                   const PatternItemIds& item_ids) const {
    StepRecord out;
    out.data = store_.load_offline_data();
    for (const auto& pattern : patterns) {
        const auto ids = item_ids.find(pattern);
        if (ids == item_ids.end() || ids->second.empty()) {
            util::warning("码型", pattern, "没有测试项，不记录离线数据路径");
            out.all = false;
            continue;
        }
        std::string missing;
        const auto value = recorded_value(pattern, files, &missing);
        if (!value) {
            util::error("码型", pattern, "的采集没有写出", missing);
            // A missing capture is reported through `missing` and does not clear `all`, so a
            // caller has to look at both.
            out.missing.push_back(std::move(missing));
            continue;
        }
        const bool recorded = record_into(out.analysed, pattern, *value, ids->second);
        // record_into stands first in the && chain so that it runs even when `recorded` or `all`
        // is already false; placed later, it would be skipped and `data` would lose the path.
        out.all = record_into(out.data, pattern, *value, ids->second) && recorded && out.all;
    }
    return out;
}

}  // namespace kesta::instruments
