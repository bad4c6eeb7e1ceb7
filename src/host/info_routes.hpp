#pragma once

#include <functional>
#include <string>

#include "host/router.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::host {

// What the version, dialog-text and shutdown routes need.
struct InfoServices {
    // The sequencer's loaded test definition texts and its language.
    std::function<const util::Json&()> texts;
    std::function<std::string()> language;
    // messages.<key> in that language.
    std::function<std::string(const std::string&)> message;
    util::PushEndpoint* push = nullptr;
    // Ends the process about 1 s after /shutdown was answered.
    std::function<void()> schedule_shutdown;
};

// GET /api/get_version, /api/get_dialog_title, /api/get_dialog_buttons and
// POST /shutdown.
void add_info_routes(Router& router, InfoServices services);

}  // namespace kesta::host
