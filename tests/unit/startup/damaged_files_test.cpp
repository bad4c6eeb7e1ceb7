/*
 * Damaged project files are planted in throwaway folders and the result of
 * set_aside_damaged_project_files is compared with what is then on disk. Each test writes below
 * project/config but passes the folder above it, so the names that come back are relative to that
 * root. A table covers damaged and sound contents, a loop damages one file repeatedly, and a last
 * test covers paths that hold no regular file.
 */
#include "startup/damaged_files.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/unit/test_dir.hpp"

namespace kesta::startup {
namespace {

namespace fs = std::filesystem;

// A record the station itself would write, one step in.
constexpr const char* SOUND_RECORD =
    R"({"version": 1, "settings": {}, "steps": [["PAIR_A_TM_5"]], "item_ids": ["7"],
        "step_index": 0, "trials_done": 0, "repeat_count": 1,
        "test_stats": {"selected_items_total": 1, "completed_items_count": 0, "pass_count": 0,
                       "fail_count": 0, "total_count": 0}})";

// Bare names without their folder. The iterator throws if the folder is missing, so the caller
// creates it first.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

TEST(DamagedFiles, WhatCannotBeReadAsItsKindIsKeptAsideUnderItsOwnName) {
    struct Case {
        const char* file;
        const char* content;
        bool damaged;
    };
    // Damage is more than broken syntax: "[1]" parses, yet config.json needs an object, while
    // items.json takes "[]" and refuses an object. The run.json row is not JSON at all and must
    // still stay, because that name is not among the files checked.
    const Case cases[] = {
        {"config.json", R"({"language": )", true},  // cut short by a full disk
        {"config.json", "[1]", true},
        {"config.json", "\xEF\xBB", true},  // half a byte order mark
        {"config.json", "", true},
        {"config.json", R"({"language": "en"})", false},
        {"items.json", R"([{"Id": 1, "Name": "Pair A")", true},
        {"items.json", R"({"Id": 1})", true},
        {"items.json", "[]", false},
        {"offline.json", "[]", true},
        {"report_settings.json", "null", true},
        {"device.json", R"({"scope_model": "X")", true},
        {"test_results_cache.json", R"({"cached_results": []})", true},
        {"test_results_cache.json", R"({"cached_results": {}})", false},
        {"test_in_progress.json", R"({"version": 1, "steps": []})", true},
        {"test_in_progress.json", SOUND_RECORD, false},
        {"run.json", "not read by anyone", false},
    };
    for (const Case& c : cases) {
        // A new folder for each row, so a copy kept for an earlier row cannot be counted in this
        // one.
        TempDir dir;
        const fs::path folder = dir.path() / "project/config";
        fs::create_directories(folder);
        util::write_text_file_atomic(folder / c.file, c.content);

        const auto kept = set_aside_damaged_project_files(dir.path());
        if (!c.damaged) {
            EXPECT_TRUE(kept.empty()) << c.file << ": " << c.content;
            EXPECT_EQ(util::read_text_file(folder / c.file), c.content);
            continue;
        }
        // The lines below index kept[0], so a wrong count has to end the test here.
        ASSERT_EQ(kept.size(), 1u) << c.file << ": " << c.content;
        EXPECT_EQ(kept[0].file, std::string("project/config/") + c.file);
        // rfind with position 0 matches only at the start, so this tests the prefix, such as
        // "project/config/items.json.corrupt-", and leaves the ending open.
        EXPECT_EQ(kept[0].kept_as.rfind(kept[0].file + ".corrupt-", 0), 0u) << kept[0].kept_as;
        EXPECT_FALSE(kept[0].why.empty());
        EXPECT_FALSE(fs::exists(folder / c.file)) << c.file;
        EXPECT_EQ(util::read_text_file(dir.path() / kept[0].kept_as), c.content);
    }
}

TEST(DamagedFiles, AFileDamagedAgainWithinTheSecondKeepsBothCopies) {
    TempDir dir;
    const fs::path folder = dir.path() / "project/config";
    fs::create_directories(folder);
    std::set<std::string> kept_as;
    // The three texts differ, so a copy holding the wrong one would show.
    for (const char* content : {"[{", "[{\"Id\"", "[{\"Id\": 2"}) {
        util::write_text_file_atomic(folder / "items.json", content);
        const auto kept = set_aside_damaged_project_files(dir.path());
        ASSERT_EQ(kept.size(), 1u);
        kept_as.insert(kept[0].kept_as);
        EXPECT_EQ(util::read_text_file(dir.path() / kept[0].kept_as), content);
    }
    // A reused name would shrink this set below three. The folder count then shows that the
    // original was moved away and nothing else was left behind.
    EXPECT_EQ(kept_as.size(), 3u);
    EXPECT_EQ(names_in(folder).size(), 3u);
}

TEST(DamagedFiles, MissingFilesAndAFolderInAFilesPlaceAreLeftAlone) {
    TempDir dir;
    EXPECT_TRUE(set_aside_damaged_project_files(dir.path()).empty());  // no project yet
    fs::create_directories(dir.path() / "project/config/items.json");
    EXPECT_TRUE(set_aside_damaged_project_files(dir.path()).empty());
    EXPECT_TRUE(fs::is_directory(dir.path() / "project/config/items.json"));
}

}  // namespace
}  // namespace kesta::startup
