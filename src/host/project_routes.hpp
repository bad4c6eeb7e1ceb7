#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/config_store.hpp"
#include "host/router.hpp"
#include "results/test_result_cache.hpp"
#include "util/json_file.hpp"

namespace kesta::host {

// What project export, import and reset work on; used on the loop only.
struct ProjectServices {
    config::ConfigStore* store = nullptr;
    results::TestResultCache* cache = nullptr;
    // The loaded test definition texts, for the answers' messages.
    std::function<const util::Json&()> texts;
    // Blocking dialogs, run offloaded: the chosen path or "" when cancelled.
    std::function<std::string(const std::string& title)> choose_folder;
    std::function<std::string()> choose_project_file;
    // False when no dialog can be shown on this machine; unset: they can.
    std::function<bool()> dialogs_available;
    // Called once a new project is in place (the test queue follows its tree).
    std::function<void()> on_project_reloaded;
    // Import and reset wait while a test runs.
    ProjectLock project_lock;
};

// Each answers {status, message}; faults are logged and answered, never
// thrown, except the refusal (BadRequest, 409) of a project that became
// locked while the import or reset was under way. A `typed` path (absolute)
// stands for the dialog's answer: the export folder, or the project file or
// a folder holding it (directly or in its "project"). Without one and
// without dialogs the answer carries `dialog_unavailable`.
boost::asio::awaitable<util::Json> export_project_logic(ProjectServices& services,
                                                        std::string typed = "");
boost::asio::awaitable<util::Json> import_project_logic(ProjectServices& services,
                                                        std::string typed = "");
boost::asio::awaitable<util::Json> reset_project_logic(ProjectServices& services);

// Replaces the project by one built from `source` (the resource defaults
// when is_reset), keeping the interface language, then reloads the caches
// and pushes the result list. The new project is built beside the old one
// and swapped in, so a fault (thrown) leaves the old project and the caches
// as they were. `finish`, when given, completes the staged folder on a worker.
boost::asio::awaitable<void> reload_project(
    ProjectServices& services, const std::filesystem::path& source, bool is_reset,
    std::function<void(const std::filesystem::path& staged)> finish = {});

// Swaps a staged project in on the loop (the file work off it). Answers the
// set-aside old project for remove_off_loop; on a fault the staged copy is
// removed and the fault thrown, the old project in place.
boost::asio::awaitable<std::filesystem::path> swap_in_staged(const std::filesystem::path& base_dir,
                                                             const std::filesystem::path& staged);
// Deletes a folder tree on the worker pool (an old project may be large).
boost::asio::awaitable<void> remove_off_loop(const std::filesystem::path& dir);

// POST /api/export_project, /api/import_project and /api/reset_project.
// Unset dialogs in `services` default to the desktop's own.
void add_project_routes(Router& router, ProjectServices services);

}  // namespace kesta::host
