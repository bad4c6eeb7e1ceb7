/*
 * Checks how the files captured in a test step become entries of the offline record, and how the
 * differential files are formed that those entries often point to. The first fixture supplies a
 * tree of test items and an index from pattern to item ids; record_step takes patterns, captured
 * files and that index and returns the record by pair, the part this step added and the names of
 * files it lacked. The second fixture works on real files in a temporary folder and compares the
 * binary and CSV output with values worked out by hand.
 */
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
    // The tree covers the special cases: items 1 and 2 share a pattern, item 10 has a name with no
    // key, and item 11 is a group without a pattern.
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
        // Collects the item ids under their pattern, so PAIR_B_TM_2_MASTER gets "1" and "2". The
        // group has no CodePattern and is left out.
        for (const Json& item : items()) {
            if (item.contains("CodePattern"))
                ids_[item["CodePattern"].get<std::string>()].push_back(
                    item["Id"].get<std::string>());
        }
    }
    OfflinePaths paths() { return OfflinePaths(*store_, *sessions_); }
    // The files a capture of this trial wrote, in its folder.
    fs::path folder() const { return dir_.path() / "project/waveform/PAIR_X_20250314_101500"; }
    // Describes a captured file by path and kind. The tests do not put these files on disk,
    // because recording goes by the list it is handed.
    capture::CapturedFile file(const std::string& name,
                               capture::CapturedKind kind = capture::CapturedKind::waveform) const {
        return capture::captured_now(folder() / name, kind);
    }
    OfflinePaths::StepRecord record(const std::vector<std::string>& patterns,
                                    const std::vector<capture::CapturedFile>& files) {
        return paths().record_step(patterns, files, ids_);
    }
    // The record holds normalized paths, so expected values are brought to the same form before
    // comparing.
    std::string in_folder(const std::string& name) const {
        return (folder() / name).lexically_normal().string();
    }
    PatternItemIds ids_;
};

TEST_F(OfflineRecords, TwoItemsOfOneKeyWriteItOnce) {
    // Both a single-ended and a differential file are offered; the differential one is recorded.
    const auto r = record({"PAIR_B_TM_2_MASTER"},
                          {file("PAIR_B_TM_2_MASTER_dp.bin"), file("PAIR_B_TM_2_MASTER_diff.bin")});
    ASSERT_TRUE(r.missing.empty());
    // The two items' names lead to one joint key, so the pair has a single entry and not two.
    ASSERT_EQ(r.data["B"].size(), 1u);
    EXPECT_EQ(r.data["B"]["transmitter_timing_jitter_transmit_clock_frequency"],
              in_folder("PAIR_B_TM_2_MASTER_diff.bin"));
    // The analysed part holds just the pairs this step recorded, while data also keeps the empty
    // ones.
    EXPECT_EQ(r.analysed, Json({{"B", r.data["B"]}}));
}

TEST_F(OfflineRecords, FirstCaptureWithoutAFileHoldsAllFourPairs) {
    // A precondition: with no earlier record on disk, the four empty pairs must come from
    // record_step itself.
    ASSERT_FALSE(fs::exists(dir_.path() / "project/config/offline.json"));
    const auto r = record({"PAIR_C_TM_5"}, {file("PAIR_C_TM_5_diff.bin")});
    EXPECT_EQ(r.data,
              Json::parse(R"({"A": {}, "B": {}, "C": {"power_tests_psd_power_level_test": ")" +
                          in_folder("PAIR_C_TM_5_diff.bin") + R"("}, "D": {}})"));
    // The caller writes the file.
    EXPECT_FALSE(fs::exists(dir_.path() / "project/config/offline.json"));
}

