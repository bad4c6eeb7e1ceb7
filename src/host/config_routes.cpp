/*
 * Serves the routes that read and save the configuration, the offline data and the test item tree.
 * A save checks the body first, then asks whether the project is locked, and only then writes.
 * Saving a configuration with another protocol or data rate replaces the project through
 * reset_project_for; any other change just saves the file. Afterwards the test manager's language
 * and queue are brought in line with what was saved. The handlers share one store and one
 * Implement.
 */
#include "host/config_routes.hpp"

#include <algorithm>
#include <optional>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/item_tree.hpp"
#include "config/text_lookup.hpp"
#include "host/implement.hpp"
#include "host/project_files.hpp"
#include "host/project_routes.hpp"
#include "host/project_transfer.hpp"
#include "reports/report_manager.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

using config::text_value;

// Whether saving `request` (a sound pair) changes the project's protocol or
// data rate. A configuration that names no pair (it was lost and rebuilt)
// is no evidence: the project's item tree tells which pair it was made for,
// and a tree that fits no template leaves the project as it is.
bool combination_changes(config::ConfigStore& store, const util::Json& previous,
                         const util::Json& request) {
    // `wanted` is used below without a check, so the request must name a pair; /save_config
    // validates the request before it calls this.
    const auto wanted = config::combination_of(request);
    const auto same = [&](const config::Combination& c) {
        return c.protocol == wanted->protocol && c.data_rate == wanted->data_rate;
    };
    if (auto current = config::combination_of(previous)) return !same(*current);
    const auto fits = store.combinations_of_items(store.load_items());
    if (fits.empty()) {
        util::warning("配置中没有协议与速率, 测试项目也不对应任何模板: 不重置工程");
        return false;
    }
    // A tree can fit several templates. The project stays if any of them is the wanted pair, and
    // is reset only when none is.
    return std::none_of(fits.begin(), fits.end(), same);
}

// What follows every save: the sequencer's language, the queue when the pair
// layout changed, and the answer. Outside a run the sequencer reads its
// other settings from the configuration itself.
util::Json after_config_saved(Implement& implement,
                              const std::function<std::string(const std::string&)>& message,
                              const util::Json& previous, const util::Json& request,
                              bool items_changed) {
    auto& manager = implement.test_manager();
    std::string language = text_value(request, "language");
    if (language.empty()) language = "zh";
    // An absent or empty language means "zh". The manager is told only when the language differs
    // from its own.
    if (language != manager.language()) manager.set_language(language);

    bool pairs_changed = false;
    for (const char* key : {"pair1_1_select", "pair1_2_select", "pair2_1_select", "pair2_2_select"})
        pairs_changed |= text_value(request, key) != text_value(previous, key);
    // A new project brings a new item tree; the queue follows it.
    if (pairs_changed || items_changed) {
        // The configuration is already saved at this point, so a queue that cannot be rebuilt is
        // logged and the answer is still a success.
        try {
            manager.prepare_test_items();
        } catch (const std::exception& e) {
            util::error("重建测试队列失败:", e.what());
        }
    }
    return {{"status", "success"},
            {"message", message("config_saved")},
            {"items_changed", items_changed}};
}

// Whether `request` differs from `previous` in nothing but the interface
// language, which may change while a test runs.
bool only_language_changes(const util::Json& previous, const util::Json& request) {
    // Takes its argument by value, so the key is erased from a copy and the caller's configuration
    // stays whole.
    auto without_language = [](util::Json config) {
        config.erase("language");
        return config;
    };
    const util::Json before = without_language(previous), after = without_language(request);
    // The loop below walks only the keys of `after`, so a removed key would go unseen without
    // this: {a, b} against {a} differs in size alone. With equal sizes, finding each key of one in
    // the other proves the key sets equal.
    if (before.size() != after.size()) return false;
    for (const auto& [key, value] : after.items())
        if (!before.contains(key) || before[key] != value) return false;
    return true;
}

// A pair that is absent or null counts as not given, and so does a null path. Keys other than the
// four pairs are not looked at. Faults are named by pair and key, such as "A." followed by the
// key, so the page can point at the field.
void check_offline_data(const util::Json& data) {
    for (const char* pair : {"A", "B", "C", "D"}) {
        auto it = data.find(pair);
        if (it == data.end() || it->is_null()) continue;
        if (!it->is_object()) wrong_field(pair, "offline_pair", "对象 (离线数据键到文件路径)");
        for (const auto& [key, path] : it->items())
            if (!path.is_string() && !path.is_null())
                wrong_field(std::string(pair) + "." + key, "file_path", "文本 (文件路径)");
            else if (path.is_string())
                check_request_path(std::string(pair) + "." + key, path.get<std::string>());
    }
}

