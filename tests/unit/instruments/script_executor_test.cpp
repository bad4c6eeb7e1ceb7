/*
 * Runs scripts through the executor against fake instruments that give prepared replies and log
 * what they were sent. A test sets the replies, starts a script with an optional pattern, and then
 * compares the commands sent, the files under its project folder and the result with its failure
 * text. The pattern, together with the linearity method, decides which instrument a script goes
 * to. A waveform read also asks for a preamble, so block and preamble have to be prepared as a
 * matching pair. Most failure tests also look for what must be absent: later commands, or files
 * that could pass for a good capture.
 */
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

    // D+ and D- blocks of `n` samples: D+ 1 mV above the screen's centre, D- 1 mV below.
    void answer_waveforms(std::size_t dp_samples, std::size_t dn_samples) {
        // With the default preamble one code is 0.001 V, so codes 1 and -1 give 0.001 V and -0.001
        // V and a differential of 0.002 V. The lengths are separate so that a test can make the
        // halves disagree.
        scope_->answer(":WAVeform:DATA? DP",
                       {FakeInstrument::raw(word_block(std::vector<std::int16_t>(dp_samples, 1)))});
        scope_->answer(
            ":WAVeform:DATA? DN",
            {FakeInstrument::raw(word_block(std::vector<std::int16_t>(dn_samples, -1)))});
        // The preambles are listed in the order of the reads, D+ first, because both are asked for
        // with the same query. With unequal lengths, a swap would fail the point count check
        // before the differential is reached.
        answer_preambles(*scope_, {preamble(dp_samples), preamble(dn_samples)});
    }

    // Every CSV file too.
    void record_with_csv_files() {
        context_->csv_files = true;
        context_->differential_csv = true;
    }

    // The "DP" and "DN" endings let the fake give each query its own block. No SAVEDIFF is
    // included, so the differential is left to the end of the run.
    static Json capture_script() {
        return Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dp.bin",
                            ":WAVeform:DATA? DN", "READWAVE:{code_pattern}_dn.bin"});
    }

    std::vector<std::string> sent(const FakeInstrument& s) const {
        std::vector<std::string> out;
        for (const auto& c : s.written()) {
            // The preamble the reads ask for themselves is not the script's.
            if (c == ":WAVeform:PREamble?") continue;
            out.push_back(c);
        }
        return out;
    }
};

TEST_F(ScriptRun, PlainCommandsAreFilledAndPseudoCommandsNeverSent) {
    // Held by the sessions rather than passed with the run; {awg_voltage} is filled from it.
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
    // The override works key by key: chDp and chDn come from the caller as 3 and 4, while chDiff
    // was not passed and keeps the step's channel 1.
    EXPECT_EQ(scope_->written(),
              (std::vector<std::string>{":DIGitize CHANnel3,CHANnel4", ":CHANnel1:DISPlay ON"}));
}

TEST_F(ScriptRun, EmptyScriptSucceedsWithoutConnecting) {
    // Without a session and with an empty address a connection cannot be made, so the two
    // successes below show that none was attempted.
    sessions_->scope.reset();
    util::Json config = store_->load_config();
    config["scope_ip"] = "";
    store_->save_config(config);
    EXPECT_TRUE(run(Json::array(), "PAIR_A_TM_5").success);
    // A script that is no array counts as having nothing to send, not as an error.
    EXPECT_TRUE(run(Json("not a script"), "PAIR_A_TM_5").success);
    // With something to send, the missing instrument fails the run.
    EXPECT_FALSE(run(Json::array({"*CLS"}), "PAIR_A_TM_5").success);
}

TEST_F(ScriptRun, DelayWaitsOnTheLoop) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(Json::array({"delay: 0.3", "*CLS"}), std::nullopt).success);
    // Only the lower bound is checked. The blank after the colon is accepted, so "delay: 0.3"
    // waits 0.3 s and is not skipped as invalid.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(scope_->written(), std::vector<std::string>{"*CLS"});
}