TEST_F(OfflineRecords, DroopRecordsItsValueFilesAndItsOwnPicture) {
    const fs::path images = dir_.path() / "project/report/data";
    const std::string p = "PAIR_A_TM_6_NEGATIVE";
    // Pictures lie in the report folder and carry a time stamp in their names, so they have to be
    // matched by pattern and not by a fixed name.
    auto picture = capture::captured_now(images / (p + "_20250314_101500.png"),
                                         capture::CapturedKind::picture);
    // A picture of the opposite droop pattern, taken a second later; it must not be picked for
    // this one.
    auto other = capture::captured_now(images / "PAIR_A_TM_6_POSITIVE_20250314_101501.png",
                                       capture::CapturedKind::picture);
    const auto a10 = file(p + "_A10ns.txt", capture::CapturedKind::value);
    const auto a90 = file(p + "_A90ns.txt", capture::CapturedKind::value);
    // One text holds all three paths, joined by semicolons: the 10 ns value, the 90 ns value, then
    // the picture.
    EXPECT_EQ(record({p}, {a10, a90, picture, other}).data["A"]["max_output_droop_negative"],
              in_folder(p + "_A10ns.txt") + ";" + in_folder(p + "_A90ns.txt") + ";" +
                  picture.path.lexically_normal().string());
    // Without a picture the report names the one it lacks; without a value
    // file nothing is recorded.
    EXPECT_TRUE(record({p}, {a10, a90, other})
                    .data["A"]["max_output_droop_negative"]
                    .get<std::string>()
                    .ends_with("/project/report/data/PAIR_A_TM_6_NEGATIVE.png"));
    // The picture is there but one value file is not, so the missing file is named and the key is
    // left out altogether instead of holding half a list.
    const auto lacking = record({p}, {a10, picture});
    EXPECT_EQ(lacking.missing, std::vector<std::string>{p + "_A90ns.txt"});
    EXPECT_FALSE(lacking.data["A"].contains("max_output_droop_negative"));
}

TEST_F(OfflineRecords, RecordedFileFollowsThePatternClass) {
    using capture::CapturedKind;
    // The S11 list comes before the Touchstone file on purpose: the choice follows the kind of
    // file and not its place in the list.
    const std::vector<capture::CapturedFile> files = {
        file("PAIR_D_TM_5_RL_s11.csv", CapturedKind::s11_csv),
        file("PAIR_D_TM_5_RL_20250314_101500.s2p", CapturedKind::touchstone),
        file("PAIR_C_TM_4_P4_diff.bin"), file("PAIR_C_TM_4_P4_diff.csv", CapturedKind::trace)};
    EXPECT_EQ(paths().recorded_value("PAIR_D_TM_5_RL", files),
              in_folder("PAIR_D_TM_5_RL_20250314_101500.s2p"));
    EXPECT_EQ(paths().recorded_value("PAIR_C_TM_4_P4", files),
              in_folder("PAIR_C_TM_4_P4_diff.bin"));
    // The same files give another answer once the method changes: the analyzer's trace is recorded
    // in place of the oscilloscope's binary file.
    linearity_method_ = "spectrum_analyzer";
    EXPECT_EQ(paths().recorded_value("PAIR_C_TM_4_P4", files),
              in_folder("PAIR_C_TM_4_P4_diff.csv"));
    // A key-less name is only a warning; the other item still gets its key.
    const auto r = record({"PAIR_C_TM_4_P4"}, files);
    EXPECT_EQ(r.data["C"].size(), 1u);
    EXPECT_TRUE(r.data["C"].contains("two_tone_frequency_pair_4"));
}

// What lies at the expected path is not what this capture wrote.
TEST_F(OfflineRecords, OnlyTheRunsOwnFilesAreRecorded) {
    // A readable differential file from an earlier capture, placed directly in the waveform
    // folder. If recording searched the disk, the cases below would find it and wrongly succeed.
    const fs::path old = dir_.path() / "project/waveform/PAIR_C_TM_5_diff.bin";
    fs::create_directories(old.parent_path());
    ASSERT_TRUE(formats::save_voltage_data_to_bin(std::vector<double>(10, 0.1), old, 5e-11));
    struct Case {
        const char* what;
        std::vector<capture::CapturedFile> files;
    };
    // Each case offers something close to the wanted file. The third has exactly the right name
    // but the wrong kind, so a match needs both.
    const Case cases[] = {
        {"nothing written", {}},
        {"only the single-ended files", {file("PAIR_C_TM_5_dp.bin"), file("PAIR_C_TM_5_dn.bin")}},
        {"the name as a CSV list",
         {file("PAIR_C_TM_5_diff.bin", capture::CapturedKind::voltage_csv)}},
        {"another pattern's differential", {file("PAIR_A_TM_5_diff.bin")}},
    };
    for (const auto& c : cases) {
        const auto r = record({"PAIR_C_TM_5"}, c.files);
        // The missing file is reported by its expected name alone, without a folder.
        EXPECT_EQ(r.missing, std::vector<std::string>{"PAIR_C_TM_5_diff.bin"}) << c.what;
        EXPECT_TRUE(r.analysed.empty()) << c.what;
        EXPECT_FALSE(r.data["C"].contains("power_tests_psd_power_level_test")) << c.what;
    }
}