// Checks the tree depth first. `where` grows with each level and names the faulty field, as in
// "[0].children[2].Name"; the root is called with an empty text. The nodes must be an array, which
// is why "children" is tested before the recursion, and an empty array ends it.
void check_item_nodes(const util::Json& nodes, const std::string& where) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const util::Json& node = nodes[i];
        const std::string name = where + "[" + std::to_string(i) + "]";
        if (!node.is_object()) wrong_field(name, "item_node", "对象 (测试项节点)");
        // Absent and null both give nullptr, so a null field passes the type checks below as if it
        // were not given.
        auto field = [&](const char* key) -> const util::Json* {
            auto it = node.find(key);
            return it == node.end() || it->is_null() ? nullptr : &*it;
        };
        for (const char* key : {"Name", "TestItem", "CodePattern"})
            if (auto v = field(key); v && !v->is_string())
                wrong_field(name + "." + key, "text", "文本");
        for (const char* key : {"IsChecked", "IsLeaf"})
            if (auto v = field(key); v && !v->is_boolean())
                wrong_field(name + "." + key, "boolean", "布尔值 (true 或 false)");
        if (auto v = field("Id"); v && !v->is_number_integer() && !v->is_string())
            wrong_field(name + ".Id", "id", "整数或文本");
        if (auto v = field("Algorithms")) {
            // Either one text or an array of texts; an empty array passes, as all_of holds for no
            // elements.
            bool texts = v->is_string() ||
                         (v->is_array() && std::all_of(v->begin(), v->end(), [](const auto& a) {
                              return a.is_string();
                          }));
            if (!texts) wrong_field(name + ".Algorithms", "texts", "文本或文本数组");
        }
        if (auto v = field("children")) {
            if (!v->is_array()) wrong_field(name + ".children", "array", "数组");
            check_item_nodes(*v, name + ".children");
        }
    }
}

}  // namespace

// Replaces the whole project with a fresh one for the requested pair and saves `request` as its
// configuration. The steps are ordered so that all that can be prepared is done before the swap: a
// fault while building leaves the current project in place. It throws on failure, and /save_config
// turns that into the answer.
asio::awaitable<void> reset_project_for(
    config::ConfigStore& store, Implement& implement, const util::Json& request,
    const std::function<std::string(const std::string&)>& message) {
    const fs::path base = store.base_dir();
    // The comment and the device under test stay: the operator typed them
    // for the device, which a new protocol or rate does not change.
    util::Json kept = {{"comment", ""}};
    // Settings that cannot be read do not stop the reset. The new project then gets what was
    // gathered so far, at least the empty comment set above.
    try {
        util::Json settings =
            reports::load_report_settings(store.path_of(config::REPORT_SETTINGS_FILE));
        if (settings.is_object() && settings.contains("comment"))
            kept["comment"] = settings["comment"];
        for (const auto& field : reports::REPORT_DEVICE_FIELDS)
            if (settings.is_object() && settings.contains(field.key))
                kept[field.key] = settings[field.key];
    } catch (const std::exception& e) {
        util::warning("读取报告设置失败:", e.what());
    }
    const std::string protocol = text_value(request, "protocol");
    const std::string data_rate = text_value(request, "data_rate");
    std::optional<fs::path> items_template = store.get_items_template_path(protocol, data_rate);
    std::error_code ec;
    // A template that is named but not on disk is treated like none: the reset goes on, and the
    // new project has no items.json.
    if (items_template && !fs::is_regular_file(*items_template, ec)) {
        util::warning("测试项目模板不存在:", protocol, data_rate);
        items_template.reset();
    }
    // Worked out here, before the offload, so that the worker gets a finished value and does not
    // touch the store.
    const util::Json config = store.completed_for_save(request);

    // Built aside from the defaults and swapped in whole: a fault or a kill
    // leaves the old project or the new one, never a half-deleted one.
    auto build = [base, config, kept, items_template] {
        auto finish = [&](const fs::path& staged) {
            const fs::path dir = staged / "config";
            util::write_json_file(dir / "config.json", config);
            std::error_code ignored;
            // The items file that came with the defaults goes first, so without a template no tree
            // of another pair is left behind. A failed copy throws, and the swap below is then not
            // reached.
            fs::remove(dir / "items.json", ignored);
            if (items_template && !copy_file_keeping_time(*items_template, dir / "items.json"))
                throw std::runtime_error("cannot copy " + items_template->string());
            reports::save_report_settings(kept, dir / "report_settings.json");
        };
        return build_staged_project(base, config::RESOURCES_DIR, true, finish);
    };
    const fs::path staged = co_await util::offload(std::move(build));
    const ProjectLock lock = [&implement] { return implement.test_manager().project_lock(); };
    // Asked again because a test may have started while the project was being built. The staged
    // directory is removed before the refusal, which leaves this function by exception.
    if (!lock().empty()) {
        co_await remove_off_loop(staged);
        refuse_if_project_locked(lock, message);
    }
    const fs::path aside = co_await swap_in_staged(base, staged);
    // The caches still describe the old project's files, so they are emptied once the new ones are
    // in place; emptied earlier, they could be filled again from the old project during the wait.
    implement.clear_all_caches();
    store.clear_items_cache();
    // Must follow the swap, or the configuration would be written into the directory that is moved
    // aside.
    store.save_config(request);
    // The old project is deleted last, when nothing above needs it any more.
    co_await remove_off_loop(aside);
    util::info("协议或速率已更改, 工程已重置:", protocol, data_rate);
}