TEST_F(ScriptRun, TwoReadsThenTheDifferentialAtTheEnd) {
    answer_waveforms(2000, 2000);
    record_with_csv_files();
    const ScriptRunResult result = run(capture_script(), "PAIR_A_TM_5");
    EXPECT_TRUE(result.success);

    const auto dp = formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_dp.bin"));
    ASSERT_EQ(dp.samples.size(), 2000u);
    EXPECT_FLOAT_EQ(dp.samples[0], 0.001f);
    // The rate is the inverse of the preamble's sample interval: 5E-11 s gives 2e10 samples per
    // second.
    EXPECT_DOUBLE_EQ(*dp.sample_rate, 2e10);
    const auto diff = formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_diff.bin"));
    ASSERT_EQ(diff.samples.size(), 2000u);
    // D+ minus D-: 0.001 - (-0.001) = 0.002 V. Looking at the last sample shows that the
    // subtraction ran over the full length.
    EXPECT_FLOAT_EQ(diff.samples[1999], 0.002f);
    EXPECT_DOUBLE_EQ(*diff.sample_rate, 2e10);
    EXPECT_TRUE(fs::exists(waveform("PAIR_A_TM_5_dp.csv")));
    // The inspection file holds the header and the first 1000 differences.
    const auto diff_csv = util::read_text_file(waveform("PAIR_A_TM_5_diff.csv"));
    ASSERT_TRUE(diff_csv);
    // One header line and 1000 rows, although 2000 samples were captured; the binary file is the
    // complete one.
    EXPECT_EQ(std::count(diff_csv->begin(), diff_csv->end(), '\n'), 1001);
    // "Voltage" and its line end take 8 characters, "0.002" and its line end 6, together the 14
    // compared here.
    EXPECT_EQ(diff_csv->substr(0, 14), "Voltage\n0.002\n");
    // The run's record of what it wrote; offline.json is the save's to write.
    std::vector<std::string> record;
    // Each entry becomes name, kind and sample count, with "-" where a file has no count, so one
    // comparison covers content and order.
    for (const auto& f : result.files)
        record.push_back(f.path.filename().string() + " " +
                         std::string(capture::captured_kind_name(f.kind)) + " " +
                         (f.samples ? std::to_string(*f.samples) : "-"));
    // Each CSV file follows the binary file it was made from, and the differential comes last. Its
    // CSV entry counts the 1000 rows written, not the 2000 samples behind them.
    EXPECT_EQ(record, (std::vector<std::string>{
                          "PAIR_A_TM_5_dp.bin waveform 2000", "PAIR_A_TM_5_dp.csv voltage_csv 2000",
                          "PAIR_A_TM_5_dn.bin waveform 2000", "PAIR_A_TM_5_dn.csv voltage_csv 2000",
                          "PAIR_A_TM_5_diff.bin waveform 2000",
                          "PAIR_A_TM_5_diff.csv differential_csv 1000"}));
    EXPECT_FALSE(fs::exists(dir_.path() / "project/config/offline.json"));
    EXPECT_EQ(context_->progress.front(),
              (std::pair<int, std::string>{50, "waveform_data_read_complete"}));
    EXPECT_EQ(context_->progress[2],
              (std::pair<int, std::string>{60, "text:DP_waveform_file_saved"}));
    // The differential is written after the D- file, yet this is still the last entry: forming it
    // reports no progress of its own.
    EXPECT_EQ(context_->progress.back(),
              (std::pair<int, std::string>{75, "text:DN_waveform_file_saved"}));
}

TEST_F(ScriptRun, ReturnedVoltagesSkipTheDifferential) {
    answer_waveforms(10, 10);
    const auto result =
        run(Json::array({":WAVeform:DATA? DP", "READWAVEDATA:dp", ":WAVeform:DATA? DN",
                         "READWAVEDATA:DN", ":WAVeform:DATA? DP", "READWAVEDATA:sideways"}),
            std::nullopt, true);
    // The unknown name "sideways" does not fail the run, and "DN" is accepted in upper case. The
    // true passed to run asks for the voltages to be returned.
    ASSERT_TRUE(result.success);
    ASSERT_TRUE(result.dp_voltages && result.dn_voltages);
    EXPECT_EQ(result.dp_voltages->size(), 10u);
    EXPECT_DOUBLE_EQ(result.dn_voltages->front(), -0.001);
    // Both halves were read, so a run that treated them as held for a differential would have
    // created this folder.
    EXPECT_FALSE(fs::exists(dir_.path() / "project/waveform"));
}

TEST_F(ScriptRun, SaveDiffDropsTheHeldDataSoTheEndHasNothingToDo) {
    answer_waveforms(100, 100);
    Json script = capture_script();
    // Although the step is not grouped, {pair1_code_pattern} is filled with its own pattern, as
    // the file name read back below shows.
    script.push_back("SAVEDIFF:{pair1_code_pattern}_group_diff.bin");
    EXPECT_TRUE(run(script, "PAIR_A_TM_5").success);
    EXPECT_EQ(formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_group_diff.bin")).samples.size(),
              100u);
    // This is the name the end of the run would have used if the two halves were still held after
    // SAVEDIFF.
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.bin")));
    // Nothing held any more: no differential of an earlier capture stands in.
    script.push_back("SAVEDIFF:again_diff.bin");
    // The script now captures once and asks for two differentials. The first SAVEDIFF uses up the
    // data, so the second has none and fails the run, even though a differential was written
    // moments before.
    const ScriptRunResult again = run(script, "PAIR_A_TM_5");
    EXPECT_FALSE(again.success);
    EXPECT_NE(again.failure.find("capture_no_differential"), std::string::npos) << again.failure;
    EXPECT_FALSE(fs::exists(waveform("again_diff.bin")));
}

// No differential of this capture: the run fails rather than leave an
// earlier file to be analysed.
TEST_F(ScriptRun, UnequalLengthsWithoutAFallbackFailTheRun) {
    // Each block agrees with its own preamble, 10 and 9 points, so both reads pass and the
    // mismatch appears only when the differential is formed.
    answer_waveforms(10, 9);
    // The CSV files have to exist here: they are what the fallback works from when the held data
    // cannot be subtracted.
    record_with_csv_files();
    const ScriptRunResult result = run(capture_script(), "PAIR_A_TM_5");
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.failure.find("capture_lengths_differ"), std::string::npos) << result.failure;
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.bin")));
    // The CSV files differ in rows too, so the fallback gives up as well.
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.csv")));
}

