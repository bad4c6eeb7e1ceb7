/*
 * Registers one probe route per instrument type and a route that answers the recorded device
 * identities, both working on the one configuration store.
 */
#include "host/instrument_routes.hpp"

#include <optional>
#include <string>

#include "config/config_store.hpp"
#include "config/device_store.hpp"
#include "instruments/device_probe.hpp"

namespace kesta::host {

void add_instrument_routes(Router& router, InstrumentServices services) {
    config::ConfigStore& store = *services.store;
    for (const std::string type : {"scope", "vna", "rsa", "awg"}) {
        // The store is captured by reference and must outlive the routes; type is copied because
        // the loop variable ends with its pass.
        router.add("POST", "/api/connect_" + type,
                   [&store, type](const Request& request) -> asio::awaitable<Response> {
                       const util::Json body = json_object_body(request, true);
                       // The field name follows the type: for "vna" it is "vna_ip".
                       std::optional<std::string> address =
                           BodyFields(body).optional_text(type + "_ip");
                       util::Json result = co_await instruments::connect_device_and_check_model(
                           store, type, address);
                       co_return Response::json(result);
                   });
    }
    router.add_sync("GET", "/api/get_device_info", [&store](const Request&) {
        return Response::json(
            {{"status", "success"}, {"device_info", config::load_device_info(store)}});
    });
}

}  // namespace kesta::host
