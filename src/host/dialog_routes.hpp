#pragma once

#include <functional>
#include <string>

#include "host/router.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

// What the native file dialogs need.
struct DialogServices {
    config::ConfigStore* store = nullptr;
    // messages.<key> in the current language.
    std::function<std::string(const std::string&)> message;
};

// POST /browse_file and /browse_save_file: the desktop's file dialogs, run
// off the loop.
void add_dialog_routes(Router& router, DialogServices services);

}  // namespace kesta::host