// A run given a capture folder writes its files there and nowhere else.
TEST_F(ScriptRun, ACaptureFolderTakesTheRunsFiles) {
    answer_waveforms(100, 100);
    capture_dir_ = dir_.path() / "project/waveform/PAIR_A_TM_5_20250314_101500";
    // Created before the run starts, so the test does not show whether the executor would create a
    // missing capture folder.
    fs::create_directories(*capture_dir_);
    const ScriptRunResult result = run(capture_script(), "PAIR_A_TM_5");
    ASSERT_TRUE(result.success);
    // D+, D- and the differential; the CSV switches are off in this test, so no further files are
    // recorded.
    ASSERT_EQ(result.files.size(), 3u);
    for (const auto& f : result.files)
        EXPECT_EQ(f.path.parent_path(), *capture_dir_);
    EXPECT_EQ(formats::read_kesta_bin_file(*capture_dir_ / "PAIR_A_TM_5_diff.bin").samples.size(),
              100u);
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.bin")));
}

TEST_F(ScriptRun, TimeOutInAReadEndsTheRunNamingTheCommandAndTheInstrumentsError) {
    answer_waveforms(10, 10);
    // Replaces the D- block set above, so the D+ read succeeds first and the failure comes in the
    // middle of the capture.
    scope_->answer(":WAVeform:DATA? DN", {FakeInstrument::fails(visa::VisaErrorCode::timeout)});
    // Leaves an error for the instrument's queue as well, so the failure text has two sources to
    // combine: the time-out and the instrument's own words.
    scope_->refuse(":WAVeform:DATA? DN", "-113,\"Undefined header\"");
    Json script = capture_script();
    script.push_back("*CLS");
    const ScriptRunResult result = run(script, "PAIR_A_TM_5");
    EXPECT_FALSE(result.success);
    // A file completed before the failure stays on disk; the run does not undo earlier reads. It
    // is the failed result that tells the caller not to use it.
    EXPECT_TRUE(fs::exists(waveform("PAIR_A_TM_5_dp.bin")));
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_dn.bin")));
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_diff.bin")));
    // The "*CLS" at the end of the script was not sent, so the run stopped at the failed read.
    EXPECT_EQ(sent(*scope_).back(), ":WAVeform:DATA? DN");
    for (const char* part : {"instrument_no_answer", ":WAVeform:DATA? DN", "Undefined header",
                             "FAKE::INSTR", "Oscilloscope"})
        EXPECT_NE(result.failure.find(part), std::string::npos) << part << " in " << result.failure;
    // A time-out is reported as an unreachable instrument, apart from the failure text, so a
    // caller need not search the text for it.
    EXPECT_TRUE(result.unreachable);
    // In step again before the error queue was asked.
    EXPECT_EQ(scope_->resyncs(), 1);
}

// An error the instrument reports after a command ends the run at once:
// the rest of the script is not sent.
TEST_F(ScriptRun, AnErrorAfterACommandEndsTheRunNamingIt) {
    scope_->refuse(":ACQuire:POINts:AUTO OFF", "-113,\"Undefined header\"");
    const ScriptRunResult result = run(
        Json::array({"*CLS", ":ACQuire:POINts:AUTO OFF", ":ACQuire:POINts 4000000"}), std::nullopt);
    EXPECT_FALSE(result.success);
    // The error is noticed before the next command goes out, so the point count that depends on
    // the refused setting is not sent.
    EXPECT_EQ(scope_->written(), (std::vector<std::string>{"*CLS", ":ACQuire:POINts:AUTO OFF"}));
    EXPECT_NE(result.failure.find(":ACQuire:POINts:AUTO OFF"), std::string::npos) << result.failure;
    EXPECT_NE(result.failure.find("-113"), std::string::npos) << result.failure;
    // The oscilloscope's errors are asked for with their text.
    EXPECT_GE(scope_->queries_of(":SYSTem:ERRor? STRing"), 2);
    // A command sent as optional may be refused: the run goes on.
    scope_->refuse(":MARKer:MODE MANual", "-113,\"Undefined header\"");
    // The first colon ends the prefix and the second belongs to the command, so the instrument
    // receives ":MARKer:MODE MANual".
    EXPECT_TRUE(run(Json::array({"OPTIONAL::MARKer:MODE MANual", "*CLS"}), std::nullopt).success);
    EXPECT_EQ(scope_->written().back(), "*CLS");
}

