#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/router.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

// Settings of the installation rather than of the project, kept in the
// resources configuration: today the oscilloscope's socket port, which the
// connects read from there. They survive project resets and imports.
//
// GET  /api/get_station_settings  -> {status, scope_port ("" when none)}
// POST /api/save_station_settings {scope_port} -> {status, message}; the next
//      connect uses the new value, without a restart.
void add_station_settings_routes(Router& router, config::ConfigStore& store,
                                 std::function<std::string(const std::string& key)> message);

// The port as the resources configuration stores it: a number 1..65535, or
// "" for none (an empty text, null, or 0). Absent for anything else.
std::optional<util::Json> scope_port_setting(const util::Json& value);

}  // namespace kesta::host
