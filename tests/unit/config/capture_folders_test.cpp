#include "config/capture_folders.hpp"

#include <gtest/gtest.h>

#include "tests/unit/test_dir.hpp"

namespace kesta::config {
namespace {

namespace fs = std::filesystem;

// Only a folder named as the station names a trial's capture is ever removed
// with its trials: a near miss is the operator's.
TEST(CaptureFolders, OnlyTheStationsNamesAreCaptureFolders) {
    const std::pair<const char*, bool> cases[] = {
        {"PAIR_A_TM_2_MASTER_20250314_101500", true},
        {"PAIR_A_TM_2_MASTER_20250314_101500_2", true},
        {"PAIR_C_TM_4_P1_NONLINEAR_20250314_101500", true},
        {"PAIR_B_TM_6_POSITIVE_20250314_101500_12", true},
        {"PAIR_E_TM_5_20250314_101500", false},
        {"PAIR_A_TM_5_2025031_101500", false},
        {"PAIR_A_TM_5_20250314_10150", false},
        {"PAIR_A_TM_5_20250314-101500", false},
        {"PAIR_A_TM_5_20250314_101500_", false},
        {"PAIR_A_TM_5_20250314_101500_x", false},
        {"PAIR_A_TM_5", false},
        {"mine_20250314_101500", false},
        {"", false},
    };
    for (const auto& [name, capture] : cases)
        EXPECT_EQ(is_capture_folder_name(name), capture) << name;
    EXPECT_EQ(capture_folder_of("/w/PAIR_A_TM_5_20250314_101500/PAIR_A_TM_5_diff.bin"),
              fs::path("/w/PAIR_A_TM_5_20250314_101500"));
    EXPECT_EQ(capture_folder_of("/w/PAIR_A_TM_5_diff.bin"), fs::path());
}

// Two trials begun within one second never share a folder.
TEST(CaptureFolders, EachTrialGetsAFolderOfItsOwn) {
    TempDir dir;
    const fs::path waveform = dir.path() / "project/waveform";
    const fs::path first = make_capture_folder(waveform, "PAIR_A_TM_5");
    const fs::path second = make_capture_folder(waveform, "PAIR_A_TM_5");
    EXPECT_NE(first, second);
    for (const auto& folder : {first, second}) {
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(folder.parent_path(), waveform);
        EXPECT_TRUE(is_capture_folder_name(folder.filename().string())) << folder;
    }
}

}  // namespace
}  // namespace kesta::config
