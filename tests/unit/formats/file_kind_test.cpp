/*
 * Checks how a file's contents are told apart as text or binary. Two tests hand byte strings
 * straight to looks_like_text; the last one puts files into a temporary directory and asks
 * sniff_file_kind, which must also tell empty and missing paths apart.
 */
#include "formats/file_kind.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "formats/kesta_bin.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace fs = std::filesystem;
using namespace kesta::formats;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace

TEST(FileKind, TextAndBinaryByTheirFirstBytes) {
    struct Case {
        std::string bytes;
        bool text;
    };
    // Some literals are split because a hex escape takes in all hex digits after it: "\x01b" would
    // be the single byte 0x1B. The case with zeros passes its length, 6, or the string would end
    // at the first zero.
    const Case cases[] = {
        {"# Hz S RI R 50\r\n1e6\t0.1 0.2\n", true},
        {"频率(MHz),幅度(dBm)\n", true},
        {"\xEF\xBB\xBF"
         "a,b\n",
         true},                  // BOM
        {"abc \xE9\xA2", true},  // a character cut by the window
        {std::string("KX\x2C\x01\0\0", 6), false},
        {"a\x01"
         "b",
         false},
        {"\xC0\xAF", false},          // overlong encoding
        {"\xCD\xCC\x8C\x3F", false},  // 1.1f little-endian
        {"ab\x7F", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_text(bytes_of(c.bytes)), c.text) << c.bytes;
}

TEST(FileKind, FloatSamplesNeverPassAsText) {
    // The fixed seed makes the engine repeat its sequence, so a failing round can be run again.
    std::mt19937 rng(3);
    std::normal_distribution<float> volts(0.0f, 0.4f);
    for (int round = 0; round < 200; ++round) {
        std::vector<float> samples(FILE_KIND_SNIFF_BYTES / 4);
        for (auto& v : samples)
            v = volts(rng);
        std::vector<std::uint8_t> bytes(samples.size() * 4);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        EXPECT_FALSE(looks_like_text(bytes));
    }
}

TEST(FileKind, SniffsFilesOnDisk) {
    TempDir dir;
    const fs::path text = dir.path() / "a.s2p";
    kesta::util::write_text_file_atomic(text, "# Hz S RI R 50\n");
    const fs::path wave = dir.path() / "a.bin";
    ASSERT_TRUE(save_voltage_data_to_bin(std::vector<double>(100, 0.2), wave));
    const fs::path empty = dir.path() / "empty.bin";
    // The temporary stream creates a file of zero bytes and closes it at once.
    std::ofstream{empty};
    EXPECT_EQ(sniff_file_kind(text), FileKind::text);
    EXPECT_EQ(sniff_file_kind(wave), FileKind::binary);
    EXPECT_EQ(sniff_file_kind(empty), FileKind::empty);
    EXPECT_EQ(sniff_file_kind(dir.path() / "none.bin"), FileKind::missing);
    // A directory exists but has no contents to sniff, so it counts as missing.
    EXPECT_EQ(sniff_file_kind(dir.path()), FileKind::missing);
}
