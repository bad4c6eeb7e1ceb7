#pragma once

#include "host/router.hpp"

namespace kesta::host {

class Implement;

// What the test-control routes work on.
struct RunServices {
    Implement* implement = nullptr;
};

// The test run: the page state (/load_run_data), start with and without the
// overlap check, the operator's overlap choice, stop, save, single trigger
// and the three network-analyzer calibrations.
void add_run_routes(Router& router, RunServices services);

}  // namespace kesta::host
