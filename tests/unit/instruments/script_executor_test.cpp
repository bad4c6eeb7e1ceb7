#include "instruments/script_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "formats/kesta_bin.hpp"
#include "script_fixture.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments {
namespace {

using testing::FakeInstrument;
using testing::leaf;
using testing::word_block;
using util::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScriptRun : public testing::ScriptRunFixture {
  protected:
    Json items() override {
        return Json::array({leaf("1", "PAIR_A_TM_5", "Power Level"),
                            leaf("2", "PAIR_A_TM_5_RL", "MDI Return Loss Test")});
    }

    // D+ and D- blocks of `n` samples: D+ 1 mV above the reference, D- 1 mV below.
    void answer_waveforms(std::size_t dp_samples, std::size_t dn_samples) {
        scope_->answer(
            ":WAVeform:DATA? DP",
            {FakeInstrument::raw(word_block(std::vector<std::uint16_t>(dp_samples, 32769)))});
        scope_->answer(
            ":WAVeform:DATA? DN",
            {FakeInstrument::raw(word_block(std::vector<std::uint16_t>(dn_samples, 32767)))});
        answer_scaling(*scope_);
    }

    // PAIR_A_TM_5's captures are recorded for item 1, with every CSV file.
    void record_with_csv_files() {
        context_->item_ids["PAIR_A_TM_5"] = {"1"};
        context_->csv_files = true;
        context_->differential_csv = true;
    }

    static Json capture_script() {
        return Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dp.bin",
                            ":WAVeform:DATA? DN", "READWAVE:{code_pattern}_dn.bin"});
    }

    std::vector<std::string> sent(const FakeInstrument& s) const {
        std::vector<std::string> out;
        for (const auto& c : s.written()) {
            // The scaling queries the reads make themselves are not the script's.
            if (c.rfind(":WAVeform:Y", 0) == 0 || c == ":ACQuire:SRATe?") continue;
            out.push_back(c);
        }
        return out;
    }
};

TEST_F(ScriptRun, PlainCommandsAreFilledAndPseudoCommandsNeverSent) {
    sessions_->awg_voltage = 0.3;
    const auto result = run(Json::array({"  :CHANnel{chDp}:DISPlay ON", "delay:0.05", "DELAY:abc",
                                         ":SOUR:VOLT {awg_voltage}", "READWAVE:x_dp.bin",
                                         ":TIM:SCAL {droop_time_scale}"}),
                            std::nullopt);
    EXPECT_TRUE(result.success);
    // Stored untrimmed; the invalid delay and the read without a pattern are skipped.
    EXPECT_EQ(scope_->written(), (std::vector<std::string>{"  :CHANnel1:DISPlay ON",
                                                           ":SOUR:VOLT 0.3", ":TIM:SCAL 2e-08"}));
}

TEST_F(ScriptRun, CallersValuesWinOverTheStepsChannels) {
    // Vertical scaling of a group's second pair names channels other than the step's.
    const auto result =
        run(Json::array({":DIGitize CHANnel{chDp},CHANnel{chDn}", ":CHANnel{chDiff}:DISPlay ON"}),
            std::nullopt, false, false, Json{{"chDp", "3"}, {"chDn", "4"}});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(scope_->written(),
              (std::vector<std::string>{":DIGitize CHANnel3,CHANnel4", ":CHANnel1:DISPlay ON"}));
}

TEST_F(ScriptRun, EmptyScriptSucceedsWithoutConnecting) {
    sessions_->scope.reset();
    util::Json config = store_->load_config();
    config["scope_ip"] = "";
    store_->save_config(config);
    EXPECT_TRUE(run(Json::array(), "PAIR_A_TM_5").success);
    EXPECT_TRUE(run(Json("not a script"), "PAIR_A_TM_5").success);
    // With something to send, the missing instrument fails the run.
    EXPECT_FALSE(run(Json::array({"*CLS"}), "PAIR_A_TM_5").success);
}

