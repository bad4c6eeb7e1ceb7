#pragma once

#include "host/router.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

// What the identity probe routes work on.
struct InstrumentServices {
    config::ConfigStore* store = nullptr;
};

// POST /api/connect_scope, /api/connect_vna, /api/connect_rsa, /api/connect_awg:
// the identity probe of the settings page, with the address from the body.
// The probe never touches the test's sessions. GET /api/get_device_info: the
// identities the test's own connections to its instruments recorded.
void add_instrument_routes(Router& router, InstrumentServices services);

}  // namespace kesta::host
