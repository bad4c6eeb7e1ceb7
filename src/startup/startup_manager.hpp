#pragma once

#include <filesystem>

#include "util/json_file.hpp"

namespace kesta::startup {

// Makes sure the folders and project files a process expects exist, by
// creating folders and copying missing defaults from Resources. Never
// deletes or resets anything: results of earlier runs are kept.
class StartupManager {
  public:
    explicit StartupManager(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

    // {"status": "initialized"}; the work runs once per instance. A failed
    // copy of a file is passed to the caller as an exception.
    util::Json initialize_application();

    // True when the result cache file holds at least one cached result.
    bool has_test_results_data() const;

  private:
    void perform_startup_initialization();

    std::filesystem::path base_dir_;
    bool initialized_ = false;
};

// The one instance of the process, on the installation directory given at
// its first use.
StartupManager& startup_manager(const std::filesystem::path& base_dir = {});

}  // namespace kesta::startup
