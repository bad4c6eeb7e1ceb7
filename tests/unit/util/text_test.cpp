/*
 * Pins down the small text helpers: trimming, ASCII case change, splitting and in-place
 * replacement. Several cases contain UTF-8 text, whose non-ASCII bytes must pass through
 * unchanged.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesta::util {
namespace {

TEST(Text, TrimSplitAndCaseLeaveNonAsciiBytesAlone) {
    EXPECT_EQ(trim(" \t\r\n\f\v"), "");
    EXPECT_EQ(trim("\r\n KESTA,DSO 9\n"), "KESTA,DSO 9");
    EXPECT_EQ(ascii_upper("µs Gbps 示波器"), "µS GBPS 示波器");
    // The capital umlaut stays as it is, because lowering touches A to Z only.
    EXPECT_EQ(ascii_lower("ÄB.S2P"), "Äb.s2p");

    // Four commas give five fields, with the empty ones kept. The fields are views into the source
    // text, which here is a literal and outlives them.
    const std::vector<std::string_view> fields = split(",a,,b,", ',');
    EXPECT_EQ(fields, (std::vector<std::string_view>{"", "a", "", "b", ""}));
    EXPECT_EQ(split("", ','), std::vector<std::string_view>{""});
}

TEST(Text, ReplaceAllTakesHitsLeftToRightAndNeverSearchesWhatItInserted) {
    struct Case {
        std::string text, from, to, expected;
    };
    for (const Case& c : std::vector<Case>{
             {"{a}-{a}", "{a}", "1", "1-1"},
             {"aaa", "aa", "b", "ba"},            // no overlapping hits
             {"{x}", "{x}", "{x}{x}", "{x}{x}"},  // the inserted text is not searched
             {"abc", "", "z", "abc"},             // an empty pattern changes nothing
             {"abc", "d", "z", "abc"},
             {"线对 {pair}", "{pair}", "A", "线对 A"},
             {"xx", "x", "", ""},
         }) {
        // replace_all edits its argument, so it gets a copy and the failure message can still show
        // the input.
        std::string text = c.text;
        replace_all(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.from;
    }
}

}  // namespace
}  // namespace kesta::util
