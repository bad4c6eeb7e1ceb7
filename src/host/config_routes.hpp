#pragma once

#include <functional>
#include <string>

#include "host/router.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

class Implement;

// What the configuration, offline-data and item-tree routes work on; used
// on the loop only.
struct ConfigServices {
    config::ConfigStore* store = nullptr;
    Implement* implement = nullptr;
    // messages.<key> in the current language.
    std::function<std::string(const std::string&)> message;
};

// The configuration, offline-data and item-tree routes, with the project
// reset on a change of protocol or data rate.
void add_config_routes(Router& router, ConfigServices services);

// The reset of /save_config: the project is rebuilt for the configuration
// `request` (a new protocol or data rate) beside the old one and swapped in,
// then the caches are cleared and the configuration saved. A fault is thrown
// and leaves the old project and its configuration as they were.
// A test that started meanwhile keeps its project: the reset is refused
// (BadRequest, 409) before the swap.
asio::awaitable<void> reset_project_for(
    config::ConfigStore& store, Implement& implement, const util::Json& request,
    const std::function<std::string(const std::string&)>& message);

}  // namespace kesta::host
