/*
 * Judges saved peak lists by comparing a 45 MHz disturber with the strongest line of a dual tone
 * measurement. The end-to-end check reads a file, parses it in one of two text formats, looks for
 * the two tones and the disturber, and yields a pass or a corrected voltage. It reports problems
 * as message text in its result, whereas the tone table called directly in later tests throws, so
 * callers of the two handle errors differently.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "analysis/peak_check.hpp"
#include "tests/unit/test_dir.hpp"

namespace an = kesta::analysis;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, closed at the end of its statement, so the file is complete before
// the path is returned. Writing to the same path again replaces the content.
fs::path write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

// An oscilloscope peak list: both dual tone 1 lines and the disturber.
std::string scope_list(const std::string& disturber_dbm,
                       const std::string& disturber_mhz = "45.0") {
    // The second tone sits 6.3 kHz off its nominal 41.4 MHz, so the tone search has to accept a
    // line that is merely near its target.
    return "1,36.0000MHz,-15.00dBm 2,41.4063MHz,-16.50dBm 3," + disturber_mhz + "MHz," +
           disturber_dbm + "dBm\n";
}

}  // namespace

TEST(PeakCheck, DisturberLevelAndTheVoltageThatFixesIt) {
    TempDir dir;
    // The difference is strongest level minus disturber minus the 7 dB target: for -22.4 dBm, -15
    // + 22.4 - 7 = 0.4. A gap of 0.25 dB still passes, 0.4 dB does not, and just the failing rows
    // get a voltage. For -0.5 dB, 0.3 V x 10^(-0.5/20) = 0.2832 V, rounded to 283 mV.
    struct Case {
        const char* level;
        bool passed;
        double difference;
        std::optional<double> ideal_mV;
    } cases[] = {{"-22.0", true, 0.0, {}},
                 {"-22.25", true, 0.25, {}},
                 {"-22.4", false, 0.4, 314.0},    // round(10^(0.4/20) x 0.3 V, 3)
                 {"-21.5", false, -0.5, 283.0}};  // too strong: lower the voltage
    for (auto c : cases) {
        write(dir.path() / "PAIR_A_TM_4_P1_NONLINEAR_peak.txt", scope_list(c.level));
        auto r = an::check_peak_file_for_pattern("PAIR_A_TM_4_P1_NONLINEAR", 1, dir.path());
        EXPECT_EQ(r.check_passed, c.passed) << c.level;
        EXPECT_FALSE(r.error_message) << *r.error_message;
        EXPECT_EQ(*r.strongest_signal_dBm, -15.0);
        EXPECT_NEAR(*r.difference, c.difference, 1e-9);
        EXPECT_NEAR(*r.deviation, std::abs(c.difference), 1e-9);
        EXPECT_EQ(r.target_difference, 7.0);
        EXPECT_EQ(r.ideal_voltage_mV, c.ideal_mV) << c.level;
        if (c.ideal_mV) {
            EXPECT_DOUBLE_EQ(*r.ideal_voltage_V, *c.ideal_mV / 1000);
        }
        auto j = r.to_json();
        EXPECT_EQ(j.contains("ideal_voltage_V"), c.ideal_mV.has_value());
        EXPECT_FALSE(j.contains("dt_signal_not_found"));
    }
}

TEST(PeakCheck, DisturberWindowEdgesAndChoice) {
    TempDir dir;
    const auto file = dir.path() / "p.txt";
    for (const char* mhz : {"44.0", "46.0"}) {
        write(file, scope_list("-22.0", mhz));
        auto r = an::check_interference_amplitude(file, 1, 0.3, false);
        EXPECT_TRUE(r.check_passed) << mhz;
        EXPECT_EQ(*r.interference_signal_dBm, -22.0);
    }
    // The first candidate stays unless a later one is strictly stronger.
    write(file,
          "1,36.0MHz,-15dBm 2,41.4MHz,-16dBm 3,44.5MHz,-30dBm 4,45.0MHz,-22dBm "
          "5,45.5MHz,-22dBm 6,46.01MHz,-10dBm");
    // The -30 dBm line at 44.5 MHz comes first and is displaced by -22 dBm at 45.0 MHz. The
    // strongest level is taken over the whole list, so it may belong to neither a tone nor the
    // disturber.
    auto r = an::check_interference_amplitude(file, 1, 0.3, false);
    EXPECT_EQ(*r.interference_signal_dBm, -22.0);
    EXPECT_EQ(*r.strongest_signal_dBm, -10.0);  // 46.01 MHz is outside the window
}

TEST(PeakCheck, ProblemsAreReportedNeverThrown) {
    TempDir dir;
    const auto file = dir.path() / "p.txt";
    struct Case {
        std::string content;
        bool is_rsa;
        std::string message;
        bool dt_missing, interference_missing;
    } cases[] = {
        {"", false, "文件内容为空", false, false},
        {"  \n ", true, "文件内容为空", false, false},
        {"garbage,only 1,2", false, "未能解析出任何有效的频率-幅值对", false, false},
        {"36000000,-15,41400000", true,
         "数据格式错误：应该有偶数个值（频率和dBm成对），实际有 3 个值", false, false},
        {"36000000,x,41400000,-16", true,
         "数据解析错误：无法将 '36000000' 或 'x' 转换为数值: ", false, false},
        {"1,36.0MHz,-15dBm 3,45.0MHz,-22dBm", false, "未找到双音信号频率: 41.400MHz", true, false},
        {"1,36.0MHz,-15dBm 2,41.4MHz,-16dBm", false,
         "未找到45MHz干扰信号（频率范围: 44.0-46.0MHz）", false, true},
    };
    for (const auto& c : cases) {
        write(file, c.content);
        auto r = an::check_interference_amplitude(file, 1, 0.3, c.is_rsa);
        EXPECT_FALSE(r.check_passed);
        ASSERT_TRUE(r.error_message) << c.content;
        // Searching backwards from position 0 tests for a prefix, because the conversion error
        // ends in a detail that its row leaves out.
        EXPECT_EQ(r.error_message->rfind(c.message, 0), 0u) << *r.error_message;
        EXPECT_EQ(r.dt_signal_not_found, c.dt_missing) << c.content;
        EXPECT_EQ(r.interference_not_found, c.interference_missing) << c.content;
        // A missing disturber still yields a suggested voltage; the other problems in the table
        // leave it unset.
        EXPECT_EQ(r.suggested_voltage_mV.has_value(), c.interference_missing);
    }
    auto missing = an::check_interference_amplitude(dir.path() / "none.txt", 1, 0.3, false);
    EXPECT_EQ(*missing.error_message, "文件不存在: " + (dir.path() / "none.txt").string());
    write(file, scope_list("-22.0"));
    auto bad_dt = an::check_interference_amplitude(file, 6, 0.3, false);
    EXPECT_EQ(*bad_dt.error_message, "检查过程中发生错误: 双音序号必须在 1-5 范围内，当前值: 6");
    auto bad_rate = an::check_interference_amplitude(file, 1, 0.3, false, "fastGbps");
    EXPECT_EQ(*bad_rate.error_message, "检查过程中发生错误: 无法解析数据速率: fastGbps");
}

TEST(PeakCheck, PeakListFormats) {
    an::InterferenceCheck r;
    // kHz is still read as MHz; entries without three fields or numbers are skipped.
    auto scope =
        an::GetFrequencyFromPeak("1,36.0kHz,-15.5dBm 2,41.4MHz 3,abc,-1dBm\n4,45.0MHz,-22.0dBm", r);
    // The second entry has two fields and the third no number, so 36 and 45 MHz remain. Skipping
    // them sets no error, unlike the comma-separated format, where one bad value fails the whole
    // list.
    ASSERT_EQ(scope.size(), 2u);
    EXPECT_EQ(scope[0].freq_hz, 36e6);
    EXPECT_EQ(scope[0].level_dbm, -15.5);
    EXPECT_FALSE(r.error_message);
    auto rsa = an::GetFrequencyFromRsaPeak(" 36000000 , -15.5, 45e6,-22,", r);
    ASSERT_EQ(rsa.size(), 2u);  // a trailing comma is accepted
    EXPECT_EQ(rsa[1].freq_hz, 45e6);
    EXPECT_EQ(rsa[1].level_dbm, -22);
    EXPECT_FALSE(r.error_message);
}

TEST(PeakCheck, DualToneFrequenciesAndTheirSearch) {
    // Lower rates scale the 10 Gb/s tones down: pair 2 starts at 78.9 MHz, and 78.9 x 2.5 / 10 =
    // 19.725 MHz. Upper and lower case in the rate are equal.
    struct Case {
        int dt;
        const char* rate;
        double a, b;
    } cases[] = {{1, "10Gbps", 36, 41.4},
                 {5, "10GBPS", 310.1, 313.2},
                 {2, "2.5Gbps", 19.725, 20.1},
                 {3, "5Gbps", 69.9, 70.7},
                 {4, "100Mbps", 216.4, 219.5}};  // an unknown rate counts as 10 Gb/s
    for (auto c : cases) {
        auto [a, b] = an::get_dual_tone_frequencies(c.dt, c.rate);
        EXPECT_DOUBLE_EQ(a, c.a) << c.dt << c.rate;
        EXPECT_DOUBLE_EQ(b, c.b) << c.dt << c.rate;
    }
    EXPECT_THROW(an::get_dual_tone_frequencies(0, "10Gbps"), std::invalid_argument);
    EXPECT_THROW(an::get_dual_tone_frequencies("2x", "10Gbps"), std::invalid_argument);
    EXPECT_EQ(an::get_dual_tone_frequencies(" 2 ", "10Gbps").first, 78.9);

    // 0.375 MHz apart: each tone is searched within +- 0.1875 MHz.
    std::vector<an::FreqLevel> pairs{{19.725e6 + 0.187e6, -10}, {20.1e6 - 0.188e6, -11}};
    // Both lines lie at 19.912 MHz, 0.187 MHz from the lower tone and 0.188 MHz from the upper, so
    // one tone is found and the other missed. The minimum is the lower target whatever the
    // argument order.
    auto r = an::check_dt_frequency(pairs, 20.1, 19.725);  // swapped targets
    EXPECT_TRUE(r.found_freq_min);
    EXPECT_FALSE(r.found_freq_max);
    EXPECT_EQ(*r.error_message, "未找到双音信号频率: 20.100MHz");
    // Within reach of both targets, the closer line wins each.
    std::vector<an::FreqLevel> close{{36.5e6, -1}, {36.1e6, -2}};
    // Distance decides, not level: 36.1 MHz beats the stronger 36.5 MHz for the first target. The
    // second match is 0.5 MHz away, exactly half the spacing, so the search window includes its
    // edge.
    auto both = an::check_dt_frequency(close, 36, 37);
    EXPECT_TRUE(both.check_passed);
    EXPECT_EQ(both.freq_min_match->freq_hz, 36.1e6);
    EXPECT_EQ(both.freq_max_match->freq_hz, 36.5e6);
    auto empty = an::check_dt_frequency({}, 36, 41.4);
    EXPECT_EQ(*empty.error_message, "频率-幅度对列表为空或格式错误");
}

TEST(PeakCheck, RandomPeakListsNeverCrashTheParsers) {
    // The fixed seed makes a failure repeatable. One round in four uses arbitrary bytes, the
    // others mostly characters of the two formats, which reach deeper into the parsers.
    std::mt19937 gen(7);
    const std::string alphabet = "0123456789.,-+eE MHzkdBm\n\t\r,,x\xe4\xb8\xad";
    for (int round = 0; round < 4000; ++round) {
        std::string t;
        for (int i = gen() % 200; i > 0; --i)
            t +=
                round % 4 == 0 ? static_cast<char>(gen() % 256) : alphabet[gen() % alphabet.size()];
        an::InterferenceCheck a, b;
        for (const auto& p : an::GetFrequencyFromPeak(t, a))
            EXPECT_TRUE(p.freq_hz >= 0);
        auto rsa = an::GetFrequencyFromRsaPeak(t, b);
        // The second parser either returns pairs or sets a message. It gets its own result object,
        // so an error from the first parser cannot be mistaken for its own.
        EXPECT_EQ(rsa.empty(), b.error_message.has_value());
    }
}