TEST_F(ScriptRun, EmptyBlockIsAskedForOnceMoreThenFailsTheRun) {
    answer_preambles(*scope_, {preamble(2)});
    // "#10" announces one length digit, and that digit is 0: a well-formed block with no data.
    scope_->answer(":WAVeform:DATA? DP", {FakeInstrument::raw("#10\n")});
    // The second request uses this short form instead of the script's own text, so it needs its
    // own answer. Two samples here match the preamble of 2 points.
    scope_->answer(":WAV:DATA?", {FakeInstrument::raw(word_block({2, 2}))});
    EXPECT_TRUE(
        run(Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dp.bin"}), "PAIR_A_TM_5")
            .success);
    EXPECT_EQ(formats::read_kesta_bin_file(waveform("PAIR_A_TM_5_dp.bin")).samples.size(), 2u);

    // Now the repeated request brings nothing either. There is no third attempt: the run fails and
    // the "*CLS" behind the read is not sent.
    scope_->answer(":WAV:DATA?", {FakeInstrument::raw("\n")});
    const ScriptRunResult empty =
        run(Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dn.bin", "*CLS"}),
            "PAIR_A_TM_5");
    EXPECT_FALSE(empty.success);
    EXPECT_NE(empty.failure.find("capture_empty_block"), std::string::npos) << empty.failure;
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_dn.bin")));
    EXPECT_NE(scope_->written().back(), "*CLS");
}

// Signed two's complement codes unless the setting names a family that
// sends them unsigned; a setting that does not fit the scope is refused,
// not turned into a capture wrapped by 65536 codes.
TEST_F(ScriptRun, CodesAreSignedUnlessTheSettingSaysOtherwise) {
    const struct {
        const char* what;
        // Absent means that the key is left out of the resources file, which tests the default; it
        // is not the same as false.
        std::optional<bool> setting;
        std::string yreference;
        // The block holds the words -1 and 2. Signed with reference 0 they give -0.5 V and 1.0 V
        // at 0.5 V per code. Unsigned, -1 reads as 65535, and around 32768 the volts are 16383.5
        // and -16383.
        std::optional<std::vector<double>> volts;  // absent: refused
    } cases[] = {
        {"the default", std::nullopt, "0", std::vector<double>{-0.5, 1.0}},
        {"signed", true, "0", std::vector<double>{-0.5, 1.0}},
        {"an unsigned family around 32768", false, "32768",
         std::vector<double>{(65535 - 32768) * 0.5, (2 - 32768) * 0.5}},
        {"unsigned on this scope", false, "0", std::nullopt},
    };
    for (const auto& c : cases) {
        util::Json resources = util::Json::object();
        if (c.setting) resources["waveform_codes_signed"] = *c.setting;
        util::write_json_file(dir_.path() / "Resources/config.json", resources);
        // The resources file was rewritten behind the store's back; without this the run could
        // still use the cached setting of the previous case.
        store_->invalidate_resources_config_cache();
        scope_->answer(":WAVeform:DATA? DP", {FakeInstrument::raw(word_block({-1, 2}))});
        answer_preambles(*scope_, {preamble(2, "0.5", "1E-09", "0", c.yreference)});
        const auto result =
            run(Json::array({":WAVeform:DATA? DP", "READWAVEDATA:dp"}), std::nullopt, true);
        EXPECT_EQ(result.success, c.volts.has_value()) << c.what;
        if (c.volts) {
            ASSERT_TRUE(result.dp_voltages) << c.what;
            // Exact comparison works because multiples of 0.5 of this size have exact binary
            // values.
            EXPECT_EQ(*result.dp_voltages, *c.volts) << c.what;
        } else {
            EXPECT_NE(result.failure.find("capture_misdecoded"), std::string::npos) << c.what;
        }
    }
}

// Each reply the station cannot use as asked ends the run with its reason
// and leaves no file: nothing of an earlier capture is analysed instead.
TEST_F(ScriptRun, BadRepliesFailTheRunWithoutHalfWrittenFiles) {
    struct Case {
        const char* name;
        FakeInstrument::Reply block;
        std::string preamble;
        const char* reason;
    };
    // 50 samples of two bytes make 100 bytes, so the block begins with "#3100". Replacing those
    // five characters with "#3200" changes only the announced length, and preamble(50) still fits
    // the data.
    std::string short_block = word_block(std::vector<std::int16_t>(50, 0));
    short_block.replace(0, 5, "#3200");  // announces 200 bytes, 100 arrive
    // A good block shared by the preamble cases, so the altered preamble is the only thing that
    // can fail them.
    const auto two = FakeInstrument::raw(word_block({1, 2}));
    // Each case spoils one thing and names the reason expected for it. In the header cases, "A" is
    // no digit count, and "#3-10" announces three characters that read as -10. 32767 is the
    // highest signed 16-bit code, the clipping case.
    const Case cases[] = {
        {"y increment not a number", two, preamble(2, "volts"), "capture_bad_scaling"},
        {"doubled sign", two, preamble(2, "+-5"), "capture_bad_scaling"},
        {"y increment zero", two, preamble(2, "0"), "capture_bad_scaling"},
        {"sample interval zero", two, preamble(2, "0.001", "0"), "capture_bad_scaling"},
        {"sample interval the SCPI not-a-number", two, preamble(2, "0.001", "9.91E37"),
         "capture_bad_scaling"},
        {"y origin no value", two, preamble(2, "0.001", "5E-11", "9.9E37"), "capture_bad_scaling"},
        {"y increment NaN", two, preamble(2, "NaN"), "capture_bad_scaling"},
        {"preamble cut short", two, "2,1,2,1", "capture_bad_preamble"},
        {"block of other points", two, preamble(3), "capture_points_differ_block"},
        {"block shorter than announced", FakeInstrument::raw(short_block), preamble(50),
         "capture_short_block"},
        {"malformed header", FakeInstrument::raw("#A12345\n"), preamble(2),
         "capture_malformed_block"},
        {"negative length", FakeInstrument::raw("#3-10\n"), preamble(2), "capture_malformed_block"},
        {"empty block", FakeInstrument::raw("#10\n"), preamble(2), "capture_empty_block"},
        {"clipped at the screen's top", FakeInstrument::raw(word_block({32767, 32767})),
         preamble(2), "capture_clipped"},
        {"connection closed mid-block", FakeInstrument::fails(visa::VisaErrorCode::closed),
         preamble(2), "instrument_connection_lost"},
        {"connection broken mid-block", FakeInstrument::fails(visa::VisaErrorCode::io_error),
         preamble(2), "instrument_io_error"},
    };
    for (const auto& c : cases) {
        // Removed before each case, so the check at the end of the loop speaks for this case
        // alone.
        fs::remove_all(dir_.path() / "project/waveform");
        answer_preambles(*scope_, {c.preamble});
        scope_->answer(":WAVeform:DATA? DP", {c.block});
        // A read that asks again, as it does after an empty block, gets the same bad reply and
        // cannot recover by chance.
        scope_->answer(":WAV:DATA?", {c.block});
        const ScriptRunResult result = run(
            Json::array({":WAVeform:DATA? DP", "READWAVE:{code_pattern}_dp.bin"}), "PAIR_A_TM_5");
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_NE(result.failure.find(c.reason), std::string::npos)
            << c.name << ": " << result.failure;
        // Not even the folder may appear, which is stricter than looking for the D+ file: a
        // partial file under another name would fail this too.
        EXPECT_FALSE(fs::exists(dir_.path() / "project/waveform")) << c.name;
    }
}

// A capture of another record than the script asked for is refused: an
// instrument left on automatic settings takes its own.
TEST_F(ScriptRun, ACaptureThatIsNotTheRecordAskedForIsRefused) {
    // The script asks for 2E+10 samples per second. An interval of 5E-11 s matches that, while
    // 2.5E-11 s means 4E+10 and is refused. The block holds 2 points, so asking for 4000000 is
    // refused as well.
    const struct {
        const char* what;
        const char* points;  // asked for
        std::string preamble;
        const char* reason;  // "" for accepted
    } cases[] = {
        {"as asked", "2", preamble(2, "0.001", "5E-11"), ""},
        {"other points", "4000000", preamble(2, "0.001", "5E-11"), "capture_points_differ"},
        {"other rate", "2", preamble(2, "0.001", "2.5E-11"), "capture_rate_differs"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_.path() / "project/waveform");
        answer_preambles(*scope_, {c.preamble});
        scope_->answer(":WAVeform:DATA? DP", {FakeInstrument::raw(word_block({1, 2}))});
        // The executor appends "*OPC?" to the carried command and reads its reply. The channels 1
        // and 3 are the step's own D+ and D-.
        scope_->answer(":DIGitize CHANnel1,CHANnel3;*OPC?", {FakeInstrument::text("1")});
        const ScriptRunResult result =
            run(Json::array({":ACQuire:SRATe 2E+10", std::string(":ACQuire:POINts ") + c.points,
                             "DIGITIZE:CHANnel{chDp},CHANnel{chDn}", ":WAVeform:DATA? DP",
                             "READWAVE:{code_pattern}_dp.bin"}),
                "PAIR_A_TM_5");
        EXPECT_EQ(result.success, std::string(c.reason).empty()) << c.what << " " << result.failure;
        if (!result.success) {
            EXPECT_NE(result.failure.find(c.reason), std::string::npos) << c.what;
        }
    }
    // The acquisition is waited for by completion.
    EXPECT_EQ(scope_->queries_of(":DIGitize CHANnel1,CHANnel3;*OPC?"), 3);
}

TEST_F(ScriptRun, ScriptElementThatIsNotTextEndsTheRun) {
    EXPECT_FALSE(run(Json::parse(R"(["*CLS", 42, "*RST"])"), std::nullopt).success);
    // Elements are checked as they are reached, not before the run: the command ahead of the
    // number was sent, the one after it was not.
    EXPECT_EQ(scope_->written(), std::vector<std::string>{"*CLS"});
}

TEST_F(ScriptRun, StopRequestEndsTheRunBeforeTheNextCommand) {
    // Set before the run begins, so the request has to be seen ahead of the first command and not
    // just between two commands.
    context_->stop = true;
    EXPECT_FALSE(run(Json::array({"*CLS"}), std::nullopt).success);
    EXPECT_TRUE(scope_->written().empty());
}

// A stop cancels the sessions' operations: a run in a long wait ends then
// instead of at the end of the wait.
TEST_F(ScriptRun, CancelledSessionsEndARunDuringItsWait) {
    auto result = spawn(Json::array({"DELAY:30", "*RST"}), std::nullopt);
    // Lets the run get into its 30 s wait first; cancelling earlier would not test an interrupted
    // wait.
    loop_.run_for(100ms);
    sessions_->cancel_in_flight();
    // The limit of 10 s is well below the delay of 30 s, so finishing within it shows that the
    // wait was cut short.
    ASSERT_TRUE(drive(10s, result));
    EXPECT_FALSE(result.get().success);
    EXPECT_TRUE(scope_->written().empty());
    // The next run starts afresh.
    EXPECT_TRUE(run(Json::array({"*CLS"}), std::nullopt).success);
}

// An instrument's "no value" is no measured value: the run fails and
// nothing is written in its place.
TEST_F(ScriptRun, AValueTheInstrumentHasNotIsNoValueToKeep) {
    // Covers the limit value in two spellings, its negative, and texts that a number parser may
    // accept as NaN or infinity. Each has to fail the run instead of ending up in the value file.
    for (const char* reply : {"9.99999E+37", "9.9E+37", "-9.9E37", "NaN", "inf"}) {
        fs::remove_all(dir_.path() / "project/waveform");
        scope_->answer(":MEAS:VTIM? 9E-08,FUNCtion1", {FakeInstrument::text(reply)});
        const ScriptRunResult result =
            run(Json::array({":MEAS:VTIM? 9E-08,FUNCtion1", "READVALUE:{code_pattern}_A90ns.txt"}),
                "PAIR_A_TM_6_POSITIVE");
        EXPECT_FALSE(result.success) << reply;
        EXPECT_NE(result.failure.find("instrument_no_value"), std::string::npos) << reply;
        EXPECT_NE(result.failure.find(":MEAS:VTIM? 9E-08,FUNCtion1"), std::string::npos) << reply;
        EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_6_POSITIVE_A90ns.txt"))) << reply;
    }
}

// The slave step's script and the rest of the station (differential or
// single-ended files, scaling) read the probe setting the same way, also
// when the configuration does not hold it.
TEST_F(ScriptRun, SlaveScriptAndSlaveClassAgreeOnTheProbe) {
    // The lookup goes from the pattern to T_SLAVE, from there to the probe or the SMA template,
    // and only then to scpi_save. The one-word scripts show which branch was taken.
    context_->texts_value = Json::parse(R"({
        "code_pattern_ui": {"PAIR_D_TM_3_SLAVE": {"template": "T_SLAVE"}},
        "T_SLAVE": {"probe_template": "T_PROBE", "sma_template": "T_SMA"},
        "T_PROBE": {"scpi_save": ["PROBE"]},
        "T_SMA": {"scpi_save": ["SMA"]}})");
    ScriptStep step;
    step.code_pattern = "PAIR_D_TM_3_SLAVE";
    step_ = step;
    struct Case {
        Json setting;  // null: not in the configuration
        const char* script;
        bool differential;
    };
    // The null case leaves the key out of the saved configuration; both readers then have to fall
    // back to SMA, the same as for false.
    const Case cases[] = {{nullptr, "SMA", false}, {true, "PROBE", true}, {false, "SMA", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        Json saved = config();
        if (!c.setting.is_null()) saved["slave_probe_differential"] = c.setting;
        store_->save_config(saved);
        // No script is run: the executor's lookup and the sessions' predicate are asked directly,
        // after the same save, so a different default in one of them would show here.
        EXPECT_EQ(executor_->_get_commands_for_step("scpi_save", *step_), Json::array({c.script}));
        EXPECT_EQ(sessions_->_is_differential_probe_pattern("PAIR_D_TM_3_SLAVE"), c.differential);
    }
}

TEST_F(ScriptRun, ValuesAndPicturesAndTheirTimestamps) {
    ScriptStep step;
    step.code_pattern = "PAIR_A_TM_6_POSITIVE";
    step.is_grouped = true;
    step.pairs = {"A", "B"};
    step.code_patterns = {"PAIR_A_TM_6_POSITIVE", "PAIR_B_TM_6_POSITIVE"};
    step_ = step;
    context_->timestamp = "20200101_000000";  // an earlier test's: not reused by the first picture
    // The blanks around the number are trimmed, so the file holds "0.512" alone.
    scope_->answer(":MEAS:VTIM? 1", {FakeInstrument::text("  0.512 ")});
    // A blank reply is kept as "N/A" and the run goes on, unlike the "no value" numbers, which
    // fail it.
    scope_->answer(":MEAS:VTIM? 2", {FakeInstrument::text("   ")});
    // One length digit, then 4 bytes of content. The line end behind the block is not part of it
    // and must not reach the picture file.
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
    // Pictures go to the report's data folder, not to the waveform folder. Both are looked up with
    // one time stamp: the first picture sets it and the second reuses it.
    const fs::path images = dir_.path() / "project/report/data";
    for (const char* pattern : {"PAIR_A_TM_6_POSITIVE", "PAIR_B_TM_6_POSITIVE"}) {
        const fs::path picture =
            images / (std::string(pattern) + "_" + *context_->timestamp + ".png");
        EXPECT_EQ(util::read_text_file(picture), "PNG!") << pattern;
    }
}

TEST_F(ScriptRun, TouchstoneNameFollowsTheLastOfTheTwoReads) {
    linearity_method_ = "oscilloscope";
    // Values are taken in pairs of real and imaginary part. The trailing 9 has no partner and is
    // dropped, and the blank before 0.1 does no harm.
    vna_->answer(":CALC:DATA:SDAT?", {FakeInstrument::text("0.5,-0.25, 0.1,0.2,9")});
    // 1000000.7 appears as 1000000 in the Touchstone file: the frequency is cut to a whole number,
    // since rounding would give 1000001.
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

    // Without this the file of the first run would still be there and the check for its absence
    // below would fail.
    fs::remove(waveform("PAIR_A_TM_5_RL.s2p"));
    const Json xvalues_first =
        Json::array({":SENS:FREQ:DATA?", "READXVALUES:{code_pattern}_freq.csv", ":CALC:DATA:SDAT?",
                     "READSDATA:{code_pattern}_s11.csv"});
    ASSERT_TRUE(run(xvalues_first, "PAIR_A_TM_5_RL").success);
    ASSERT_TRUE(context_->timestamp);
    // With the data read last, the name carries the run's time stamp; with the frequencies last,
    // as in the first run, it does not.
    const fs::path named = waveform("PAIR_A_TM_5_RL_" + *context_->timestamp + ".s2p");
    EXPECT_TRUE(fs::exists(named));
    EXPECT_FALSE(fs::exists(waveform("PAIR_A_TM_5_RL.s2p")));
    // Although the linearity method is the oscilloscope, a return loss pattern goes to the network
    // analyzer.
    EXPECT_TRUE(scope_->written().empty());
    // The file names the analyzer that measured it.
    sessions_->identities[config::InstrumentKind::NetworkAnalyzer] = "KESTA,KNA5080,SN7,2.1";
    ASSERT_TRUE(run(sdata_first, "PAIR_A_TM_5_RL").success);
    const auto named_file = util::read_text_file(waveform("PAIR_A_TM_5_RL.s2p"));
    ASSERT_TRUE(named_file);
    EXPECT_EQ(named_file->substr(0, named_file->find('\n')), "!KESTA,KNA5080,SN7,2.1");
}

// The analyzers' averages are waited for by completion: one trigger (the
// network analyzer) or one measurement (the spectrum analyzer) and *OPC?.
TEST_F(ScriptRun, AveragesAreWaitedForByCompletion) {
    for (const char* q : {":SENSe1:AVERage:STATe?", ":SENSe1:CORRection:STATe?"})
        vna_->answer(q, {FakeInstrument::text("1")});
    vna_->answer(":SENSe1:AVERage:COUNt?", {FakeInstrument::text("16")});
    vna_->answer(":SENSe1:SWEep:POINts?", {FakeInstrument::text("201")});
    vna_->answer(":SENSe1:BANDwidth?", {FakeInstrument::text("1000")});
    vna_->answer(":TRIGger:SEQuence:SINGle;*OPC?", {FakeInstrument::text("1")});
    EXPECT_TRUE(
        run(Json::array({"WAIT_VNA_DONE", "CHECK_VNA_CORRECTION", "*CLS"}), "PAIR_A_TM_5_RL")
            .success);
    // The average count is 16, yet one trigger is enough: its "*OPC?" reply stands for the whole
    // set of sweeps.
    EXPECT_EQ(vna_->queries_of(":TRIGger:SEQuence:SINGle;*OPC?"), 1);
    EXPECT_EQ(vna_->queries_of(":SENSe1:AVERage:CURR:COUNt?"), 0) << "not in the family";
    EXPECT_EQ(vna_->written().back(), "*CLS");

    // The trigger refused: the wait fails at once with the instrument's error.
    vna_->refuse(":TRIGger:SEQuence:SINGle;*OPC?", "-211,\"Trigger ignored\"");
    const ScriptRunResult refused = run(Json::array({"WAIT_VNA_DONE", "*CLS"}), "PAIR_A_TM_5_RL");
    EXPECT_FALSE(refused.success);
    EXPECT_NE(refused.failure.find("-211"), std::string::npos) << refused.failure;
    // A calibration the analyzer does not apply is no calibration.
    vna_->answer(":SENSe1:CORRection:STATe?", {FakeInstrument::text("0")});
    EXPECT_NE(run(Json::array({"CHECK_VNA_CORRECTION"}), "PAIR_A_TM_5_RL")
                  .failure.find("vna_correction_off"),
              std::string::npos);

    // Sends the TM_4 patterns that follow to the spectrum analyzer; with the oscilloscope method
    // they would not reach it.
    linearity_method_ = "spectrum_analyzer";
    for (const auto& [query, reply] : std::vector<std::pair<std::string, std::string>>{
             {":SENSe:FREQuency:CENTer?", "200000000"},
             {":SENSe:FREQuency:SPAN?", "400000000"},
             {":SENSe:BANDwidth:RESolution?", "100000"},
             {":SENSe:SWEep:POINts?", "10000"},
             {":SENSe:AVERage:COUNt?", "50"},
             {":TRACe1:MODE?", "AVER"},
             {":INITiate:IMMediate;*OPC?", "1"}})
        rsa_->answer(query, {FakeInstrument::text(reply)});
    EXPECT_TRUE(run(Json::array({"WAIT_RSA_DONE", "*CLS"}), "PAIR_B_TM_4_P2").success);
    EXPECT_EQ(rsa_->queries_of(":INITiate:IMMediate;*OPC?"), 1);
    // An analyzer that never ends its measurement: the wait times out and fails.
    rsa_->answer(":INITiate:IMMediate;*OPC?",
                 {FakeInstrument::fails(visa::VisaErrorCode::timeout)});
    const ScriptRunResult silent = run(Json::array({"WAIT_RSA_DONE", "*RST"}), "PAIR_B_TM_4_P2");
    EXPECT_FALSE(silent.success);
    EXPECT_NE(silent.failure.find("instrument_no_answer"), std::string::npos) << silent.failure;
    // The script's next command must not follow a measurement that did not end.
    EXPECT_NE(rsa_->written().back(), "*RST");
}

TEST_F(ScriptRun, TraceReadAsksOnceMoreAfterZeroAndRecordsTheSettingsReadBack) {
    linearity_method_ = "spectrum_analyzer";
    for (const auto& [query, reply] :
         std::vector<std::pair<std::string, std::string>>{{":SENSe:FREQuency:CENTer?", "100000000"},
                                                          {":SENSe:FREQuency:SPAN?", "200000000"},
                                                          {":SENSe:BANDwidth:RESolution?", "10000"},
                                                          {":SENSe:SWEep:POINts?", "2000"},
                                                          {":SENSe:AVERage:COUNt?", "50"},
                                                          {":TRACe1:MODE?", "AVER"}})
        rsa_->answer(query, {FakeInstrument::text(reply)});
    // The first reply is a lone "0", which counts as no trace yet, and the second holds the data.
    // This is what makes the read ask again.
    rsa_->answer(":FETC:SAN1?",
                 {FakeInstrument::text("0"), FakeInstrument::text("100,-20,200,-30,7")});
    EXPECT_TRUE(
        run(Json::array({":FETC:SAN1?", "READ_RSA_DATA:{code_pattern}_diff.txt"}), "PAIR_C_TM_4_P1")
            .success);
    const auto rsa_sent = rsa_->written();
    EXPECT_EQ(std::count(rsa_sent.begin(), rsa_sent.end(), ":FETC:SAN1?"), 2);
    // The trace is read as pairs of frequency and level, and the trailing 7 without a partner is
    // dropped. The script asked for a ".txt" name, but the file is written as ".csv", with
    // carriage returns in its line ends.
    EXPECT_EQ(util::read_text_file(waveform("PAIR_C_TM_4_P1_diff.csv")),
              "频率(MHz),幅度(dBm)\r\n100.0,-20.0\r\n200.0,-30.0\r\n");
    // The settings are converted from Hz for this file: 100000000 becomes 100.0 MHz and the
    // bandwidth of 10000 becomes 10.0 kHz. The trace's frequencies above are written without such
    // a conversion.
    EXPECT_EQ(util::read_text_file(dir_.path() / "project/config/rsa_parameters.txt"),
              "参数,值,单位\r\n中心频率,100.0,MHz\r\nSpan,200.0,MHz\r\nRBW,10.0,kHz\r\n"
              "点数,2000,\r\n平均次数,50,\r\n迹线模式,AVER,\r\n");
    // A trace that stays empty, or holds the instrument's "no value", is no trace.
    for (const char* trace : {"0", "100,9.9E37,200,-30"}) {
        // A single prepared reply serves both requests, so asking once more does not help the "0"
        // case.
        rsa_->answer(":FETC:SAN1?", {FakeInstrument::text(trace)});
        EXPECT_FALSE(run(Json::array({":FETC:SAN1?", "READ_RSA_DATA:{code_pattern}_diff.csv"}),
                         "PAIR_C_TM_4_P1")
                         .success)
            << trace;
    }
}

TEST_F(ScriptRun, NameWithFolderPartsIsRefused) {
    scope_->answer(":MEAS?", {FakeInstrument::text("1")});
    EXPECT_FALSE(
        run(Json::array({":MEAS?", "READVALUE:../{code_pattern}.txt"}), "PAIR_A_TM_5").success);
    // With the folder part followed, the file would land one level above the waveform folder,
    // which is the place checked here.
    EXPECT_FALSE(fs::exists(dir_.path() / "project/PAIR_A_TM_5.txt"));
}

// A second run on the same instrument waits for the first instead of
// interleaving its commands; another instrument is not held up.
TEST_F(ScriptRun, RunsOnOneInstrumentTakeTurns) {
    // The short delay leaves a gap in which the second run could slip its commands in if nothing
    // held the oscilloscope for the first.
    auto first = spawn(Json::array({"FIRST 1", "DELAY:0.05", "FIRST 2"}), std::nullopt);
    // Has a pattern where the first run has none, yet both lead to the oscilloscope: the turn
    // belongs to the instrument, not to the pattern.
    auto second = spawn(Json::array({"SECOND 1", "SECOND 2"}), "PAIR_A_TM_5");
    auto vna = spawn(Json::array({"VNA 1"}), "PAIR_A_TM_5_RL");
    // All three runs are driven on one loop, so a run that waited for its turn by blocking the
    // thread would stall the others as well.
    ASSERT_TRUE(drive(20s, first, second, vna));
    ASSERT_TRUE(first.get().success && second.get().success && vna.get().success);
    EXPECT_EQ(scope_->written(),
              (std::vector<std::string>{"FIRST 1", "FIRST 2", "SECOND 1", "SECOND 2"}));
    EXPECT_EQ(vna_->written(), std::vector<std::string>{"VNA 1"});
}

}  // namespace
}  // namespace kesta::instruments
