/*
 * Pins how comma-separated instrument replies become numbers and CSV text, and how a file name is
 * sorted into a waveform kind. Parts that are not numbers are skipped instead of failing the whole
 * reply, and whole numbers are written with a trailing .0.
 */
#include "instruments/capture/capture_conversions.hpp"

#include <gtest/gtest.h>

namespace kesta::instruments::capture {
namespace {

TEST(WaveformName, DpBeforeDnBeforeDiff) {
    // Case is ignored, and a name with two marks still gets one kind: dn_diff.bin is DN, not DIFF.
    const std::pair<const char*, WaveformKind> cases[] = {
        {"PAIR_A_TM_1_dp.bin", WaveformKind::DP}, {"x_DN.bin", WaveformKind::DN},
        {"dp_dn.bin", WaveformKind::DP},          {"dn_diff.bin", WaveformKind::DN},
        {"wave_Diff.bin", WaveformKind::DIFF},    {"wave.bin", WaveformKind::UNKNOWN}};
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(classify_waveform_name(name), kind) << name;
    }
}

TEST(S11Reply, PairsWithUnpairedTailAndBadPairSkipped) {
    // The fifth value has no partner and is dropped.
    S11Data s = parse_s11_reply("0.1,-0.2, 0.3 ,0.4,0.5\n");
    EXPECT_EQ(s.real, (std::vector<double>{0.1, 0.3}));
    EXPECT_EQ(s.imag, (std::vector<double>{-0.2, 0.4}));

    // Without the empty part the pairs are (1,x), (2,3) and (4,5). The first is lost whole, so the
    // lists stay the same length.
    s = parse_s11_reply("1,x,2,3,,4,5");  // empty part dropped before pairing
    EXPECT_EQ(s.real, (std::vector<double>{2.0, 4.0}));
    EXPECT_EQ(s.imag, (std::vector<double>{3.0, 5.0}));
    EXPECT_EQ(s11_csv_text(s), "Real,Imag\n2.0,3.0\n4.0,5.0\n");
}

TEST(FrequencyReply, SkipsPartsThatAreNotNumbers) {
    const auto f = parse_frequency_reply("1e6, 2000000.5,,bad,3E9\n");
    EXPECT_EQ(f, (std::vector<double>{1e6, 2000000.5, 3e9}));
    EXPECT_EQ(frequency_csv_text(f), "Frequency\n1000000.0\n2000000.5\n3000000000.0\n");
}

TEST(RsaTrace, EmptyRepliesAndPairs) {
    // A lone 0 means no trace, whereas "0,1" below is a real pair.
    for (const char* empty : {"", "0", " 0\n", "\n"})
        EXPECT_TRUE(is_empty_trace_reply(empty));
    EXPECT_FALSE(is_empty_trace_reply("0,1"));

    // Pairs are formed before they are checked: (bad,1) goes as a unit, which keeps 200 matched
    // with -40.0, and the final 300 has no partner.
    const auto points = parse_rsa_trace(" 100.5 , -30.2,bad,1,200,-40.0,300");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].frequency, 100.5);
    EXPECT_EQ(points[0].amplitude, -30.2);
    EXPECT_EQ(points[1].frequency, 200.0);
    EXPECT_EQ(points[1].amplitude, -40.0);
}

TEST(ValueFile, BlankReplyWritesNA) {
    // Only the ends are trimmed; the inner ", 4" in the next check is kept.
    EXPECT_EQ(value_file_text("  \r\n\t"), "N/A");
    EXPECT_EQ(value_file_text(" 12.5E-3, 4\n"), "12.5E-3, 4");
}

TEST(DifferentialCsv, OneShortestValuePerLine) {
    const std::vector<double> v = {0.1, -1e-05, 2.0};
    EXPECT_EQ(differential_csv_text(v), "Differential_Voltage\n0.1\n-1e-05\n2.0\n");
}

}  // namespace
}  // namespace kesta::instruments::capture