// The handlers keep references to the store and to Implement, so both must outlive the router, and
// neither pointer may be null. `message` and `lock` are copied into the handlers.
void add_config_routes(Router& router, ConfigServices services) {
    config::ConfigStore& store = *services.store;
    Implement& implement = *services.implement;
    const auto message = services.message;
    const ProjectLock lock = [&implement] { return implement.test_manager().project_lock(); };
    router.add_sync("GET", "/get_config",
                    [&store](const Request&) { return Response::json(store.load_config()); });

    router.add(
        "POST", "/save_config",
        [&store, &implement, message, lock](const Request& r) -> asio::awaitable<Response> {
            util::Json request = json_object_body(r);
            // Comes before anything is compared or written, as combination_changes relies on a
            // request that names a pair.
            if (auto problem = config::config_save_problem(request))
                throw BadRequest("配置字段 \"" + problem->field + "\" 无效, 应为" +
                                     problem->expected + "; 配置未保存",
                                 "config_field_invalid",
                                 {{"field", problem->field},
                                  {"expected",
                                   {{"text_key", "field_kind_" + problem->kind},
                                    {"params", {{"combinations", problem->combinations}}}}}},
                                 problem->field);
            // The old configuration is kept for the comparisons after the save, when the store
            // already returns the new one.
            const util::Json previous = store.load_config();
            // Both sides are completed first, so a key that one of them leaves to its default does
            // not count as a change. A change of language alone passes even while the project is
            // locked.
            if (!only_language_changes(store.completed_for_save(previous),
                                       store.completed_for_save(request)))
                refuse_if_project_locked(lock, message);
            const bool items_changed = combination_changes(store, previous, request);
            if (items_changed) {
                std::string failure;
                try {
                    co_await reset_project_for(store, implement, request, message);
                } catch (const BadRequest&) {
                    // A refusal, such as a project locked in the meantime, keeps its own answer.
                    // Other faults become the 500 below.
                    throw;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                if (!failure.empty()) {
                    util::error("重置工程失败, 配置未保存:", failure);
                    co_return Response::json(
                        {{"status", "error"}, {"message", "工程重置失败, 配置未保存: " + failure}},
                        500);
                }
            } else {
                // Only for an unchanged pair: reset_project_for has already saved the request in
                // the other branch.
                co_await store.save_config_off_loop(request);
            }
            co_return Response::json(
                after_config_saved(implement, message, previous, request, items_changed));
        });

    router.add_sync("GET", "/get_offline_data",
                    [&store](const Request&) { return Response::json(store.load_offline_data()); });

    router.add("POST", "/save_offline_data",
               [&store, message, lock](const Request& r) -> asio::awaitable<Response> {
                   util::Json data = json_object_body(r);
                   check_offline_data(data);
                   // Asked after the check of the body, so faulty data is reported as such even
                   // while the project is locked.
                   refuse_if_project_locked(lock, message);
                   co_await store.save_offline_data_off_loop(std::move(data));
                   co_return Response::json(
                       {{"status", "success"}, {"message", message("offline_data_saved")}});
               });

    // The page gets an array in each case: a tree of another type or a read error gives an empty
    // one, and the error shows only in the log.
    router.add_sync("GET", "/get_items", [&store](const Request&) {
        try {
            const util::Json& tree = store.load_items();
            return Response::json(tree.is_array() ? tree : util::Json::array());
        } catch (const std::exception& e) {
            util::error("读取测试项目失败:", e.what());
            return Response::json(util::Json::array());
        }
    });

    router.add("POST", "/save_items",
               [&store, &implement, message, lock](const Request& r) -> asio::awaitable<Response> {
                   util::Json tree = co_await json_body_off_loop(r, true);
                   check_item_nodes(tree, "");
                   // Asked after the body has been awaited, since a test may start while a large
                   // tree is being parsed.
                   refuse_if_project_locked(lock, message);
                   store.save_items(std::move(tree));
                   auto& manager = implement.test_manager();
                   // Follows the save so that the queue is built from the new tree. Unlike in
                   // after_config_saved, a fault here reaches the client, though the tree is
                   // already saved.
                   manager.prepare_test_items();
                   co_return Response::json(
                       {{"status", "success"}, {"message", message("test_items_saved")}});
               });

    router.add_sync("GET", "/get_checked_patterns", [&store, message](const Request&) {
        try {
            const util::Json& tree = store.load_items();
            // An empty tree is answered as an error, so the page can tell it from a tree in which
            // nothing is checked.
            if (!tree.is_array() || tree.empty())
                return Response::json(
                    {{"status", "error"}, {"message", message("cannot_load_test_items")}});
            return Response::json(
                {{"status", "success"}, {"checked_patterns", config::get_checked_patterns(tree)}});
        } catch (const std::exception& e) {
            return Response::json(
                {{"status", "error"}, {"message", std::string("获取勾选码型失败: ") + e.what()}});
        }
    });
}

}  // namespace kesta::host
