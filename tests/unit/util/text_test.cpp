#include "util/text.hpp"

#include <gtest/gtest.h>

namespace kesta::util {
namespace {

TEST(Text, TrimSplitAndCaseLeaveNonAsciiBytesAlone) {
    EXPECT_EQ(trim(" \t\r\n\f\v"), "");
    EXPECT_EQ(trim("\r\n KESTA,DSO 9\n"), "KESTA,DSO 9");
    EXPECT_EQ(ascii_upper("µs Gbps 示波器"), "µS GBPS 示波器");
    EXPECT_EQ(ascii_lower("ÄB.S2P"), "Äb.s2p");

    const std::vector<std::string_view> fields = split(",a,,b,", ',');
    EXPECT_EQ(fields, (std::vector<std::string_view>{"", "a", "", "b", ""}));
    EXPECT_EQ(split("", ','), std::vector<std::string_view>{""});
}

}  // namespace
}  // namespace kesta::util
