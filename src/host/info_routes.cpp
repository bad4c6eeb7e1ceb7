/*
 * Answers the version, dialog-text and shutdown requests. The services are moved into one shared
 * object that the handlers using them hold together, so it lives as long as they do. Texts and
 * language are asked for on each dialog request, so a change of language shows in the next answer.
 * A dialog route that misses a text answers with status "error" but still sends a complete
 * built-in set.
 */
#include "host/info_routes.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/text_lookup.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace {

// A text of the loaded test definition file in `language`; absent when
// missing. The loaded copy spares a file read per request.
std::optional<std::string> ui_text(const util::Json& texts, const config::KeyPath& path,
                                   const std::string& language) {
    config::TextLookupOptions options;
    options.language = language;
    auto text = config::get_text(texts, path, options);
    // A value that is not a string, such as a whole group of texts, counts as missing, so callers
    // need only one check.
    if (config::is_missing_text(text) || !text.is_string()) return std::nullopt;
    return text.get<std::string>();
}

}  // namespace

void add_info_routes(Router& router, InfoServices s) {
    auto services = std::make_shared<InfoServices>(std::move(s));
    router.add_sync("GET", "/api/get_version", [](const Request&) {
        return Response::json({{"status", "success"}, {"version", config::VERSION}});
    });
    router.add_sync("GET", "/api/get_dialog_title", [services](const Request&) {
        const std::string lang = services->language();
        const util::Json& texts = services->texts();
        auto info = ui_text(texts, {"dialog_title", "info"}, lang);
        auto error = ui_text(texts, {"dialog_title", "error"}, lang);
        // One missing title replaces both, so that the two do not come from different languages.
        if (!info || !error)
            return Response::json(
                {{"status", "error"}, {"titles", {{"info", "提示"}, {"error", "错误"}}}});
        return Response::json(
            {{"status", "success"}, {"titles", {{"info", *info}, {"error", *error}}}});
    });
    router.add_sync("GET", "/api/get_dialog_buttons", [services](const Request&) {
        const std::string lang = services->language();
        const util::Json& texts = services->texts();
        // This list gives both the keys to look up and their built-in texts, so a new button needs
        // one entry here.
        static const std::vector<std::pair<std::string, std::string>> fallback{
            {"confirm", "确定"}, {"cancel", "取消"}, {"ok", "确定"}, {"yes", "是"}, {"no", "否"}};
        util::Json buttons = util::Json::object();
        bool complete = true;
        for (const auto& [key, text] : fallback) {
            auto found = ui_text(texts, {"dialog_buttons", key}, lang);
            if (!found) {
                complete = false;
                break;
            }
            buttons[key] = *found;
        }
        // One missing text and the whole set is the built-in one.
        if (!complete) {
            // Drops the texts found before the gap, which would otherwise mix with the built-in
            // ones.
            buttons = util::Json::object();
            for (const auto& [key, text] : fallback)
                buttons[key] = text;
        }
        return Response::json({{"status", complete ? "success" : "error"}, {"buttons", buttons}});
    });
    router.add_sync("POST", "/shutdown", [services](const Request&) {
        // Clients are told before the shutdown is scheduled, while the process still serves them;
        // without an endpoint the notice is left out.
        if (services->push) {
            services->push->emit_all("app_shutdown", {{"message", "应用程序正在关闭..."}});
        }
        util::info("收到关闭请求, 1 秒后退出");
        // This must return without ending the process, since the answer is built after it.
        if (services->schedule_shutdown) services->schedule_shutdown();
        return Response::json(
            {{"status", "success"}, {"message", services->message("server_shutting_down")}});
    });
}

}  // namespace kesta::host