TEST_F(ScriptRun, DelayWaitsOnTheLoop) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(Json::array({"delay: 0.3", "*CLS"}), std::nullopt).success);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(scope_->written(), std::vector<std::string>{"*CLS"});
}

TEST_F(ScriptRun, TwoReadsThenTheDifferentialAtTheEnd) {
    answer_waveforms(2000, 2000);
    record_with_csv_files();
    EXPECT_TRUE(run(capture_script(), "PAIR_A_TM_5").success);

    const auto dp = formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_dp.bin"));
    ASSERT_EQ(dp.samples.size(), 2000u);
    EXPECT_FLOAT_EQ(dp.samples[0], 0.001f);
    EXPECT_DOUBLE_EQ(*dp.sample_rate, 2e10);
    const auto diff = formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_diff.bin"));
    ASSERT_EQ(diff.samples.size(), 2000u);
    EXPECT_FLOAT_EQ(diff.samples[1999], 0.002f);
    EXPECT_DOUBLE_EQ(*diff.sample_rate, 2e10);
    EXPECT_TRUE(fs::exists(waveform("PAIR_A_TM_5_dp.csv")));
    // The inspection file holds the header and the first 1000 differences.
    const auto diff_csv = util::read_text_file(waveform("PAIR_A_TM_5_diff.csv"));
    ASSERT_TRUE(diff_csv);
    EXPECT_EQ(std::count(diff_csv->begin(), diff_csv->end(), '\n'), 1001);
    EXPECT_EQ(diff_csv->substr(0, 14), "Voltage\n0.002\n");
    // The differential is recorded in its relative form for the pattern's items.
    EXPECT_EQ(offline()["A"]["power_tests_psd_power_level_test"],
              "project/waveform/PAIR_A_TM_5_diff.bin");
    EXPECT_EQ(context_->progress.front(),
              (std::pair<int, std::string>{50, "waveform_data_read_complete"}));
    EXPECT_EQ(context_->progress[2],
              (std::pair<int, std::string>{60, "text:DP_waveform_file_saved"}));
    EXPECT_EQ(context_->progress.back(),
              (std::pair<int, std::string>{75, "text:DN_waveform_file_saved"}));
}

TEST_F(ScriptRun, ReturnedVoltagesSkipTheDifferential) {
    answer_waveforms(10, 10);
    const auto result =
        run(Json::array({":WAVeform:DATA? DP", "READWAVEDATA:dp", ":WAVeform:DATA? DN",
                         "READWAVEDATA:DN", ":WAVeform:DATA? DP", "READWAVEDATA:sideways"}),
            std::nullopt, true);
    ASSERT_TRUE(result.success);
    ASSERT_TRUE(result.dp_voltages && result.dn_voltages);
    EXPECT_EQ(result.dp_voltages->size(), 10u);
    EXPECT_DOUBLE_EQ(result.dn_voltages->front(), -0.001);
    EXPECT_FALSE(fs::exists(dir_.path() / "project/waveform"));
}

TEST_F(ScriptRun, SaveDiffDropsTheHeldDataSoTheEndHasNothingToDo) {
    answer_waveforms(100, 100);
    Json script = capture_script();
    script.push_back("SAVEDIFF:{pair1_code_pattern}_group_diff.bin");
    script.push_back("SAVEDIFF:again_diff.bin");  // nothing held any more: skipped
    EXPECT_TRUE(run(script, "PAIR_A_TM_5").success);
    EXPECT_EQ(formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_group_diff.bin")).samples.size(),
              100u);
    EXPECT_FALSE(fs::exists(waveform("again_diff.bin")));
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.bin")));
}

TEST_F(ScriptRun, UnequalLengthsFallBackToTheSingleEndedCsvFiles) {
    answer_waveforms(10, 9);
    record_with_csv_files();
    EXPECT_TRUE(run(capture_script(), "PAIR_A_TM_5").success);
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.bin")));
    // The CSV files differ in rows too, so the fallback gives up as well.
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.csv")));
    EXPECT_FALSE(offline()["A"].contains("power_tests_psd_power_level_test"));
}