TEST_F(OfflineRecords, GroupedCaptureRecordsEveryPair) {
    const Json mapping = {{"pair_A", {{"d_plus", "CH1"}, {"d_minus", "CH3"}}},
                          {"pair_B", {{"d_plus", "CH2"}, {"d_minus", "CH4"}}}};
    const std::vector<capture::CapturedFile> files = {file("PAIR_A_TM_5_diff.bin"),
                                                      file("PAIR_B_TM_5_diff.bin")};
    // A grouped capture measures several pairs at once. The step's own patterns are given here,
    // one for each pair, and both differential files are recorded under their pair.
    const auto both = record(OfflinePaths::step_patterns("PAIR_A_TM_5", true, {"A", "B"}, mapping,
                                                         {"PAIR_A_TM_5", "PAIR_B_TM_5"}),
                             files);
    EXPECT_EQ(both.analysed["A"]["power_tests_psd_power_level_test"],
              in_folder("PAIR_A_TM_5_diff.bin"));
    EXPECT_EQ(both.analysed["B"]["power_tests_psd_power_level_test"],
              in_folder("PAIR_B_TM_5_diff.bin"));

    // Without the step's patterns the pair's pattern is derived from the main
    // one; a pair without items is skipped and the next still recorded.
    const auto derived = OfflinePaths::step_patterns("PAIR_A_TM_5", true, {"D", "B"}, mapping, {});
    // The main pattern's pair letter is replaced by each requested one, in the order of the
    // request. Pair D is derived although the channel mapping has no entry for it.
    EXPECT_EQ(derived, (std::vector<std::string>{"PAIR_D_TM_5", "PAIR_B_TM_5"}));
    const auto r = record(derived, files);
    // Pair D has no item for this pattern, so not all was recorded, yet no file counts as missing:
    // "all" and "missing" answer different questions.
    EXPECT_FALSE(r.all);
    EXPECT_TRUE(r.missing.empty());
    EXPECT_TRUE(r.data["D"].empty());
    EXPECT_TRUE(r.data["B"].contains("power_tests_psd_power_level_test"));
}

TEST_F(OfflineRecords, NothingToRecordWithoutItemsNamesOrPair) {
    // Items unknown to the tree, then patterns without a pair letter.
    const std::pair<const char*, const char*> cases[] = {
        {"PAIR_A_TM_2_MASTER", "99"}, {"TM_5", "3"}, {"PAIR_E_TM_5", "3"}};
    for (const auto& [pattern, id] : cases) {
        Json data = Json::object();
        // A refusal must leave the JSON untouched; not even an empty pair object may appear in it.
        EXPECT_FALSE(paths().record_into(data, pattern, "x", {id})) << pattern;
        EXPECT_TRUE(data.empty()) << pattern;
    }
    // The file is present, but the tree has no item with this pattern, so there is no name to make
    // a key from.
    const auto r = record({"PAIR_A_TM_4_P1"}, {file("PAIR_A_TM_4_P1_diff.bin")});
    EXPECT_FALSE(r.all);
    EXPECT_TRUE(r.analysed.empty());
}

TEST(OfflineMapping, ItemNames) {
    // The numeric id 2 becomes the text "2". The group itself is skipped though its children are
    // visited, and leaves with an empty id or an empty name are dropped.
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
    // Gives no value when the file does not exist, which lets a test compare "not written"
    // directly with an expected absence.
    std::optional<std::string> read(const std::string& name) {
        return util::read_text_file(dir_.path() / name);
    }
    TempDir dir_;
};

