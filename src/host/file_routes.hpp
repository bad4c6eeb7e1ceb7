#pragma once

#include <filesystem>

#include "host/router.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::host {

// What the page and its files are served from.
struct FileServices {
    std::filesystem::path base_dir;  // the installation directory
    config::ConfigStore* store = nullptr;
    bool kesta_os_mode = false;
};

// GET /, the page's resources (Resources/js, css, images, HtmlTemplate,
// EULA, Help, ui_texts.json), result pictures and captures under /data/, and
// the Socket.IO browser client under /socket.io/. Pictures, the logo and the
// client are build products, looked for in the build's folder first.
void add_file_routes(Router& router, FileServices services);

}  // namespace kesta::host
