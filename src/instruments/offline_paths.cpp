#include "instruments/offline_paths.hpp"

#include <exception>
#include <filesystem>

#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/item_tree.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_context.hpp"
#include "util/logger.hpp"

namespace kesta::instruments {

namespace fs = std::filesystem;

namespace {

std::string absolute_text(const fs::path& path) {
    return fs::absolute(path).lexically_normal().string();
}

}  // namespace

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

std::string OfflinePaths::recorded_value(const std::string& pattern) const {
    const fs::path waveform = store_.base_dir() / config::PROJECT_WAVEFORM_DIR;
    if (config::is_droop_pattern(pattern)) {
        const fs::path image = store_.base_dir() / config::PROJECT_REPORT_DATA_DIR;
        const auto timestamp = context_.pattern_timestamp();
        const std::string picture =
            timestamp ? pattern + "_" + *timestamp + ".png" : pattern + ".png";
        return absolute_text(waveform / (pattern + "_A10ns.txt")) + ";" +
               absolute_text(waveform / (pattern + "_A90ns.txt")) + ";" +
               absolute_text(image / picture);
    }
    if (sessions_._is_return_loss_pattern(pattern)) {
        return absolute_text(waveform / (pattern + ".s2p"));
    }
    if (sessions_._is_differential_probe_pattern(pattern)) {
        return absolute_text(waveform / (pattern + "_diff.bin"));
    }
    if (sessions_._is_rsa_pattern(pattern)) {
        return absolute_text(waveform / (pattern + "_diff.csv"));
    }
    return absolute_text(waveform / (pattern + "_diff.bin"));
}

bool OfflinePaths::record_into(util::Json& data, const std::string& pattern,
                               const std::string& value) const {
    try {
        const std::vector<std::string> ids = context_.item_ids_of(pattern);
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

bool OfflinePaths::record(const std::string& pattern, const std::string& value) {
    util::Json data = store_.load_offline_data();
    if (!record_into(data, pattern, value)) return false;
    try {
        store_.save_offline_data(data);
        return true;
    } catch (const std::exception& e) {
        util::error("记录离线数据路径失败:", pattern, e.what());
    }
    return false;
}

std::vector<std::string> OfflinePaths::step_patterns(
    const std::string& code_pattern, bool is_multi_pair, const std::vector<std::string>& pairs,
    const util::Json& channel_mapping, const std::vector<std::string>& code_patterns) {
    const bool has_mapping = channel_mapping.is_object() && !channel_mapping.empty();
    if (!is_multi_pair || pairs.empty() || !has_mapping) return {code_pattern};
    std::vector<std::string> out;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        std::string pattern = code_pattern;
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

OfflinePaths::Recorded OfflinePaths::recorded_step(const std::vector<std::string>& patterns) const {
    Recorded out{store_.load_offline_data(), true};
    for (const auto& pattern : patterns)
        out.all = record_into(out.data, pattern, recorded_value(pattern)) && out.all;
    return out;
}

bool OfflinePaths::_update_offline_data_with_waveform_path_single_pair(const std::string& pattern) {
    return record(pattern, recorded_value(pattern));
}

bool OfflinePaths::_update_offline_data_with_waveform_path(
    const std::string& code_pattern, bool is_multi_pair, const std::vector<std::string>& pairs,
    const util::Json& channel_mapping, const std::vector<std::string>& code_patterns) {
    bool all = true;
    for (const auto& pattern :
         step_patterns(code_pattern, is_multi_pair, pairs, channel_mapping, code_patterns))
        all = _update_offline_data_with_waveform_path_single_pair(pattern) && all;
    return all;
}

}  // namespace kesta::instruments
