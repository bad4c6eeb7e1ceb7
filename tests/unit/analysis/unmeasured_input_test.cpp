// Readings that were never measured: a sample or a header that is not a
// number, and the instruments' 9.9E+37 "no value", in every file an
// algorithm reads. None of them may come out as a verdict.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "analysis/algorithm_processor.hpp"
#include "analysis/clock_frequency.hpp"
#include "analysis/droop.hpp"
#include "analysis/jitter.hpp"
#include "analysis/linearity.hpp"
#include "analysis/psd.hpp"
#include "analysis/return_loss.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/trace_csv.hpp"
#include "tests/unit/analysis/synthetic_clock.hpp"
#include "tests/unit/analysis/synthetic_tones.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace fs = std::filesystem;
using namespace kesta::analysis;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Only the image folder and the linearity method are set. The rest, eth_type included, keeps its
// default, under which the 200 MHz clock passes; a test of another rate sets eth_type itself.
AnalysisContext context_in(const fs::path& dir, const char* method = "oscilloscope") {
    AnalysisContext ctx;
    ctx.image_dir = dir / "images";
    ctx.linearity_method = method;
    return ctx;
}

// A clean 200 MHz clock at 20 GS/s: every algorithm measures it.
fs::path write_clock(const fs::path& p) {
    // At 20 GS/s the 60'000 samples last 3 us, which is 600 periods of 100 samples. The writer
    // takes the sample interval, 1 / fs = 5e-11 s, not the rate.
    SyntheticClock clock;
    EXPECT_TRUE(kesta::formats::save_voltage_data_to_bin(clock.samples(60'000), p, 1 / clock.fs));
    return p;
}

// Overwrites 8 bytes at an absolute file offset. Opening for both in and out matters: out alone
// would empty the capture before the write. The tests use offset 48, where the header holds the
// sample interval in seconds.
void poke_double(const fs::path& p, std::streamoff at, double value) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(&value), 8);
}

// Samples are 4-byte floats right behind the header, so sample 59'999, the last of write_clock's
// file, starts 239'996 bytes after it. An index past the end would lengthen the file instead of
// spoiling a sample.
void poke_sample(const fs::path& p, std::size_t index, float value) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kesta::formats::KESTA_BIN_HEADER_LENGTH + 4 * index));
    f.write(reinterpret_cast<const char*>(&value), 4);
}

// Not a PASS and not a FAIL: the reading is shown as none, with its problem.
void expect_unmeasured(const AlgorithmResult& r, const std::string& kind,
                       const std::string& where) {
    EXPECT_FALSE(r.status) << where << " status " << r.status.value_or("");
    // ASSERT leaves this helper only, before the problem is dereferenced below; the calling test
    // goes on to its next algorithm or case.
    ASSERT_TRUE(r.input_problem) << where;
    EXPECT_EQ(r.input_problem->kind, kind) << where;
    EXPECT_TRUE(r.input_problem->no_verdict) << where;
    EXPECT_FALSE(r.input_problem->detail.empty()) << where;
    EXPECT_TRUE(r.result_images.empty()) << where;
    // Only limits, the droop's raw readings and its screen image keep a text.
    for (const auto& i : r.indicators)
        EXPECT_TRUE(i.value == "N/A" || i.name.find("Limit") != std::string::npos ||
                    i.name.find("Value") != std::string::npos || i.name == "droop_image")
            << where << ": " << i.name << " = " << i.value;
}

// Every algorithm that reads a waveform capture, on one file.
std::vector<std::pair<std::string, AlgorithmResult>> waveform_algorithms(
    const fs::path& p, const AnalysisContext& ctx) {
    // One call yields both the spectrum and the power level, so it is made once and its two
    // results are listed apart.
    const auto psd = process_psd_and_power_level(p, 'A', ctx);
    // The two tone entry has to stay last, because the image test replaces it through back().
    return {{"jitter", process_tx_timing_jitter(p, 'A', false, ctx)},
            {"slave jitter", process_tx_timing_jitter(p, 'D', true, ctx)},
            {"clock", process_tx_clock_freq(p, 'A', ctx)},
            {"psd", psd.psd_result},
            {"power level", psd.powerlevel_result},
            {"two tone", process_two_tone(p, 'A', 1, false, ctx)}};
}