TEST_F(DifferentialFiles, FromMemoryWithTheSampleIntervalOfTheDpFile) {
    std::vector<double> dp(2000), dn(2000);
    for (std::size_t i = 0; i < dp.size(); ++i) {
        // The difference is 0.5 V plus 0.0001 V for each sample, so sample 1 is 0.2501 - (-0.25) =
        // 0.5001.
        dp[i] = 0.25 + i * 1e-4;
        dn[i] = -0.25;
    }
    // The voltages are passed in memory; this file is written for its sample interval. 5e-11 s
    // gives the rate of 2e10 samples per second expected below.
    ASSERT_TRUE(formats::save_voltage_data_to_bin(dp, dir_.path() / "P_dp.bin", 5e-11));
    const auto formed =
        _generate_differential_csv_from_cache("P", dp, dn, dir_.path(), true, false);
    ASSERT_TRUE(formed.success);
    EXPECT_EQ(formed.bin, dir_.path() / "P_diff.bin");
    EXPECT_EQ(formed.samples, 2000u);
    const auto diff = formats::read_kesta_bin_file(dir_.path() / "P_diff.bin");
    ASSERT_EQ(diff.samples.size(), 2000u);
    EXPECT_FLOAT_EQ(diff.samples[1], 0.5001f);
    EXPECT_DOUBLE_EQ(*diff.sample_rate, 2e10);
    const auto csv = read("P_diff.csv");
    ASSERT_TRUE(csv);
    // One header line and 1000 values: the CSV is a shortened copy, while the binary file keeps
    // all 2000 samples. Its first values are neighbouring samples, so it is not thinned out at the
    // start.
    EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 1001);
    EXPECT_TRUE(csv->starts_with("Voltage\n0.5\n0.5001\n"));

    // 2000 samples against 3 cannot be subtracted point by point, so the call fails and writes no
    // file.
    EXPECT_FALSE(_generate_differential_csv_from_cache("Q", dp, std::vector<double>(3), dir_.path(),
                                                       true, false));
    EXPECT_FALSE(fs::exists(dir_.path() / "Q_diff.bin"));
    // The differential probe already measured D+ minus D-: nothing to form.
    const auto probe = _generate_differential_csv_from_cache("R", dp, dn, dir_.path(), true, true);
    EXPECT_TRUE(probe.success);
    EXPECT_FALSE(probe.bin);
    EXPECT_FALSE(fs::exists(dir_.path() / "R_diff.bin"));
    // A bin that could not be written is not among the files formed.
    fs::create_directories(dir_.path() / "S_diff.bin");
    const auto unwritten =
        _generate_differential_csv_from_cache("S", dp, dn, dir_.path(), false, false);
    EXPECT_TRUE(unwritten.success);
    EXPECT_FALSE(unwritten.bin);
}

TEST_F(DifferentialFiles, FallbackFromSingleEndedCsvFiles) {
    struct Case {
        const char* name;
        std::string dp, dn;
        std::optional<std::string> expected;
    };
    // The first row of the first case is 0.5 - (-0.5) = 1.000000. Differences are written with six
    // decimals, while the time column is copied as text, so "1e-9" stays as it was. A header
    // appears in the output if the input had one.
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
        // Removes the previous case's output; otherwise a case that should write nothing would
        // find that file and fail.
        fs::remove(dir_.path() / "PAIR_A_TM_5_diff.csv");
        write("PAIR_A_TM_5_dp.csv", c.dp);
        write("PAIR_A_TM_5_dn.csv", c.dn);
        const auto written =
            _generate_differential_csv_file("PAIR_A_TM_5", dir_.path(), true, false);
        EXPECT_EQ(written.has_value(), c.expected.has_value()) << c.name;
        // For a refused input both sides are empty, so this also checks that no partly written
        // file is left behind.
        EXPECT_EQ(read("PAIR_A_TM_5_diff.csv"), c.expected) << c.name;
    }
    // Nothing with the switch off, for the probe, without a pair letter or an input file.
    EXPECT_FALSE(_generate_differential_csv_file("PAIR_A_TM_5", dir_.path(), false, false));
    EXPECT_FALSE(_generate_differential_csv_file("PAIR_A_TM_5", dir_.path(), true, true));
    // Without a pair letter in the name nothing is formed.
    EXPECT_FALSE(_generate_differential_csv_file("TM_5", dir_.path(), true, false));
    EXPECT_FALSE(_generate_differential_csv_file("PAIR_B_TM_5", dir_.path(), true, false));
}

}  // namespace
}  // namespace kesta::instruments
