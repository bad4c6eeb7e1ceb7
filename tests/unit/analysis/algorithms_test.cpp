/*
 * Runs the jitter, clock frequency and droop analyses end to end on files in a temporary directory
 * and checks the indicators, units, verdicts and picture names they return. The two clock analyses
 * read a synthetic clock that is saved as a binary capture with a known ppm offset, so the
 * expected frequency follows from arithmetic. Some tests then cut that capture short or patch its
 * header to reach the failure paths. Droop reads small text files named in a semicolon-separated
 * list. Indicators are compared by position, so their order is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "analysis/clock_frequency.hpp"
#include "analysis/droop.hpp"
#include "analysis/jitter.hpp"
#include "formats/kesta_bin.hpp"
#include "tests/unit/analysis/synthetic_clock.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"

namespace fs = std::filesystem;
using namespace kesta::analysis;

namespace {

// Accepts a string only if strtod consumes it to the end. "N/A", an empty string or a number
// followed by a unit gives nullopt, so a dereference in a test relies on the indicator being a
// bare number.
std::optional<double> number(const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end) return std::nullopt;
    return v;
}

// The band-pass has not settled after its 2000 trimmed samples (its time
// constant is about 1600 samples at 20 GS/s), which tilts the fit of these
// short records by up to about 0.1 ppm.
constexpr double SHORT_RECORD_PPM = 0.2;

// Dividing the period by (1 + ppm * 1e-6) makes a positive ppm a faster clock: 80 ppm on 5 ns
// gives 200.016 MHz. A failed save is recorded as a test failure, but the path is still returned.
fs::path write_clock(const fs::path& dir, const std::string& name, double ppm, std::size_t n,
                     double period_base = 5e-9) {
    SyntheticClock clock;
    clock.period = period_base / (1 + ppm * 1e-6);
    const auto v = clock.samples(n);
    const fs::path p = dir / name;
    EXPECT_TRUE(kesta::formats::save_voltage_data_to_bin(v, p, 1 / clock.fs));
    return p;
}

// Overwrites the eight bytes at offset 48 in place, in the machine's own byte order. Opening with
// in and out together keeps the rest of the file and requires it to exist already. The stream
// closes on return, so the next reader sees the new value.
void set_header_interval(const fs::path& p, double interval) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(48);
    f.write(reinterpret_cast<const char*>(&interval), 8);
}

// The image directory is only named here, not created.
AnalysisContext context_in(const fs::path& dir, int eth_type = 1) {
    AnalysisContext ctx;
    ctx.eth_type = eth_type;
    ctx.image_dir = dir / "images";
    return ctx;
}

// Keeps the order of the indicators. Comparing the whole list with ASSERT_EQ first is what makes
// the later fixed indexes valid.
std::vector<std::string> names(const AlgorithmResult& r) {
    std::vector<std::string> out;
    for (const auto& i : r.indicators)
        out.push_back(i.name);
    return out;
}

// The ASSERT guards indicators[0], but on failure it leaves just this helper; the calling test
// goes on to its next case.
void expect_jitter_error(const AlgorithmResult& r) {
    ASSERT_EQ(r.indicators.size(), 1u);
    EXPECT_EQ(r.indicators[0].name, "Jitter");
    EXPECT_EQ(r.indicators[0].value, "N/A");
    EXPECT_EQ(r.indicators[0].unit, "ps");
    EXPECT_EQ(r.status, "FAIL");
    EXPECT_TRUE(r.result_images.empty());
}

void expect_clock_error(const AlgorithmResult& r) {
    ASSERT_EQ(r.indicators.size(), 1u);
    EXPECT_EQ(r.indicators[0].name, "Clock Frequency");
    EXPECT_EQ(r.indicators[0].value, "N/A");
    EXPECT_EQ(r.indicators[0].unit, "ppm");
    EXPECT_EQ(r.status, "FAIL");
}

}  // namespace

TEST(JitterAlgorithm, MasterResultWithImageAndNoStatus) {
    TempDir dir;
    // 80 ppm fast: the jitter passes while the frequency fails
    const auto p = write_clock(dir.path(), "PAIR_B_TM_2_MASTER_diff.bin", 80.0, 400'000);
    const auto r = process_tx_timing_jitter(p, 'B', false, context_in(dir.path()));
    ASSERT_EQ(names(r), (std::vector<std::string>{"Jitter", "Jitter Test Result", "Frequency",
                                                  "Frequency Deviation", "Frequency Test Result"}));
    EXPECT_EQ(r.indicators[0].unit, "ps");
    EXPECT_EQ(r.indicators[2].unit, "MHz");
    EXPECT_EQ(r.indicators[3].unit, "ppm");
    const auto jitter = number(r.indicators[0].value);
    ASSERT_TRUE(jitter) << r.indicators[0].value;
    EXPECT_LT(*jitter, 0.05);  // a clean clock
    EXPECT_EQ(r.indicators[1].value, "PASS");
    // 200 MHz * (1 + 80e-6) = 200.016 MHz. The tolerance of 1e-5 MHz is 0.05 ppm, tighter than the
    // ppm check that follows.
    EXPECT_NEAR(*number(r.indicators[2].value), 200.016, 1e-5);
    EXPECT_NEAR(*number(r.indicators[3].value), 80.0, SHORT_RECORD_PPM);
    EXPECT_EQ(r.indicators[4].value, "FAIL");
    // Status is optional, and here it must hold no value at all, which differs from the "FAIL"
    // that the error result carries.
    EXPECT_FALSE(r.status);
    // the value is the full-precision text of the double, not a rounded one
    EXPECT_EQ(r.indicators[0].value, kesta::util::full_precision(*jitter));

    ASSERT_EQ(r.result_images.size(), 1u);
    EXPECT_EQ(r.result_images[0].first, "jitter_image");
    const fs::path image = r.result_images[0].second;
    EXPECT_EQ(image.parent_path(), dir.path() / "images");
    EXPECT_TRUE(std::regex_match(image.filename().string(),
                                 std::regex(R"(PairB_Jitter_master_\d{8}_\d{6}\.png)")))
        << image;
    std::ifstream png(image, std::ios::binary);
    // Zero-filled so that a missing or short file compares unequal to the PNG signature instead of
    // leaving indeterminate bytes.
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
}

TEST(JitterAlgorithm, SlaveImageName) {
    TempDir dir;
    const auto p = write_clock(dir.path(), "s.bin", 0.0, 100'000);
    const auto r = process_tx_timing_jitter(p, 'D', true, context_in(dir.path()));
    ASSERT_EQ(r.result_images.size(), 1u);
    EXPECT_NE(r.result_images[0].second.find("PairD_Jitter_slave_"), std::string::npos);
}

TEST(JitterAlgorithm, FailurePathsGiveTheErrorResult) {
    TempDir dir;
    const auto ctx = context_in(dir.path());
    expect_jitter_error(process_tx_timing_jitter(std::nullopt, 'A', false, ctx));
    expect_jitter_error(process_tx_timing_jitter(dir.path() / "none.bin", 'A', false, ctx));
    // truncated capture
    const auto cut = write_clock(dir.path(), "cut.bin", 0.0, 100'000);
    // The new length of 200,172 bytes has room for half of the 100,000 samples at 4 bytes each.
    fs::resize_file(cut, 172 + 4 * 50'000);
    expect_jitter_error(process_tx_timing_jitter(cut, 'A', false, ctx));
    // flat record: no crossing
    const fs::path flat = dir.path() / "flat.bin";
    ASSERT_TRUE(kesta::formats::save_voltage_data_to_bin(std::vector<double>(50'000, 0.0), flat));
    expect_jitter_error(process_tx_timing_jitter(flat, 'A', false, ctx));
    // 40 edges: a frequency, but no period jitter series
    const auto few = write_clock(dir.path(), "few.bin", 0.0, 2000 + 40 * 100);
    expect_jitter_error(process_tx_timing_jitter(few, 'A', false, ctx));
    // The same capture passes here, which shows that the error above comes from the jitter step
    // and not from an unreadable file.
    EXPECT_EQ(process_tx_clock_freq(few, 'A', ctx).status, "PASS");
    // Passes when the directory is absent or empty. The exists test must come first, because
    // is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(ctx.image_dir) && !fs::is_empty(ctx.image_dir));
}

TEST(ClockFrequencyAlgorithm, DeviationVerdictAndStatus) {
    TempDir dir;
    const auto ctx = context_in(dir.path());
    struct Case {
        double ppm;
        const char* verdict;
    };
    for (const Case c : {Case{30.0, "PASS"}, Case{-45.0, "PASS"}, Case{80.0, "FAIL"}}) {
        SCOPED_TRACE(c.ppm);
        const auto p = write_clock(dir.path(), "c.bin", c.ppm, 200'000);
        const auto r = process_tx_clock_freq(p, 'C', ctx);
        ASSERT_EQ(names(r), (std::vector<std::string>{"Clock Frequency", "Frequency Deviation",
                                                      "Frequency Test Result"}));
        // For -45 ppm this expects 200 * (1 - 45e-6) = 199.991 MHz.
        EXPECT_NEAR(*number(r.indicators[0].value), 200 * (1 + c.ppm * 1e-6), 1e-5);
        EXPECT_NEAR(*number(r.indicators[1].value), c.ppm, SHORT_RECORD_PPM);
        EXPECT_EQ(r.indicators[2].value, c.verdict);
        EXPECT_EQ(r.status, c.verdict);
        EXPECT_TRUE(r.result_images.empty());
    }
}

TEST(ClockFrequencyAlgorithm, HeaderIntervalIsBelievedAndZeroIsNotMeasured) {
    TempDir dir;
    const auto p = write_clock(dir.path(), "c.bin", 10.0, 200'000);
    EXPECT_NEAR(*number(process_tx_clock_freq(p, 'A', context_in(dir.path())).indicators[1].value),
                10.0, SHORT_RECORD_PPM);
    // An interval of 0 is no interval the oscilloscope measured: 20 GS/s would be a guess.
    set_header_interval(p, 0.0);
    const auto r = process_tx_clock_freq(p, 'A', context_in(dir.path()));
    EXPECT_FALSE(r.status);
    ASSERT_TRUE(r.input_problem);
    EXPECT_EQ(r.input_problem->kind, "no_sample_interval");
    // the header's interval is believed: twice the rate, twice the frequency
    set_header_interval(p, 1 / 40e9);
    // At 25 ps per sample the 100-sample period lasts 2.5 ns, hence 400 MHz. The 10 ppm offset
    // adds 0.004 MHz, which stays inside the tolerance.
    EXPECT_NEAR(*number(process_tx_clock_freq(p, 'A', context_in(dir.path())).indicators[0].value),
                400.0, 0.01);
}

TEST(ClockFrequencyAlgorithm, SlowRatesUseTheirNominalClock) {
    TempDir dir;
    // 2.5 Gb/s types measure against 50 MHz
    const auto p = write_clock(dir.path(), "c.bin", -20.0, 400'000, 20e-9);
    for (int type : {3, 5}) {
        const auto r = process_tx_clock_freq(p, 'A', context_in(dir.path(), type));
        EXPECT_NEAR(*number(r.indicators[1].value), -20.0, SHORT_RECORD_PPM) << type;
    }
}

TEST(ClockFrequencyAlgorithm, FailurePathsAndBackslashes) {
    TempDir dir;
    const auto ctx = context_in(dir.path());
    expect_clock_error(process_tx_clock_freq(std::nullopt, 'A', ctx));
    expect_clock_error(process_tx_clock_freq(dir.path() / "none.bin", 'A', ctx));
    const fs::path tiny = dir.path() / "tiny.bin";
    kesta::util::write_text_file_atomic(tiny, "abc");
    expect_clock_error(process_tx_clock_freq(tiny, 'A', ctx));

    fs::create_directories(dir.path() / "w");
    const auto p = write_clock(dir.path() / "w", "c.bin", 0.0, 100'000);
    // On POSIX systems a backslash is an ordinary file name character, so this path names no
    // existing file as it stands. A PASS therefore requires the analysis to turn it into a
    // separator.
    std::string windows_style = (dir.path() / "w").string() + "\\c.bin";
    EXPECT_EQ(process_tx_clock_freq(fs::path(windows_style), 'A', ctx).status, "PASS");
}

namespace {

// The directory must stay declared before the two paths, since members are initialised in
// declaration order and both paths are built from it. Calling list writes the two value files and
// returns them joined with a picture path; that picture is never created.
struct DroopFiles {
    TempDir dir;
    fs::path a10 = dir.path() / "PAIR_A_TM_6_POSITIVE_A10ns.txt";
    fs::path a90 = dir.path() / "PAIR_A_TM_6_POSITIVE_A90ns.txt";
    std::string list(const std::string& a10_text, const std::string& a90_text) {
        kesta::util::write_text_file_atomic(a10, a10_text);
        kesta::util::write_text_file_atomic(a90, a90_text);
        return a10.string() + ";" + a90.string() + ";" +
               (dir.path() / "data" / "PAIR_A_TM_6_POSITIVE_20250314_101500.png").string();
    }
};

// Returns the first match. The marker for an absent name differs from an empty value, so a missing
// indicator shows up clearly in a failed comparison.
std::string value_of(const AlgorithmResult& r, const std::string& name) {
    for (const auto& i : r.indicators)
        if (i.name == name) return i.value;
    return "<none>";
}

}  // namespace

TEST(DroopAlgorithm, WorkedExamples) {
    struct Case {
        // The first four fields are expected output texts; the last two are the contents written
        // to the value files.
        const char *a10, *a90, *droop, *verdict, *a10_text, *a90_text;
    };
    // Droop is the loss of amplitude relative to the 10 ns value: (0.5 - 0.45) / 0.5 = 10 %, which
    // still passes because the limit is inclusive, while 0.449 gives 10.2 % and fails. Negative
    // pulses yield a positive droop. The fourth row needs the reader to skip a non-numeric line,
    // strip quotes and ignore a trailing unit. In the last two rows the droop of 0.000 is within
    // the limit, yet the verdict must be FAIL.
    const Case cases[] = {
        {"0.500000", "0.450000", "10.000", "PASS", "0.5", "0.45"},
        {"0.500000", "0.449000", "10.200", "FAIL", "0.5", "0.449"},
        {"-0.500000", "-0.460000", "8.000", "PASS", "-5.0E-01\n", "-4.6E-01\n"},
        {"0.500000", "0.400000", "20.000", "FAIL", "N/A\n0.5", "\"0.4\",V"},
        // no amplitude at 10 ns: cannot be judged
        {"0.000000", "0.450000", "0.000", "FAIL", "N/A", "0.45"},
        {"0.000000", "0.000000", "0.000", "FAIL", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a10_text);
        DroopFiles f;
        const auto r = process_maximum_output_droop(f.list(c.a10_text, c.a90_text), 'A', {});
        ASSERT_EQ(names(r),
                  (std::vector<std::string>{"A10ns Value", "A90ns Value", "Droop", "Droop Limit",
                                            "Droop Test Result", "droop_image"}));
        EXPECT_EQ(value_of(r, "A10ns Value"), c.a10);
        EXPECT_EQ(value_of(r, "A90ns Value"), c.a90);
        EXPECT_EQ(value_of(r, "Droop"), c.droop);
        EXPECT_EQ(value_of(r, "Droop Limit"), "10.0");
        EXPECT_EQ(value_of(r, "Droop Test Result"), c.verdict);
        EXPECT_EQ(r.status, c.verdict);
        EXPECT_EQ(r.indicators[2].unit, "%");
        EXPECT_EQ(r.indicators[0].unit, "V");
        ASSERT_EQ(r.result_images.size(), 1u);
        // The directory part of the picture path is replaced by a relative "data/"; just the file
        // name survives.
        EXPECT_EQ(r.result_images[0].second, "data/PAIR_A_TM_6_POSITIVE_20250314_101500.png");
        EXPECT_EQ(value_of(r, "droop_image"), r.result_images[0].second);
    }
}

TEST(DroopAlgorithm, PathListForms) {
    DroopFiles f;
    // Called for its side effect of writing the two files; the list it returns is not used.
    f.list("0.5", "0.45");
    // blanks around the parts and Windows separators in the picture path
    const auto r = process_maximum_output_droop(
        "  " + f.a10.string() + " ; " + f.a90.string() + " ;C:\\shots\\pic.png ", 'A', {});
    EXPECT_EQ(r.status, "PASS");
    EXPECT_EQ(r.result_images[0].second, "data/pic.png");

    // one value file for both amplitudes: droop 0, a picture name of its own
    const auto single = process_maximum_output_droop(f.a10.string(), 'A', {});
    EXPECT_EQ(value_of(single, "Droop"), "0.000");
    EXPECT_TRUE(
        std::regex_match(single.result_images[0].second,
                         std::regex(R"(data/PAIR_A_TM_6_POSITIVE_A10ns_Droop_\d{8}_\d{6}\.png)")))
        << single.result_images[0].second;

    // two parts: a malformed list
    const auto bad = process_maximum_output_droop(f.a10.string() + ";" + f.a90.string(), 'A', {});
    EXPECT_EQ(names(bad), (std::vector<std::string>{"Positive Droop", "Negative Droop"}));
    EXPECT_EQ(bad.indicators[0].value, "ERROR");
    EXPECT_EQ(bad.indicators[1].value, "ERROR");
    EXPECT_FALSE(bad.status);
    EXPECT_TRUE(bad.result_images.empty());

    // Covers no input at all and a well-formed list whose first file does not exist. Both report
    // "N/A", whereas the malformed list above reports "ERROR".
    for (const std::optional<std::string>& missing :
         {std::optional<std::string>{},
          std::optional<std::string>{(f.dir.path() / "x.txt").string() + ";" + f.a90.string() +
                                     ";p.png"}}) {
        const auto m = process_maximum_output_droop(missing, 'A', {});
        EXPECT_EQ(names(m), (std::vector<std::string>{"Positive Droop", "Negative Droop"}));
        EXPECT_EQ(m.indicators[0].value, "N/A");
        EXPECT_EQ(m.indicators[0].unit, "%");
        EXPECT_FALSE(m.status);
    }
}