TEST_F(ScriptRun, TimeOutInAReadEndsTheRunWithoutADifferential) {
    answer_waveforms(10, 10);
    scope_->answer(":WAVeform:DATA? DN", {FakeInstrument::fails(visa::VisaErrorCode::timeout)});
    Json script = capture_script();
    script.push_back("*CLS");
    EXPECT_FALSE(run(script, "PAIR_A_TM_5").success);
    EXPECT_TRUE(fs::exists(waveform("PAIR_A_TM_5_dp.bin")));
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_dn.bin")));
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.bin")));
    EXPECT_EQ(sent(*scope_).back(), ":WAVeform:DATA? DN");
}

TEST_F(ScriptRun, EmptyBlockIsAskedForOnceMoreThenSkipped) {
    answer_scaling(*scope_);
    scope_->answer(":WAVeform:DATA? DP", {FakeInstrument::raw("#10\n")});
    scope_->answer(":WAV:DATA?", {FakeInstrument::raw(word_block({32770, 32770}))});
    EXPECT_TRUE(
        run(Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dp.bin"}), "PAIR_A_TM_5")
            .success);
    EXPECT_EQ(formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_dp.bin")).samples.size(), 2u);

    scope_->answer(":WAV:DATA?", {FakeInstrument::raw("\n")});
    EXPECT_TRUE(run(Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dn.bin", "*CLS"}),
                    "PAIR_A_TM_5")
                    .success);
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_dn.bin")));
    EXPECT_EQ(scope_->written().back(), "*CLS");
}

TEST_F(ScriptRun, SignedCodesWhenTheSettingAsks) {
    util::write_json_file(dir_.path() / "Resources/config.json", {{"waveform_codes_signed", true}});
    store_->invalidate_resources_config_cache();
    scope_->answer(":WAVeform:DATA? DP", {FakeInstrument::raw(word_block({0xFFFF, 0x0002}))});
    scope_->answer(":WAVeform:YINCrement?", {FakeInstrument::text("0.5")});
    scope_->answer(":WAVeform:YORigin?", {FakeInstrument::text("0")});
    scope_->answer(":WAVeform:YREFerence?", {FakeInstrument::text("0")});
    scope_->answer(":ACQuire:SRATe?", {FakeInstrument::text("1e9")});
    const auto result =
        run(Json::array({":WAVeform:DATA? DP", "READWAVEDATA:dp"}), std::nullopt, true);
    ASSERT_TRUE(result.dp_voltages);
    EXPECT_EQ(*result.dp_voltages, (std::vector<double>{-0.5, 1.0}));
}

// Each bad reply ends its command clearly: a failed run (and no file) where a
// number or the rest of a block was required; a block shorter than it
// announced keeps the samples that came.
TEST_F(ScriptRun, BadRepliesFailOrSkipWithoutHalfWrittenFiles) {
    struct Case {
        const char* name;
        FakeInstrument::Reply block;
        const char* yinc;
        bool success;
        std::optional<std::size_t> samples;  // of the file, when one is written
    };
    std::string short_block = word_block(std::vector<std::uint16_t>(50, 32768));
    short_block.replace(0, 5, "#3200");  // announces 200 bytes, 100 arrive
    const Case cases[] = {
        {"reply that is not a number", FakeInstrument::raw(word_block({1, 2})), "volts", false, {}},
        {"doubled sign", FakeInstrument::raw(word_block({1, 2})), "+-5", false, {}},
        {"block shorter than announced", FakeInstrument::raw(short_block), "0.001", true, 50},
        {"connection closed mid-block",
         FakeInstrument::fails(visa::VisaErrorCode::closed),
         "0.001",
         false,
         {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_.path() / "project/waveform");
        answer_scaling(*scope_, c.yinc);
        scope_->answer(":WAVeform:DATA? DP", {c.block});
        const bool ok = run(Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dp.bin"}),
                            "PAIR_A_TM_5")
                            .success;
        EXPECT_EQ(ok, c.success) << c.name;
        if (c.samples) {
            EXPECT_EQ(formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_dp.bin")).samples.size(),
                      *c.samples)
                << c.name;
        } else {
            EXPECT_FALSE(fs::exists(dir_.path() / "project/waveform")) << c.name;
        }
    }
}

TEST_F(ScriptRun, ScriptElementThatIsNotTextEndsTheRun) {
    EXPECT_FALSE(run(Json::parse(R"(["*CLS", 42, "*RST"])"), std::nullopt).success);
    EXPECT_EQ(scope_->written(), std::vector<std::string>{"*CLS"});
}

TEST_F(ScriptRun, StopRequestEndsTheRunBeforeTheNextCommand) {
    context_->stop = true;
    EXPECT_FALSE(run(Json::array({"*CLS"}), std::nullopt).success);
    EXPECT_TRUE(scope_->written().empty());
}

// A stop cancels the sessions' operations: a run in a long wait ends then
// instead of at the end of the wait.
TEST_F(ScriptRun, CancelledSessionsEndARunDuringItsWait) {
    auto result = spawn(Json::array({"DELAY:30", "*RST"}), std::nullopt);
    loop_.run_for(100ms);
    sessions_->cancel_in_flight();
    ASSERT_TRUE(drive(10s, result));
    EXPECT_FALSE(result.get().success);
    EXPECT_TRUE(scope_->written().empty());
    // The next run starts afresh.
    EXPECT_TRUE(run(Json::array({"*CLS"}), std::nullopt).success);
}

// The slave step's script and the rest of the station (differential or
// single-ended files, scaling) read the probe setting the same way, also
// when the configuration does not hold it.
TEST_F(ScriptRun, SlaveScriptAndSlaveClassAgreeOnTheProbe) {
    context_->texts_value = Json::parse(R"({
        "code_pattern_ui": {"PAIR_D_TM_3_SLAVE": {"template": "T_SLAVE"}},
        "T_SLAVE": {"probe_template": "T_PROBE", "sma_template": "T_SMA"},
        "T_PROBE": {"scpi_save": ["PROBE"]},
        "T_SMA": {"scpi_save": ["SMA"]}})");
    ScriptStep step;
    step.code_pattern = "PAIR_D_TM_3_SLAVE";
    context_->step = step;
    struct Case {
        Json setting;  // null: not in the configuration
        const char* script;
        bool differential;
    };
    const Case cases[] = {{nullptr, "SMA", false}, {true, "PROBE", true}, {false, "SMA", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        Json saved = config();
        if (!c.setting.is_null()) saved["slave_probe_differential"] = c.setting;
        store_->save_config(saved);
        EXPECT_EQ(executor_->_get_commands_for_step("scpi_save"), Json::array({c.script}));
        EXPECT_EQ(sessions_->_is_differential_probe_pattern("PAIR_D_TM_3_SLAVE"), c.differential);
    }
}

TEST_F(ScriptRun, ValuesAndPicturesAndTheirTimestamps) {
    ScriptStep step;
    step.code_pattern = "PAIR_A_TM_6_POSITIVE";
    step.is_grouped = true;
    step.pairs = {"A", "B"};
    step.code_patterns = {"PAIR_A_TM_6_POSITIVE", "PAIR_B_TM_6_POSITIVE"};
    context_->step = step;
    context_->timestamp = "20200101_000000";  // an earlier test's: not reused by the first picture
    scope_->answer(":MEAS:VTIM? 1", {FakeInstrument::text("  0.512 ")});
    scope_->answer(":MEAS:VTIM? 2", {FakeInstrument::text("   ")});
    scope_->answer(":DISP:DATA? PNG", {FakeInstrument::raw("#14PNG!\n")});
    EXPECT_TRUE(
        run(Json::array({":MEAS:VTIM? 1", "READVALUE:{pair1_code_pattern}_A10ns.txt",
                         ":MEAS:VTIM? 2", "READVALUE:{pair2_code_pattern}_A90ns.txt",
                         ":DISP:DATA? PNG", "READPICTURE:{pair1_code_pattern}_{timestamp}.png",
                         ":DISP:DATA? PNG", "READPICTURE:{pair2_code_pattern}_{timestamp}.png"}),
            "PAIR_A_TM_6_POSITIVE")
            .success);
    EXPECT_EQ(util::read_text_file(waveform("PAIR_A_TM_6_POSITIVE_A10ns.txt")), "0.512");
    EXPECT_EQ(util::read_text_file(waveform("PAIR_B_TM_6_POSITIVE_A90ns.txt")), "N/A");
    ASSERT_TRUE(context_->timestamp);
    EXPECT_NE(*context_->timestamp, "20200101_000000");
    const fs::path images = dir_.path() / "project/report/data";
    for (const char* pattern : {"PAIR_A_TM_6_POSITIVE", "PAIR_B_TM_6_POSITIVE"}) {
        const fs::path picture =
            images / (std::string(pattern) + "_" + *context_->timestamp + ".png");
        EXPECT_EQ(util::read_text_file(picture), "PNG!") << pattern;
    }
}

TEST_F(ScriptRun, TouchstoneNameFollowsTheLastOfTheTwoReads) {
    linearity_method_ = "oscilloscope";
    vna_->answer(":CALC:DATA:SDAT?", {FakeInstrument::text("0.5,-0.25, 0.1,0.2,9")});
    vna_->answer(":SENS:FREQ:DATA?", {FakeInstrument::text("1000000.7,2e6")});
    const Json sdata_first =
        Json::array({":CALC:DATA:SDAT?", "READSDATA:{code_pattern}_s11.csv", ":SENS:FREQ:DATA?",
                     "READXVALUES:{code_pattern}_freq.csv"});
    ASSERT_TRUE(run(sdata_first, "PAIR_A_TM_5_RL").success);
    const auto s2p = util::read_text_file(waveform("PAIR_A_TM_5_RL.s2p"));
    ASSERT_TRUE(s2p);
    EXPECT_NE(s2p->find("    1000000   5.000000000000e-01   -2.500000000000e-01"),
              std::string::npos);
    EXPECT_EQ(util::read_text_file(waveform("PAIR_A_TM_5_RL_s11.csv")),
              "Real,Imag\n0.5,-0.25\n0.1,0.2\n");

    fs::remove(waveform("PAIR_A_TM_5_RL.s2p"));
    const Json xvalues_first =
        Json::array({":SENS:FREQ:DATA?", "READXVALUES:{code_pattern}_freq.csv", ":CALC:DATA:SDAT?",
                     "READSDATA:{code_pattern}_s11.csv"});
    ASSERT_TRUE(run(xvalues_first, "PAIR_A_TM_5_RL").success);
    ASSERT_TRUE(context_->timestamp);
    EXPECT_TRUE(fs::exists(waveform("PAIR_A_TM_5_RL_" + *context_->timestamp + ".s2p")));
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_RL.s2p")));
    EXPECT_TRUE(scope_->written().empty());
}

TEST_F(ScriptRun, AveragingWaitsTimeOutWithoutFailingTheRun) {
    vna_->answer(":SENSe1:AVERage:COUNt?", {FakeInstrument::text("16")});
    vna_->answer(":SENSe1:AVERage:CURR:COUNt?", {FakeInstrument::text("3")});
    EXPECT_TRUE(run(Json::array({"WAIT_VNA_DONE now", "*CLS"}), "PAIR_A_TM_5_RL").success);
    const auto vna_sent = vna_->written();
    EXPECT_EQ(std::count(vna_sent.begin(), vna_sent.end(), ":SENSe1:AVERage:CURR:COUNt?"), 11);
    EXPECT_EQ(vna_sent.back(), "*CLS");

    linearity_method_ = "spectrum_analyzer";
    rsa_->answer(":AVER:COUN:CURR?", {FakeInstrument::text("1"), FakeInstrument::text("2")});
    rsa_->answer(":AVER:COUN?", {FakeInstrument::text("+50")});
    EXPECT_TRUE(run(Json::array({"WAIT_RSA_DONE", "*CLS"}), "PAIR_B_TM_4_P2").success);
    const auto rsa_sent = rsa_->written();
    EXPECT_EQ(std::count(rsa_sent.begin(), rsa_sent.end(), ":AVER:COUN?"), 31);

    // Done at once: a single check.
    rsa_->answer(":AVER:COUN:CURR?", {FakeInstrument::text("50")});
    EXPECT_TRUE(run(Json::array({"WAIT_RSA_DONE"}), "PAIR_B_TM_4_P2").success);
    // A count that is not a whole number fails the run.
    rsa_->answer(":AVER:COUN?", {FakeInstrument::text("50.0")});
    EXPECT_FALSE(run(Json::array({"WAIT_RSA_DONE", "*RST"}), "PAIR_B_TM_4_P2").success);
    EXPECT_NE(rsa_->written().back(), "*RST");
}

TEST_F(ScriptRun, TraceReadAsksOnceMoreAfterZeroAndWritesBothFiles) {
    linearity_method_ = "spectrum_analyzer";
    rsa_->answer(":FETC:SAN1?",
                 {FakeInstrument::text("0"), FakeInstrument::text("100,-20,200,-30,7")});
    EXPECT_TRUE(
        run(Json::array({":FETC:SAN1?", "READ_RSA_DATA:{code_pattern}_diff.txt"}), "PAIR_C_TM_4_P1")
            .success);
    const auto rsa_sent = rsa_->written();
    EXPECT_EQ(std::count(rsa_sent.begin(), rsa_sent.end(), ":FETC:SAN1?"), 2);
    EXPECT_EQ(util::read_text_file(waveform("PAIR_C_TM_4_P1_diff.csv")),
              "频率(MHz),幅度(dBm)\r\n100.0,-20.0\r\n200.0,-30.0\r\n");
    const auto parameters = util::read_text_file(dir_.path() / "project/config/rsa_parameters.txt");
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->substr(0, parameters->find("\r\n")), "参数,值,单位");
}

TEST_F(ScriptRun, NameWithFolderPartsIsRefused) {
    scope_->answer(":MEAS?", {FakeInstrument::text("1")});
    EXPECT_FALSE(
        run(Json::array({":MEAS?", "READVALUE:../{code_pattern}.txt"}), "PAIR_A_TM_5").success);
    EXPECT_FALSE(fs::exists(dir_.path() / "project/PAIR_A_TM_5.txt"));
}

// A second run on the same instrument waits for the first instead of
// interleaving its commands; another instrument is not held up.
TEST_F(ScriptRun, RunsOnOneInstrumentTakeTurns) {
    auto first = spawn(Json::array({"FIRST 1", "DELAY:0.05", "FIRST 2"}), std::nullopt);
    auto second = spawn(Json::array({"SECOND 1", "SECOND 2"}), "PAIR_A_TM_5");
    auto vna = spawn(Json::array({"VNA 1"}), "PAIR_A_TM_5_RL");
    ASSERT_TRUE(drive(20s, first, second, vna));
    ASSERT_TRUE(first.get().success && second.get().success && vna.get().success);
    EXPECT_EQ(scope_->written(),
              (std::vector<std::string>{"FIRST 1", "FIRST 2", "SECOND 1", "SECOND 2"}));
    EXPECT_EQ(vna_->written(), std::vector<std::string>{"VNA 1"});
}

}  // namespace
}  // namespace kesta::instruments
