#include "instruments/offline_paths.hpp"

#include <gtest/gtest.h>

#include "formats/kesta_bin.hpp"
#include "instruments/differential.hpp"
#include "script_fixture.hpp"

namespace kesta::instruments {
namespace {

using testing::leaf;
using util::Json;
namespace fs = std::filesystem;

class OfflineRecords : public testing::ScriptRunFixture {
  protected:
    Json items() override {
        return Json::array({leaf("1", "PAIR_B_TM_2_MASTER", "Transmitter Timing Jitter (Master)"),
                            leaf("2", "PAIR_B_TM_2_MASTER", "Transmit Clock Frequency"),
                            leaf("3", "PAIR_C_TM_5", "Power Level"),
                            leaf("4", "PAIR_A_TM_6_NEGATIVE", "Maximum Output Droop Negative"),
                            leaf("5", "PAIR_A_TM_5", "Transmitter Power Spectral Density"),
                            leaf("6", "PAIR_B_TM_5", "Power Level"),
                            leaf("7", "PAIR_D_TM_3_SLAVE", "Transmitter Timing Jitter (Slave)"),
                            leaf("8", "PAIR_D_TM_5_RL", "MDI Return Loss Test"),
                            leaf("9", "PAIR_C_TM_4_P4", "Two Tone Frequency Pair 4"),
                            leaf("10", "PAIR_C_TM_4_P4", "A Name Without A Key"),
                            {{"Id", "11"},
                             {"IsLeaf", false},
                             {"TestItem", "Group"},
                             {"children", Json::array()}}});
    }
    void SetUp() override {
        testing::ScriptRunFixture::SetUp();
        const Json tree = items();
        for (const Json& item : tree) {
            if (item.contains("CodePattern")) {
                context_->item_ids[item["CodePattern"].get<std::string>()].push_back(
                    item["Id"].get<std::string>());
            }
        }
    }
    OfflinePaths paths() { return OfflinePaths(*store_, *sessions_, *context_); }
    std::string absolute(const std::string& relative) const {
        return fs::absolute(dir_.path() / relative).lexically_normal().string();
    }
};

TEST_F(OfflineRecords, TwoItemsOfOneKeyWriteItOnce) {
    paths()._update_offline_data_with_waveform_path("PAIR_B_TM_2_MASTER");
    const Json b = offline()["B"];
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b["transmitter_timing_jitter_transmit_clock_frequency"],
              absolute("project/waveform/PAIR_B_TM_2_MASTER_diff.bin"));
}

TEST_F(OfflineRecords, FirstCaptureWithoutAFileWritesAllFourPairs) {
    ASSERT_FALSE(fs::exists(dir_.path() / "project/config/offline.json"));
    paths()._update_offline_data_with_waveform_path("PAIR_C_TM_5");
    const Json data = offline();
    EXPECT_EQ(data,
              Json::parse(R"({"A": {}, "B": {}, "C": {"power_tests_psd_power_level_test": ")" +
                          absolute("project/waveform/PAIR_C_TM_5_diff.bin") + R"("}, "D": {}})"));
}

TEST_F(OfflineRecords, DroopRecordsThreePathsWithThePictureTimestamp) {
    context_->timestamp = "20250314_101500";
    paths()._update_offline_data_with_waveform_path("PAIR_A_TM_6_NEGATIVE");
    EXPECT_EQ(offline()["A"]["max_output_droop_negative"],
              absolute("project/waveform/PAIR_A_TM_6_NEGATIVE_A10ns.txt") + ";" +
                  absolute("project/waveform/PAIR_A_TM_6_NEGATIVE_A90ns.txt") + ";" +
                  absolute("project/report/data/PAIR_A_TM_6_NEGATIVE_20250314_101500.png"));
    context_->timestamp.reset();
    EXPECT_TRUE(
        paths().recorded_value("PAIR_A_TM_6_NEGATIVE").ends_with("/PAIR_A_TM_6_NEGATIVE.png"));
}

TEST_F(OfflineRecords, RecordedFileFollowsThePatternClass) {
    EXPECT_EQ(paths().recorded_value("PAIR_D_TM_5_RL"),
              absolute("project/waveform/PAIR_D_TM_5_RL.s2p"));
    EXPECT_EQ(paths().recorded_value("PAIR_C_TM_4_P4"),
              absolute("project/waveform/PAIR_C_TM_4_P4_diff.bin"));
    linearity_method_ = "spectrum_analyzer";
    EXPECT_EQ(paths().recorded_value("PAIR_C_TM_4_P4"),
              absolute("project/waveform/PAIR_C_TM_4_P4_diff.csv"));
    // A key-less name is only a warning; the other item still gets its key.
    paths()._update_offline_data_with_waveform_path("PAIR_C_TM_4_P4");
    EXPECT_EQ(offline()["C"].size(), 1u);
    EXPECT_TRUE(offline()["C"].contains("two_tone_frequency_pair_4"));
}

TEST_F(OfflineRecords, GroupedCaptureRecordsEveryPair) {
    const Json mapping = {{"pair_A", {{"d_plus", "CH1"}, {"d_minus", "CH3"}}},
                          {"pair_B", {{"d_plus", "CH2"}, {"d_minus", "CH4"}}}};
    paths()._update_offline_data_with_waveform_path("PAIR_A_TM_5", true, {"A", "B"}, mapping,
                                                    {"PAIR_A_TM_5", "PAIR_B_TM_5"});
    EXPECT_EQ(offline()["A"]["power_tests_psd_power_level_test"],
              absolute("project/waveform/PAIR_A_TM_5_diff.bin"));
    EXPECT_EQ(offline()["B"]["power_tests_psd_power_level_test"],
              absolute("project/waveform/PAIR_B_TM_5_diff.bin"));

    // Without the step's patterns the pair's pattern is derived from the main
    // one; a pair without items is skipped and the next still recorded.
    fs::remove(dir_.path() / "project/config/offline.json");
    paths()._update_offline_data_with_waveform_path("PAIR_A_TM_5", true, {"D", "B"}, mapping);
    EXPECT_TRUE(offline()["D"].empty());
    EXPECT_TRUE(offline()["B"].contains("power_tests_psd_power_level_test"));
}

