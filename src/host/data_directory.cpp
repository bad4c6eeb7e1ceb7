/*
 * Brings the project directory into a usable state before the server starts work. Damaged files
 * are moved aside first, so that the copy step sees them as missing and fills the gaps from
 * Resources; only then is the configuration loaded, given its language and saved. A configuration
 * that was itself replaced gets its protocol and data rate back from the item tree where that tree
 * is unambiguous. Faults end the preparation early, but the caller still receives a language and
 * the list of files set aside.
 */
#include "host/data_directory.hpp"

#include <algorithm>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "host/project_files.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

// Each file has its own try block, so a fault in the defaults does not keep the project's file
// from being switched.
void apply_oscilloscope_mode(const fs::path& base_dir) {
    for (const fs::path& file : {base_dir / "Resources" / "config.json",
                                 base_dir / "project" / "config" / "config.json"}) {
        try {
            std::error_code ec;
            if (!fs::exists(file, ec)) continue;
            auto config = util::read_json_file(file);
            if (!config || !config->is_object()) continue;
            // A file that already holds the value is not rewritten.
            if (config->value("scope_ip", "") == "127.0.0.1") continue;
            (*config)["scope_ip"] = "127.0.0.1";
            util::write_json_file(file, *config);
        } catch (const std::exception& e) {
            util::error("设置示波器模式失败:", file.string(), e.what());
        }
    }
}

namespace {

// A configuration rebuilt from the defaults does not know the project's
// protocol and data rate; its item tree may. Left out when the tree fits
// several, so that no later save takes a default pair for a change and
// deletes the results.
void restore_combination(config::ConfigStore& store, util::Json& config) {
    auto found = store.combinations_of_items(store.load_items(false));
    // Exactly one match counts as knowledge. With none or with two, the default pair copied from
    // Resources is removed rather than kept as if the operator had chosen it.
    if (found.size() == 1) {
        config["protocol"] = found.front().protocol;
        config["data_rate"] = found.front().data_rate;
        util::warning("配置已按测试项目恢复协议与速率:", found.front().protocol,
                      found.front().data_rate);
    } else {
        config.erase("protocol");
        config.erase("data_rate");
        util::warning("无法确定工程的协议与速率, 请在设置页面重新选择");
    }
}

}  // namespace

PreparedProject ensure_data_directory(config::ConfigStore& store,
                                      const std::optional<std::string>& startup_language,
                                      bool kesta_os_mode) {
    const fs::path base_dir = store.base_dir();
    PreparedProject prepared{startup_language.value_or(""), {}};
    // A reference into the result, so whatever is found before a fault is still returned.
    std::string& language = prepared.language;
    try {
        // Runs before the defaults are copied, so a new project already starts from the switched
        // config.json.
        if (kesta_os_mode) apply_oscilloscope_mode(base_dir);
        const fs::path project = base_dir / "project";
        const fs::path config_dir = project / "config";
        for (const fs::path& dir : {project, config_dir, project / "report",
                                    project / "report" / "data", project / "waveform"})
            fs::create_directories(dir);

        const fs::path config_file = config_dir / "config.json";
        // Kept for the user to recover by hand; the defaults below replace them.
        prepared.set_aside = startup::set_aside_damaged_project_files(base_dir);
        const bool damaged = std::any_of(
            prepared.set_aside.begin(), prepared.set_aside.end(),
            [](const startup::SetAsideFile& f) { return f.file == config::CONFIG_FILE; });
        // A file already in the project is left alone, and one missing default does not stop the
        // others.
        for (const char* name : {"config.json", "items.json", "offline.json",
                                 "report_settings.json", "run.json", "test_results_cache.json"}) {
            fs::path target = config_dir / name;
            if (fs::exists(target)) continue;
            fs::path source = base_dir / "Resources" / name;
            if (!fs::exists(source)) {
                util::warning("默认文件不存在:", source.string());
                continue;
            }
            if (!copy_file_keeping_time(source, target)) util::error("复制默认文件失败:", name);
        }
        // The saved language, or the default project's for a new or lost configuration.
        if (language.empty() && fs::exists(config_file)) {
            const util::Json& saved = store.load_config(false);
            if (saved.contains("language") && saved["language"].is_string())
                language = saved["language"].get<std::string>();
        }
        if (language.empty()) language = "zh";

        util::Json current = store.load_config(false);
        if (damaged) restore_combination(store, current);
        current["language"] = language;
        if (kesta_os_mode) current["scope_ip"] = "127.0.0.1";
        // Saved at each start, even when nothing differs, so the language in use is also the
        // stored one.
        store.save_config(std::move(current));

        ensure_project_file(project);
    } catch (const std::exception& e) {
        util::error("准备工程目录失败:", e.what());
    }
    // Needed after a fault: if creating a directory throws before the language is read, it is
    // still empty here.
    if (language.empty()) language = "zh";
    return prepared;
}

}  // namespace kesta::host
