/*
 * Serves one installation setting, the oscilloscope port, over a GET and a POST route. Both
 * handlers pass the value through scope_port_setting, so a stored value and a submitted one meet
 * the same rules. Reading shows an unusable stored value as none, while saving answers it with a
 * 400. A save changes a single key in a freshly read configuration, writes only on a difference
 * and then drops the cached copy.
 */
#include "host/station_settings_routes.hpp"

#include <charconv>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::host {

// Two kinds of "nothing" come back: a JSON "" means no port, nullopt means the value is refused.
// The text " 5025 " gives the number 5025, "0" gives "", and "70000" or the fraction 5025.5 gives
// nullopt.
std::optional<util::Json> scope_port_setting(const util::Json& value) {
    if (value.is_null()) return util::Json("");
    long long port = 0;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_string()) {
        const std::string_view text = util::trim(value.get_ref<const std::string&>());
        if (text.empty()) return util::Json("");
        // from_chars stops at the first character that is no digit without reporting an error, so
        // "5025x" is caught only by comparing `end` with the end of the text.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (port == 0) return util::Json("");
    if (port < 0 || port > 65535) return std::nullopt;
    return util::Json(port);
}

// The handlers keep a reference to `store`, which must outlive the router, but their own copy of
// `message`.
void add_station_settings_routes(Router& router, config::ConfigStore& store,
                                 std::function<std::string(const std::string& key)> message) {
    router.add_sync("GET", "/api/get_station_settings", [&store](const Request&) {
        const util::Json port = store.get_resources_config_value("scope_port", "");
        return Response::json({{"status", "success"},
                               {"scope_port", scope_port_setting(port).value_or(util::Json(""))}});
    });

    router.add("POST", "/api/save_station_settings",
               [&store, message](const Request& r) -> asio::awaitable<Response> {
                   const util::Json body = json_object_body(r);
                   const auto field = body.find("scope_port");
                   if (field == body.end())
                       co_return Response::json(
                           {{"status", "error"}, {"message", "scope_port is missing"}}, 400);
                   const auto port = scope_port_setting(*field);
                   if (!port)
                       co_return Response::json({{"status", "error"},
                                                 {"field", "scope_port"},
                                                 {"message", message("scope_port_invalid")}},
                                                400);
                   // Read afresh: the cached copy may predate a hand edit of the file.
                   util::Json resources = store.load_resources_config(false);
                   if (!resources.is_object()) resources = util::Json::object();
                   // The comparison is by JSON type too: a stored text "5025" differs from the
                   // number 5025 and is rewritten as a number.
                   if (!resources.contains("scope_port") || resources["scope_port"] != *port) {
                       resources["scope_port"] = *port;
                       co_await store.write_json_off_loop(
                           store.path_of(config::RESOURCES_CONFIG_FILE), resources);
                       util::info("示波器端口已保存到资源配置:", port->dump());
                   }
                   // Dropped even when nothing was written, since the file may already hold the
                   // new value while the cached copy is older.
                   store.invalidate_resources_config_cache();
                   co_return Response::json(
                       {{"status", "success"}, {"message", message("station_settings_saved")}});
               });
}

}  // namespace kesta::host