// The droop of two value files holding these readings.
AlgorithmResult droop_of(const fs::path& dir, const std::string& a10, const std::string& a90) {
    // Each reading gets a text file of its own, and the algorithm takes both paths and the image
    // name joined by semicolons. screen.png is only named; no such file is written here.
    const fs::path a10_file = dir / "a10.txt", a90_file = dir / "a90.txt";
    kesta::util::write_text_file_atomic(a10_file, a10 + "\n");
    kesta::util::write_text_file_atomic(a90_file, a90 + "\n");
    return process_maximum_output_droop(a10_file.string() + ";" + a90_file.string() + ";screen.png",
                                        'A', context_in(dir));
}

}  // namespace

TEST(UnmeasuredInput, WaveformSamplesAndHeadersThatAreNotMeasured) {
    // Each of the eight ways of spoiling must give the kind named beside it in all six results. 1
    // / 9.91e37 is about 1.0e-38 s, which is finite and above zero, so a check for those two alone
    // would let it through.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* kind;
    } cases[] = {
        {"a NaN sample", [](const fs::path& p) { poke_sample(p, 30'000, NAN); },
         "samples_not_finite"},
        {"an infinite sample", [](const fs::path& p) { poke_sample(p, 59'999, -INFINITY); },
         "samples_not_finite"},
        {"interval 0", [](const fs::path& p) { poke_double(p, 48, 0.0); }, "no_sample_interval"},
        {"negative interval", [](const fs::path& p) { poke_double(p, 48, -5e-11); },
         "no_sample_interval"},
        {"NaN interval", [](const fs::path& p) { poke_double(p, 48, NaN); }, "no_sample_interval"},
        {"infinite interval", [](const fs::path& p) { poke_double(p, 48, Inf); },
         "no_sample_interval"},
        {"interval 9.91E+37", [](const fs::path& p) { poke_double(p, 48, 9.91e37); },
         "no_sample_interval"},
        // the oscilloscope's sample rate answered as 9.91E+37
        {"rate 9.91E+37", [](const fs::path& p) { poke_double(p, 48, 1 / 9.91e37); },
         "no_sample_interval"},
    };
    TempDir dir;
    const auto ctx = context_in(dir.path());
    for (const auto& c : cases) {
        // The capture is written anew for each case, so that the damage of one does not reach the
        // next.
        const fs::path p = write_clock(dir.path() / "PAIR_A_TM_2_MASTER_diff.bin");
        c.spoil(p);
        for (const auto& [algorithm, r] : waveform_algorithms(p, ctx))
            expect_unmeasured(r, c.kind, std::string(c.name) + ", " + algorithm);
    }
}

// The counterpart of the test above: the same clock without a poke passes, so the refusals there
// come from the spoiled bytes and not from the capture itself.
TEST(UnmeasuredInput, TheSameCaptureUnspoiledIsMeasured) {
    TempDir dir;
    const fs::path p = write_clock(dir.path() / "clock.bin");
    const auto clock = process_tx_clock_freq(p, 'A', context_in(dir.path()));
    EXPECT_EQ(clock.status, "PASS");
    EXPECT_FALSE(clock.input_problem);
}

// The bad row stands between two good ones, so a trace that is mostly measured is still refused.
// Either column may hold the bad value, and 1e400 reads as a number but lies beyond the largest
// double, about 1.8e308.
TEST(UnmeasuredInput, AnalyzerTraceWithANoValueRow) {
    TempDir dir;
    const auto ctx = context_in(dir.path(), "spectrum_analyzer");
    for (const char* row :
         {"101,9.9E+37", "101,9.91e37", "101,nan", "NaN,-20", "101,-inf", "1e400,-20"}) {
        const fs::path csv = dir.path() / "trace.csv";
        kesta::util::write_text_file_atomic(
            csv, std::string("频率(MHz),幅度(dBm)\r\n100,-20\r\n") + row + "\r\n102,-21\r\n");
        expect_unmeasured(process_two_tone(csv, 'A', 1, false, ctx), "no_value", row);
    }
}

// A row is a frequency followed by dB and angle for S11, S21, S12 and S22, so the value put in is
// S11 of the 2 MHz point. The minus sign of -9.91e37 does not make it a reading.
TEST(UnmeasuredInput, TouchstoneWithANoValuePoint) {
    TempDir dir;
    for (const char* value : {"9.9E+37", "-9.91e37", "nan", "inf"}) {
        const fs::path s2p = dir.path() / "PAIR_A_TM_5_RL.s2p";
        kesta::util::write_text_file_atomic(
            s2p, std::string("# MHz S DB R 50\n1 -20 0 -40 0 -40 0 -20 0\n2 ") + value +
                     " 0 -40 0 -40 0 -20 0\n");
        expect_unmeasured(process_mdi_return_loss(s2p, 'A', context_in(dir.path())), "no_value",
                          value);
    }
}

// One bad reading is enough to withhold the verdict, whichever of the two files it stands in.
TEST(UnmeasuredInput, DroopValueFilesWithTheScopesNoValue) {
    TempDir dir;
    struct Case {
        const char *a10, *a90;
    } cases[] = {{"9.99999E+37", "0.45"}, {"0.5", "9.9E+37"}, {"nan", "0.45"}, {"0.5", "-INF"}};
    for (const auto& c : cases)
        expect_unmeasured(droop_of(dir.path(), c.a10, c.a90), "no_value",
                          std::string(c.a10) + " / " + c.a90);
}

// The droop is the fall from a10 to a90 as a share of a10: 0.5 to 0.46 is 0.04 / 0.5 = 8 % and
// passes, 0.5 to 0.40 is 20 % and fails. Readings of opposite signs leave no verdict, while two
// readings of the wrong sign keep theirs and gain a reason.
TEST(DroopPolarity, ReadingsAreHeldAgainstThePulseOfTheTest) {
    TempDir dir;
    struct Case {
        const char *a10, *a90;
        bool positive;
        std::optional<std::string> status;  // absent: not judged
        const char* kind;                   // "" for no reason
    } cases[] = {
        {"0.5", "0.46", true, "PASS", ""},
        {"-0.5", "-0.46", false, "PASS", ""},
        // 10 ns before the pair's edge and 90 ns after it: 202 %, not a droop
        {"0.48", "-0.49", true, std::nullopt, "droop_polarity"},
        {"-0.48", "0.49", false, std::nullopt, "droop_polarity"},
        // a whole pulse of the other polarity keeps its droop
        {"-0.5", "-0.46", true, "PASS", "droop_negative_pulse"},
        {"0.5", "0.40", false, "FAIL", "droop_positive_pulse"},
    };
    for (const auto& c : cases) {
        auto r = droop_of(dir.path(), c.a10, c.a90);
        // Changes the finished result in place, so the status and the reason are read after it.
        check_pulse_polarity(r, c.positive);
        const std::string where = std::string(c.a10) + " / " + c.a90;
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_EQ(r.input_problem ? r.input_problem->kind : "", c.kind) << where;
        if (!c.status) expect_unmeasured(r, c.kind, where);
    }
}

// The cases tie 200 MHz to type 1 and 50 MHz to type 3. A clock of another rate gets no verdict,
// and the detail names the rate the capture belongs to, not the project's: 50 MHz under type 1
// says 2.5 Gb/s. A clock of no known rate is reported without withholding the verdict.
TEST(ClockCaptureFit, AClockOfAnotherRateIsNotJudgedAndAStrayOneIsSaidSo) {
    struct Case {
        double clock_mhz;
        int eth_type;
        const char* kind;  // "" when the capture fits
        bool judged;
        const char* detail;
    } cases[] = {
        {200, 1, "", true, ""},
        {50, 3, "", true, ""},
        // a 10 Gb/s capture in a 2.5 Gb/s project, and the other way round
        {200, 3, "clock_rate_mismatch", false, "10 Gb/s"},
        {50, 1, "clock_rate_mismatch", false, "2.5 Gb/s"},
        {100, 5, "clock_rate_mismatch", false, "5 Gb/s"},
        // no rate's clock at all: measured, and the reading named
        {150, 1, "clock_far", true, "150.0 MHz"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SyntheticClock clock;
        // MHz to a period in seconds: 1e-6 / 200 is 5 ns, 1e-6 / 50 is 20 ns.
        clock.period = 1e-6 / c.clock_mhz;
        const fs::path p = dir.path() / "c.bin";
        ASSERT_TRUE(
            kesta::formats::save_voltage_data_to_bin(clock.samples(100'000), p, 1 / clock.fs));
        auto ctx = context_in(dir.path());
        ctx.eth_type = c.eth_type;
        const std::string where =
            std::to_string(c.clock_mhz) + " MHz, type " + std::to_string(c.eth_type);
        for (const auto& r :
             {process_tx_clock_freq(p, 'A', ctx), process_tx_timing_jitter(p, 'A', false, ctx)}) {
            EXPECT_EQ(r.input_problem ? r.input_problem->kind : "", c.kind) << where;
            // Without a problem there is nothing more to read; where one was expected, the line
            // above has already failed.
            if (!r.input_problem) continue;
            EXPECT_EQ(r.input_problem->no_verdict, !c.judged) << where;
            EXPECT_NE(r.input_problem->detail.find(c.detail), std::string::npos)
                << where << ": " << r.input_problem->detail;
            if (c.judged) {
                EXPECT_NE(r.indicators[0].value, "N/A") << where;
            }
        }
    }
}

// At 1 GS/s a 5 ns clock period has only 5 samples; 3'000 points at 20 GS/s are 150 ns, or 30
// periods. Unlike a clock of the wrong rate, such a capture is reported without withholding the
// verdict.
TEST(ClockCaptureFit, AHeaderTooCoarseOrTooShortForTheRateIsSaidSo) {
    struct Case {
        double fs;
        std::size_t points;
    } cases[] = {{1e9, 100'000}, {20e9, 3'000}};
    TempDir dir;
    for (const auto& c : cases) {
        SyntheticClock clock;
        clock.fs = c.fs;
        clock.ramp = 1 / c.fs;
        const fs::path p = dir.path() / "c.bin";
        ASSERT_TRUE(
            kesta::formats::save_voltage_data_to_bin(clock.samples(c.points), p, 1 / clock.fs));
        const std::string where = std::to_string(c.points) + " points at " + std::to_string(c.fs);
        const auto jitter = process_tx_timing_jitter(p, 'A', false, context_in(dir.path()));
        ASSERT_TRUE(jitter.input_problem) << where;
        EXPECT_EQ(jitter.input_problem->kind, "capture_unfit") << where;
        EXPECT_FALSE(jitter.input_problem->no_verdict) << where;
    }
}

// Runs the same inputs twice, with an image folder that can be written and with one that cannot,
// and compares the results entry by entry. Status and indicator values must agree; only the images
// and the image problem may differ.
TEST(ResultImages, AnImageFolderThatCannotBeWrittenCostsOnlyTheImages) {
    TempDir dir;
    const fs::path capture = write_clock(dir.path() / "clock.bin");
    const fs::path s2p = dir.path() / "rl.s2p";
    std::string touchstone = "# MHz S DB R 50\n";
    for (int mhz = 1; mhz <= 500; mhz += 7)
        touchstone += std::to_string(mhz) + " -30 0 -40 0 -40 0 -30 0\n";
    kesta::util::write_text_file_atomic(s2p, touchstone);
    const fs::path tones = dir.path() / "tm4.bin";
    // The record is two full blocks of 131072 points, and its spur at -63 dBm lies 50 dB under the
    // weaker tone.
    ASSERT_TRUE(kesta::formats::save_voltage_data_to_bin(two_tone_record(-10, -13, -63, 262144),
                                                         tones, 1 / 1.024e9));
    const auto run = [&](const AnalysisContext& ctx) {
        auto all = waveform_algorithms(capture, ctx);
        // The clock capture does not hold the two tones, so the last entry is measured again on
        // the tone record.
        all.back().second = process_two_tone(tones, 'A', 1, false, ctx);
        all.emplace_back("return loss", process_mdi_return_loss(s2p, 'A', ctx));
        return all;
    };
    const auto written = run(context_in(dir.path()));
    // a file where the image folder should be
    const fs::path blocked = dir.path() / "blocked";
    // No folder can be made beneath a regular file, whatever the user's rights; a read-only folder
    // would not stop a run as root.
    kesta::util::write_text_file_atomic(blocked, "");
    auto ctx = context_in(dir.path());
    ctx.image_dir = blocked / "report" / "data";
    const auto unwritten = run(ctx);
    ASSERT_EQ(written.size(), unwritten.size());
    for (std::size_t k = 0; k < written.size(); ++k) {
        const auto& [name, good] = written[k];
        const auto& bad = unwritten[k].second;
        if (name == "clock") continue;  // draws nothing
        EXPECT_FALSE(good.image_problem) << name;
        EXPECT_FALSE(good.result_images.empty()) << name;
        EXPECT_EQ(bad.status, good.status) << name;
        ASSERT_EQ(bad.indicators.size(), good.indicators.size()) << name;
        for (std::size_t i = 0; i < good.indicators.size(); ++i)
            EXPECT_EQ(bad.indicators[i].value, good.indicators[i].value) << name;
        EXPECT_TRUE(bad.result_images.empty()) << name;
        ASSERT_TRUE(bad.image_problem) << name;
        EXPECT_EQ(bad.image_problem->kind, "image_not_written") << name;
        // The problem names the folder that was configured, not the file that stands in its way.
        EXPECT_EQ(bad.image_problem->path, ctx.image_dir.string()) << name;
    }
}
