#pragma once

#include <functional>
#include <string>

#include "config/config_store.hpp"
#include "host/router.hpp"
#include "reports/pdf_conversion.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/offline_analysis.hpp"
#include "startup/startup_manager.hpp"

namespace kesta::host {

// What the result, offline-analysis and report routes work on; owned by the
// facade, used on the loop only.
struct ResultServices {
    config::ConfigStore* store = nullptr;
    results::TestResultCache* cache = nullptr;
    sequencer::OfflineAnalysis* offline = nullptr;
    startup::StartupManager* startup = nullptr;
    // messages.<key> in the current language.
    std::function<std::string(const std::string&)> message;
    reports::ConverterOptions converters;
    // Opens a file or address with the desktop's viewer; detached.
    std::function<bool(const std::string&)> open_path;
    // Deletions wait while a test runs.
    ProjectLock project_lock;
};

// /get_test_results, /delete_test_items, /delete_test_trials, the two offline
// analysis routes, the report routes and /api/check_startup_results.
void add_result_routes(Router& router, ResultServices services);

// "http://<address>/control.html" for an IPv4 address or host name; empty
// for anything else, so request text never shapes the command line.
std::string scope_control_url(const std::string& address);

}  // namespace kesta::host
