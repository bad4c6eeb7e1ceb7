/*
 * Runs StartupManager against a temporary base folder and checks what it leaves on disk and what
 * it reads back. The first test prepares some resources and one existing configuration file, then
 * initializes twice with the same manager. The second rewrites the results cache and asks after
 * each change whether it holds data.
 */
#include "startup/startup_manager.hpp"

#include <gtest/gtest.h>

#include "tests/unit/test_dir.hpp"

namespace kesta::startup {
namespace {

namespace fs = std::filesystem;

TEST(StartupManager, CopiesOnlyMissingFilesAndOnlyOnce) {
    TempDir dir;
    const auto& base = dir.path();
    fs::create_directories(base / "Resources");
    for (const char* name : {"config.json", "items.json", "device.json"})
        util::write_text_file_atomic(base / "Resources" / name,
                                     std::string("{\"from\": \"") + name + "\"}");
    fs::create_directories(base / "project/config");
    // This file also exists among the resources with other content, so it shows that a copy never
    // replaces what is already there.
    util::write_text_file_atomic(base / "project/config/items.json", "[\"mine\"]");

    StartupManager manager(base);
    EXPECT_EQ(manager.initialize_application()["status"], "initialized");
    EXPECT_EQ(util::read_text_file(base / "project/config/items.json"), "[\"mine\"]");
    EXPECT_TRUE(fs::exists(base / "project/config/device.json"));
    EXPECT_TRUE(fs::exists(base / "project/config/config.json"));
    EXPECT_FALSE(fs::exists(base / "project/config/run.json"));  // no resource either
    for (const char* folder : {"data", "Resources/HtmlTemplate", "Resources/images"})
        EXPECT_TRUE(fs::is_directory(base / folder)) << folder;

    // A copied file that is removed later stays away, because the second call on this manager does
    // not copy again.
    fs::remove(base / "project/config/device.json");
    manager.initialize_application();
    EXPECT_FALSE(fs::exists(base / "project/config/device.json"));
}

TEST(StartupManager, HasTestResultsData) {
    TempDir dir;
    StartupManager manager(dir.path());
    fs::path cache = dir.path() / "project/config/test_results_cache.json";
    EXPECT_FALSE(manager.has_test_results_data());
    // Only a non-empty object under cached_results counts as data. An empty object, text cut off
    // in the middle, a top-level array and an array in place of the object all give false without
    // an error.
    const std::pair<const char*, bool> cases[] = {
        {"{\"cached_results\": {}, \"last_updated\": null}", false},
        {"{\"cached_results\": {\"1\": {}}}", true},
        {"{\"cached_results\": {\"1\":", false},
        {"[1, 2]", false},
        {"{\"cached_results\": [1]}", false},
    };
    for (const auto& [text, expected] : cases) {
        util::write_text_file_atomic(cache, text);
        EXPECT_EQ(manager.has_test_results_data(), expected) << text;
    }
}

}  // namespace
}  // namespace kesta::startup
