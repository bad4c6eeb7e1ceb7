#pragma once

#include "host/router.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

// POST /api/connect_scope, /api/connect_vna, /api/connect_rsa, /api/connect_awg:
// the identity probe of the settings page, with the address from the body.
void add_instrument_routes(Router& router, config::ConfigStore& store);

}  // namespace kesta::host
