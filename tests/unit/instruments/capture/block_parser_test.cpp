/*
 * Checks two readers of length-prefixed binary replies. _parse_tmc_header takes a whole reply and
 * answers the data with facts about its header, while visa::parse_block_header only classifies the
 * header and says where the data starts. Table cases fix the exact results, a fuzz loop checks
 * that the sizes stay within the input, and the last test keeps cut headers apart from plain text.
 */
#include "instruments/capture/block_parser.hpp"

#include "instruments/visa/block_header.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kesta::instruments::capture {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// raw is the reply as received; the fields after it are the expected results, with announced taken
// from the header and taken counting the bytes answered.
struct BlockCase {
    const char* name;
    std::string raw;
    std::string data;
    bool parsed;
    std::size_t announced;
    std::size_t taken;
    // GoogleTest finds this by argument lookup and prints the case name instead of the bytes of
    // the object.
    friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

class BlockParserCases : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockParserCases, AnswersDataAndHeaderFacts) {
    const BlockCase& c = GetParam();
    const auto raw = bytes(c.raw);
    const TmcBlock block = _parse_tmc_header(raw, "test");
    EXPECT_EQ(std::string(block.data.begin(), block.data.end()), c.data);
    EXPECT_EQ(block.header_parsed, c.parsed);
    EXPECT_EQ(block.announced_length, c.announced);
    EXPECT_EQ(block.taken_length, c.taken);
}

// "#3010" means three length digits, then 010 = 10 data bytes, so the newline after them is not
// data. Without a usable header the whole reply is data less one final newline, and announced
// stays 0: "#0abc\n" gives the 5 bytes "#0abc". The case with a NUL passes its length to
// std::string, which would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockParserCases,
    ::testing::Values(
        BlockCase{"three_length_digits", "#3010ABCDEFGHIJ\n", "ABCDEFGHIJ", true, 10, 10},
        BlockCase{"bytes_before_hash", ":WAV:DATA #15hello\n", "hello", true, 5, 5},
        BlockCase{"data_may_hold_hash_and_newline", std::string("#14#\n\0x", 7),
                  std::string("#\n\0x", 4), true, 4, 4},
        BlockCase{"no_hash_final_newline_dropped", "1.25E-3\n", "1.25E-3", false, 0, 7},
        BlockCase{"no_hash_only_one_newline_dropped", "abc\n\n", "abc\n", false, 0, 4},
        BlockCase{"zero_digit_used_whole", "#0abc\n", "#0abc", false, 0, 5},
        BlockCase{"non_digit_count", "#Xabc", "#Xabc", false, 0, 5},
        BlockCase{"non_digit_length", "#2a1xyz", "#2a1xyz", false, 0, 7},
        BlockCase{"header_cut_in_length", "#41", "#41", false, 0, 3},
        BlockCase{"hash_at_end", "data#", "data#", false, 0, 5},
        BlockCase{"empty_block", "#10\n", "", true, 0, 0},
        BlockCase{"empty_input", "", "", false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The header announces 100 bytes and 60 arrive: both numbers are kept, so a caller can tell a
// short block from a full one.
TEST(BlockParser, ShortBlockAnswersWhatArrived) {
    const std::string raw = "#3100" + std::string(60, 'z');
    const TmcBlock block = _parse_tmc_header(bytes(raw), "short");
    EXPECT_TRUE(block.header_parsed);
    EXPECT_EQ(block.announced_length, 100u);
    EXPECT_EQ(block.taken_length, 60u);
    EXPECT_EQ(block.data.size(), 60u);
}

TEST(BlockParser, RandomAndTruncatedRepliesNeverOverrun) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    const std::string good = "#9000000020" + std::string(20, 'w') + "\n";
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> raw;
        if (round % 2 == 0) {
            // The + 1 lets the cut fall anywhere from 0 to 32, so the empty and the whole reply
            // occur too.
            raw = bytes(good.substr(0, rng() % (good.size() + 1)));
        } else {
            raw.resize(rng() % 40);
            // About one byte in four is '#', so that many rounds get as far as the header digits.
            for (auto& b : raw)
                b = static_cast<std::uint8_t>(rng() % 4 == 0 ? '#' : rng() % 256);
        }
        const TmcBlock block = _parse_tmc_header(raw, "fuzz");
        ASSERT_LE(block.data.size(), raw.size());
        ASSERT_EQ(block.data.size(), block.taken_length);
        // Text without a header has an announced length of 0 but a taken length above it, so this
        // bound holds only for parsed headers.
        if (block.header_parsed) {
            ASSERT_LE(block.taken_length, block.announced_length);
        }
    }
}

// The socket framing waits for more bytes on "incomplete" and reads text on
// "none": a header cut short must never be taken for text, nor text for a header.
TEST(BlockHeader, TellsACutHeaderFromText) {
    using Kind = visa::BlockHeader::Kind;
    // Offsets count from the start of the reply: in "x#15abc" the data starts at 4. That header is
    // definite although only 3 of its 5 bytes are there, since the kind describes the header and
    // not the data. "#412" has two of four length digits and is incomplete; in "#31x2" a non-digit
    // already rules a header out.
    const struct {
        std::string bytes;
        Kind kind;
        std::size_t data_offset;
        std::size_t length;
    } cases[] = {
        {"", Kind::none, 0, 0},
        {"1.5", Kind::none, 0, 0},
        {"#", Kind::incomplete, 0, 0},
        {"ab#4", Kind::incomplete, 0, 0},
        {"#412", Kind::incomplete, 0, 0},
        {"#X12", Kind::none, 0, 0},
        {"#31x2", Kind::none, 0, 0},
        {"#0", Kind::indefinite, 2, 0},
        {"#3012", Kind::definite, 5, 12},
        {"x#15abc", Kind::definite, 4, 5},
        {"#9999999999", Kind::definite, 11, 999999999},
    };
    for (const auto& c : cases) {
        const auto header = visa::parse_block_header(bytes(c.bytes));
        EXPECT_EQ(header.kind, c.kind) << c.bytes;
        EXPECT_EQ(header.data_offset, c.data_offset) << c.bytes;
        EXPECT_EQ(header.length, c.length) << c.bytes;
    }
}

}  // namespace
}  // namespace kesta::instruments::capture
