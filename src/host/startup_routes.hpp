#pragma once

#include <vector>

#include "host/router.hpp"
#include "startup/damaged_files.hpp"

namespace kesta::host {

// GET /api/set_aside_files: the project files kept aside at this start that
// the operator has not dismissed yet; POST /api/set_aside_files_seen
// dismisses them, so each is told once. `kept` is owned by the caller and
// outlives the router.
void add_startup_routes(Router& router, std::vector<startup::SetAsideFile>* kept);

}  // namespace kesta::host
