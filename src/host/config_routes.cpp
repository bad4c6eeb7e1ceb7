#include "host/config_routes.hpp"

#include <set>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/item_tree.hpp"
#include "config/text_lookup.hpp"
#include "host/implement.hpp"
#include "host/project_files.hpp"
#include "reports/report_manager.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

// A setting as text; missing or not text counts as "".
std::string setting_text(const util::Json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// From the sequencer's loaded texts, in its language.
std::string message_in(const sequencer::TestManager& manager, const std::string& key) {
    config::TextLookupOptions options;
    options.language = manager.language();
    auto text = config::get_text(manager.texts(), {"messages", key}, options);
    return config::text_or(text, "[" + key + "]");
}

util::Json json_array_body(const Request& request) {
    util::Json parsed = util::Json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        throw BodyNotObject("request body is not a JSON array");
    return parsed;
}

}  // namespace

void reset_project_for(config::ConfigStore& store, Implement& implement,
                       const util::Json& request) {
    const fs::path project = store.project_dir();
    const fs::path settings_file = store.path_of(config::REPORT_SETTINGS_FILE);
    // The comment and the device under test stay: the operator typed them
    // for the device, which a new protocol or rate does not change.
    util::Json kept = {{"comment", ""}};
    try {
        util::Json settings = reports::load_report_settings(settings_file);
        if (settings.is_object() && settings.contains("comment"))
            kept["comment"] = settings["comment"];
        for (const auto& field : reports::REPORT_DEVICE_FIELDS)
            if (settings.is_object() && settings.contains(field.key))
                kept[field.key] = settings[field.key];
    } catch (const std::exception& e) {
        util::warning("读取报告设置失败:", e.what());
    }

    // The port file tells the desktop shell where the server is; it survives the reset.
    const fs::path port_file = store.path_of(config::PORT_FILE);
    auto port_text = util::read_text_file(port_file);
    try {
        fs::remove_all(project);
        for (const fs::path& dir :
             {project, project / "config", project / "report" / "data", project / "waveform"})
            fs::create_directories(dir);
        if (port_text) util::write_text_file_atomic(port_file, *port_text);
        ensure_project_file(project);
    } catch (const std::exception& e) {
        util::error("重置工程目录失败:", e.what());
    }

    try {
        store.save_config(request);
    } catch (const std::exception& e) {
        util::error("保存配置失败:", e.what());
    }
    implement.clear_all_caches();

    std::string protocol = setting_text(request, "protocol");
    std::string data_rate = setting_text(request, "data_rate");
    auto template_path = store.get_items_template_path(protocol, data_rate);
    std::error_code ec;
    if (template_path && fs::is_regular_file(*template_path, ec)) {
        const fs::path items = store.path_of(config::ITEMS_FILE);
        fs::create_directories(items.parent_path(), ec);
        if (!copy_file_keeping_time(*template_path, items))
            util::error("复制测试项目模板失败:", template_path->string());
    } else {
        util::warning("测试项目模板不存在:", protocol, data_rate);
    }
    store.clear_items_cache();

    try {
        reports::save_report_settings(kept, settings_file);
    } catch (const std::exception& e) {
        util::error("写入报告设置失败:", e.what());
    }
    ensure_default_config_files_from_resources(store.base_dir());
    util::info("协议或速率已更改, 工程已重置:", protocol, data_rate);
}

void add_config_routes(Router& router, ConfigServices services) {
    config::ConfigStore& store = *services.store;
    Implement& implement = *services.implement;
    router.add_sync("GET", "/get_config",
                    [&store](const Request&) { return Response::json(store.load_config()); });

    router.add_sync("POST", "/save_config", [&store, &implement](const Request& r) {
        util::Json request = json_object_body(r);
        const util::Json previous = store.load_config();
        bool items_changed =
            setting_text(request, "protocol") != setting_text(previous, "protocol") ||
            setting_text(request, "data_rate") != setting_text(previous, "data_rate");
        if (items_changed) reset_project_for(store, implement, request);
        store.save_config(request);

        auto& manager = implement.test_manager();
        std::string method = setting_text(request, "linearity_test_method");
        manager.set_linearity_method(method.empty() ? "oscilloscope" : method);
        std::string language = setting_text(request, "language");
        if (language.empty()) language = "zh";
        if (language != manager.language()) manager.set_language(language);

        bool pairs_changed = false;
        for (const char* key :
             {"pair1_1_select", "pair1_2_select", "pair2_1_select", "pair2_2_select"})
            pairs_changed |= setting_text(request, key) != setting_text(previous, key);
        // A new project brings a new item tree; the queue follows it.
        if (pairs_changed || items_changed) {
            try {
                manager.prepare_test_queue();
            } catch (const std::exception& e) {
                util::error("重建测试队列失败:", e.what());
            }
        }
        return Response::json({{"status", "success"},
                               {"message", message_in(manager, "config_saved")},
                               {"items_changed", items_changed}});
    });

    router.add_sync("GET", "/get_offline_data",
                    [&store](const Request&) { return Response::json(store.load_offline_data()); });

    router.add_sync("POST", "/save_offline_data", [&store, &implement](const Request& r) {
        store.save_offline_data(json_object_body(r));
        return Response::json(
            {{"status", "success"},
             {"message", message_in(implement.test_manager(), "offline_data_saved")}});
    });

    router.add_sync("GET", "/get_items", [&store](const Request&) {
        try {
            const util::Json& tree = store.load_items();
            return Response::json(tree.is_array() ? tree : util::Json::array());
        } catch (const std::exception& e) {
            util::error("读取测试项目失败:", e.what());
            return Response::json(util::Json::array());
        }
    });

    router.add_sync("POST", "/save_items", [&store, &implement](const Request& r) {
        store.save_items(json_array_body(r));
        auto& manager = implement.test_manager();
        manager.prepare_test_queue();
        return Response::json(
            {{"status", "success"}, {"message", message_in(manager, "test_items_saved")}});
    });

    router.add_sync("GET", "/get_checked_patterns", [&store, &implement](const Request&) {
        const auto& manager = implement.test_manager();
        try {
            const util::Json& tree = store.load_items();
            if (!tree.is_array() || tree.empty())
                return Response::json({{"status", "error"},
                                       {"message", message_in(manager, "cannot_load_test_items")}});
            return Response::json(
                {{"status", "success"}, {"checked_patterns", config::get_checked_patterns(tree)}});
        } catch (const std::exception& e) {
            return Response::json(
                {{"status", "error"}, {"message", std::string("获取勾选码型失败: ") + e.what()}});
        }
    });
}

}  // namespace kesta::host