TEST_F(OfflineRecords, NothingToRecordLeavesTheFileAlone) {
    // Items unknown to the tree, then patterns without a pair letter.
    const std::pair<const char*, const char*> cases[] = {
        {"PAIR_A_TM_2_MASTER", "99"}, {"TM_5", "3"}, {"PAIR_E_TM_5", "3"}};
    for (const auto& [pattern, id] : cases) {
        context_->item_ids[pattern] = {id};
        EXPECT_FALSE(paths()._update_offline_data_with_waveform_path_single_pair(pattern))
            << pattern;
    }
    EXPECT_FALSE(paths()._update_offline_data_with_waveform_path_single_pair("PAIR_A_TM_4_P1"));
    EXPECT_FALSE(fs::exists(dir_.path() / "project/config/offline.json"));
}

TEST(OfflineMapping, ItemNames) {
    const Json tree = Json::parse(R"([{"Id": 1, "IsLeaf": false, "TestItem": "G", "children": [
        {"Id": 2, "IsLeaf": true, "TestItem": "Power Level"},
        {"Id": "", "IsLeaf": true, "TestItem": "No Id"},
        {"Id": 4, "IsLeaf": true, "TestItem": ""}]}])");
    EXPECT_EQ(_build_test_item_mapping(tree),
              (std::map<std::string, std::string>{{"2", "Power Level"}}));
}

class DifferentialFiles : public ::testing::Test {
  protected:
    void write(const std::string& name, const std::string& text) {
        util::write_text_file_atomic(dir_.path() / name, text);
    }
    std::optional<std::string> read(const std::string& name) {
        return util::read_text_file(dir_.path() / name);
    }
    TempDir dir_;
};

TEST_F(DifferentialFiles, FromMemoryWithTheSampleIntervalOfTheDpFile) {
    std::vector<double> dp(2000), dn(2000);
    for (std::size_t i = 0; i < dp.size(); ++i) {
        dp[i] = 0.25 + i * 1e-4;
        dn[i] = -0.25;
    }
    ASSERT_TRUE(formats::save_voltage_data_to_bin(dp, dir_.path() / "P_dp.bin", 5e-11));
    ASSERT_TRUE(_generate_differential_csv_from_cache("P", dp, dn, dir_.path(), true, false));
    const auto diff = formats::read_kesta_bin_file(dir_.path() / "P_diff.bin");
    ASSERT_EQ(diff.samples.size(), 2000u);
    EXPECT_FLOAT_EQ(diff.samples[1], 0.5001f);
    EXPECT_DOUBLE_EQ(*diff.sample_rate, 2e10);
    const auto csv = read("P_diff.csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 1001);
    EXPECT_TRUE(csv->starts_with("Voltage\n0.5\n0.5001\n"));

    EXPECT_FALSE(_generate_differential_csv_from_cache("Q", dp, std::vector<double>(3), dir_.path(),
                                                       true, false));
    EXPECT_FALSE(fs::exists(dir_.path() / "Q_diff.bin"));
    // The differential probe already measured D+ minus D-: nothing to form.
    EXPECT_TRUE(_generate_differential_csv_from_cache("R", dp, dn, dir_.path(), true, true));
    EXPECT_FALSE(fs::exists(dir_.path() / "R_diff.bin"));
}

TEST_F(DifferentialFiles, FallbackFromSingleEndedCsvFiles) {
    struct Case {
        const char* name;
        std::string dp, dn;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"one column with a header", "Voltage\n0.5\n0.25\n", "Voltage\n-0.5\n-0.125\n",
         "Voltage\n1.000000\n0.375000\n"},
        {"time and voltage with a header", "Time,Voltage\n0,0.5\n1e-9,0.25\n",
         "Time,Voltage\n0,0.1\n1e-9,0.5\n", "Time,Voltage\n0,0.400000\n1e-9,-0.250000\n"},
        {"no header", "0.5\n1\n", "0.25\n0.5\n", "0.250000\n0.500000\n"},
        {"rows differ", "Voltage\n0.5\n", "Voltage\n0.5\n0.5\n", std::nullopt},
        {"a cell that is not a number", "Voltage\n0.5\nx\n", "Voltage\n0.5\n0.5\n", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(dir_.path() / "PAIR_A_TM_5_diff.csv");
        write("PAIR_A_TM_5_dp.csv", c.dp);
        write("PAIR_A_TM_5_dn.csv", c.dn);
        const auto written =
            _generate_differential_csv_file("PAIR_A_TM_5", dir_.path(), true, false);
        EXPECT_EQ(written.has_value(), c.expected.has_value()) << c.name;
        EXPECT_EQ(read("PAIR_A_TM_5_diff.csv"), c.expected) << c.name;
    }
    // Nothing with the switch off, for the probe, without a pair letter or an input file.
    EXPECT_FALSE(_generate_differential_csv_file("PAIR_A_TM_5", dir_.path(), false, false));
    EXPECT_FALSE(_generate_differential_csv_file("PAIR_A_TM_5", dir_.path(), true, true));
    EXPECT_FALSE(_generate_differential_csv_file("TM_5", dir_.path(), true, false));
    EXPECT_FALSE(_generate_differential_csv_file("PAIR_B_TM_5", dir_.path(), true, false));
}

}  // namespace
}  // namespace kesta::instruments
