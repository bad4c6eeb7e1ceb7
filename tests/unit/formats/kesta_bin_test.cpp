/*
 * Checks the waveform file format from both ends: the header builder against fixed byte offsets,
 * and the readers against files that are whole, cut, patched, random or not waveforms at all. Most
 * tests save a capture into a temporary directory, change its bytes where needed and read it back.
 * The sizes follow from a 172-byte header and 4 bytes a sample. A file shorter than the header is
 * taken as bare samples, unless it looks like text.
 */
#include "formats/kesta_bin.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace fs = std::filesystem;
using namespace kesta::formats;

namespace {

// Binary mode keeps line-end bytes as they are. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Opening for output empties an existing file, so the tests can reuse one path. The stream closes
// on return, before a reader opens the file.
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Copies the bytes out because fields may be unaligned for their type, such as the 64-bit one at
// offset 4. The value is in the host's byte order, and nothing checks the range: off + sizeof(T)
// must not pass the end.
template <typename T>
T at(const std::vector<std::uint8_t>& b, std::size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

}  // namespace

TEST(KestaBin, HeaderFieldsForWorkedSampleCounts) {
    struct Case {
        std::size_t n;
        std::uint32_t duration_us;
    };
    // The duration covers the n - 1 gaps between samples and loses its fraction. 1000 samples at 1
    // ns span 0.999 us, stored as 0; 1001 span exactly 1 us; 2,000,001 span 2000 us.
    for (const Case c : {Case{1000, 0}, Case{1001, 1}, Case{2'000'001, 2000}}) {
        SCOPED_TRACE(c.n);
        const auto h = _build_kesta_bin_header(c.n, 1e-9);
        // This must stop the test on failure, since at() would otherwise read past the end; the
        // last field checked is 8 bytes at 164 and ends at 172.
        ASSERT_EQ(h.size(), 172u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 2), "KX");
        EXPECT_EQ(at<std::uint16_t>(h, 2), 256);
        // The whole file's size, header included: 4172 for 1000 samples. The field at 164 counts
        // the sample bytes alone, 4000.
        EXPECT_EQ(at<std::uint64_t>(h, 4), 172 + 4 * c.n);
        EXPECT_EQ(at<std::uint32_t>(h, 12), 1u);
        EXPECT_EQ(at<std::uint32_t>(h, 16), 172u);
        EXPECT_EQ(at<std::uint32_t>(h, 20), 1u);
        EXPECT_EQ(at<std::uint32_t>(h, 24), 0u);
        EXPECT_EQ(at<std::uint32_t>(h, 28), c.n);
        EXPECT_EQ(at<std::uint32_t>(h, 32), 1u);
        EXPECT_EQ(at<std::uint32_t>(h, 36), c.duration_us);
        EXPECT_EQ(at<double>(h, 40), 0.0);
        EXPECT_EQ(at<double>(h, 48), 1e-9);
        EXPECT_EQ(at<double>(h, 56), 0.0);
        EXPECT_EQ(at<std::uint32_t>(h, 156), 8u);
        EXPECT_EQ(at<std::uint16_t>(h, 160), 0);
        EXPECT_EQ(at<std::uint16_t>(h, 162), 4);
        EXPECT_EQ(at<std::uint64_t>(h, 164), 4 * c.n);
        const auto parsed = parse_kesta_bin_header(h);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->x_unit, "s");
        EXPECT_EQ(parsed->y_unit, "V");
        EXPECT_EQ(parsed->model, "KESTA");
        EXPECT_EQ(parsed->serial_number, "00000000");
        EXPECT_EQ(parsed->wave_mark, "WAVEFORM");
        // The builder is given no date or time, so just the widths of these two texts can be
        // checked.
        EXPECT_EQ(parsed->date.size(), 10u);
        EXPECT_EQ(parsed->time.size(), 8u);
        EXPECT_EQ(parsed->wave_count, c.n);
        EXPECT_EQ(parsed->duration_us, c.duration_us);
    }
    // text fields are padded with zeros to their width
    const auto h = _build_kesta_bin_header(10);
    // Five characters from offset 104 leave 109 to 111 as padding.
    for (std::size_t i = 104 + 5; i < 112; ++i)
        EXPECT_EQ(h[i], 0) << i;
    for (std::size_t i = 144; i < 156; ++i)
        EXPECT_EQ(h[i], 0) << i;
}

TEST(KestaBin, HeaderRefusesIntervalsItCannotStore) {
    EXPECT_THROW(_build_kesta_bin_header(10, 0.0), KestaBinError);
    EXPECT_THROW(_build_kesta_bin_header(10, -1e-9), KestaBinError);
    // NaN compares false with any number, so a check for interval <= 0 alone would let it through.
    EXPECT_THROW(_build_kesta_bin_header(10, std::nan("")), KestaBinError);
    // an empty record at 1 us per sample would have duration -1 us
    EXPECT_THROW(_build_kesta_bin_header(0, 1e-6), KestaBinError);
    // Here the duration is -0.001 us, which loses its fraction and becomes 0, so the empty record
    // can be stored.
    EXPECT_NO_THROW(_build_kesta_bin_header(0, 1e-9));
}

TEST(KestaBin, WriteThenReadRoundTrip) {
    TempDir dir;
    // The directory "sub" does not exist yet, so saving has to create it.
    const fs::path p = dir.path() / "sub" / "wave.bin";
    std::vector<double> volts(1000);
    for (std::size_t i = 0; i < volts.size(); ++i)
        volts[i] = 0.1 * std::sin(0.01 * i) + 1e-7 * i;
    ASSERT_TRUE(save_voltage_data_to_bin(volts, p, 5e-11));
    EXPECT_EQ(fs::file_size(p), 4172u);
    const auto data = read_kesta_bin_file(p);
    ASSERT_TRUE(data.sample_rate);
    // The rate is worked out as 1 / 5e-11, so it is compared with rounding allowed. The interval
    // itself is stored as a double and must come back exactly.
    EXPECT_DOUBLE_EQ(*data.sample_rate, 2e10);
    ASSERT_EQ(data.samples.size(), volts.size());
    // Samples are stored as 4-byte floats, so the doubles match exactly once narrowed the same
    // way.
    for (std::size_t i = 0; i < volts.size(); ++i)
        ASSERT_EQ(data.samples[i], static_cast<float>(volts[i])) << i;
    EXPECT_EQ(read_kesta_bin_sample_interval(p), 5e-11);

    // an absent interval is written as 1 ns, and a rewrite replaces the file
    ASSERT_TRUE(save_voltage_data_to_bin(std::span(volts).first(10), p));
    // Old contents left behind would keep the size at 4172 bytes.
    EXPECT_EQ(fs::file_size(p), 172u + 40u);
    EXPECT_EQ(read_kesta_bin_sample_interval(p), 1e-9);
}

TEST(KestaBin, FileNameCharactersAreReplacedButNotDirectories) {
    TempDir dir;
    const fs::path d = dir.path() / "a:b";
    // Each forbidden character in the name becomes one underscore: "<" gives one before the 1, and
    // the six from ">" to "*" give six after it. The colon in the directory a:b has to stay, so
    // the file system must allow it.
    ASSERT_TRUE(save_voltage_data_to_bin(std::vector<double>{1.0, 2.0}, d / "PAIR_A<1>:\"|?*.bin"));
    EXPECT_TRUE(fs::exists(d / "PAIR_A_1______.bin"));
}

TEST(KestaBin, UnwritableTargetReportsFalse) {
    TempDir dir;
    // the target is an existing directory: every attempt fails
    fs::create_directories(dir.path() / "x.bin" / "inner");
    EXPECT_FALSE(save_voltage_data_to_bin(std::vector<double>{1.0}, dir.path() / "x.bin"));
}

TEST(KestaBin, ShortFileIsHeaderlessSamples) {
    TempDir dir;
    const fs::path p = dir.path() / "old.bin";
    // 102 bytes are fewer than the 172 of a header, so reading starts at byte 0. 102 / 4 gives 25
    // samples, and the two bytes left over are dropped. The last sample is 24 * 0.5 = 12.
    std::vector<std::uint8_t> bytes(102);  // 25 whole samples and two stray bytes
    for (int i = 0; i < 25; ++i) {
        const float f = static_cast<float>(i) * 0.5f;
        std::memcpy(bytes.data() + 4 * i, &f, 4);
    }
    write_bytes(p, bytes);
    const auto data = read_kesta_bin_file(p);
    EXPECT_FALSE(data.sample_rate);
    EXPECT_FALSE(data.header);
    ASSERT_EQ(data.samples.size(), 25u);
    EXPECT_EQ(data.samples[24], 12.0f);
    EXPECT_FALSE(read_kesta_bin_sample_interval(p));
}

TEST(KestaBin, NonPositiveIntervalGivesNoRateButSamples) {
    TempDir dir;
    const fs::path p = dir.path() / "w.bin";
    ASSERT_TRUE(save_voltage_data_to_bin(std::vector<double>{0.25, -0.5, 1.0}, p));
    for (double interval : {0.0, -1e-9, std::nan("")}) {
        auto bytes = file_bytes(p);
        // Offset 48 holds the sample interval. Nothing else changes, so the rest of the header
        // stays valid and the samples must still be read.
        std::memcpy(bytes.data() + 48, &interval, 8);
        write_bytes(p, bytes);
        const auto data = read_kesta_bin_file(p);
        EXPECT_FALSE(data.sample_rate) << interval;
        EXPECT_EQ(data.samples, (std::vector<float>{0.25f, -0.5f, 1.0f}));
    }
}

TEST(KestaBin, MissingAndTruncatedFilesRaiseClearErrors) {
    TempDir dir;
    try {
        read_kesta_bin_file(dir.path() / "none.bin");
        // FAIL records the failure and returns from the test; it is not an exception that the
        // catch below could swallow.
        FAIL();
    } catch (const KestaBinError& e) {
        EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos);
    }
    // The interval reader answers a missing file with no value, where the full reader throws.
    EXPECT_FALSE(read_kesta_bin_sample_interval(dir.path() / "none.bin"));

    const fs::path p = dir.path() / "cut.bin";
    ASSERT_TRUE(save_voltage_data_to_bin(std::vector<double>(100, 0.5), p));
    // The header still declares 100 samples, but 60 whole ones and 3 stray bytes remain. The error
    // has to mention the 100.
    fs::resize_file(p, 172 + 4 * 60 + 3);
    try {
        read_kesta_bin_file(p);
        FAIL();
    } catch (const KestaBinError& e) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("100"), std::string::npos) << e.what();
    }
}

TEST(KestaBin, RandomAndTruncatedInputNeverCrashes) {
    TempDir dir;
    const fs::path good = dir.path() / "good.bin";
    ASSERT_TRUE(save_voltage_data_to_bin(std::vector<double>(64, 0.125), good));
    const auto original = file_bytes(good);
    std::mt19937 rng(7);
    const fs::path p = dir.path() / "fuzz.bin";
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> bytes;
        // A third of the rounds use pure noise of 0 to 399 bytes, on both sides of the header
        // size. The others cut the good 428-byte file anywhere, down to nothing, and overwrite up
        // to four bytes, which gets further into the parser.
        if (round % 3 == 0) {
            bytes.resize(rng() % 400);
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(rng());
        } else {
            bytes = original;
            bytes.resize(rng() % (original.size() + 1));
            for (int k = 0; k < 4 && !bytes.empty(); ++k)
                bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        }
        write_bytes(p, bytes);
        try {
            const auto data = read_kesta_bin_file(p);
            // Input that is accepted must give as many samples as there are whole floats after the
            // header: 100 bytes give 25, and 180 bytes give 2.
            const std::size_t offset = bytes.size() < 172 ? 0 : 172;
            EXPECT_EQ(data.samples.size(), (bytes.size() - offset) / 4);
        } catch (const KestaBinError& e) {
            EXPECT_GT(std::strlen(e.what()), 10u);
        }
        (void)read_kesta_bin_sample_interval(p);
    }
}

// A Touchstone or CSV file in a waveform field once gave "-2359.854 dBm/Hz";
// headerless sample files (under 172 bytes) must still read, whatever their values.
TEST(KestaBin, TextIsRefusedAndHeaderlessSamplesStillRead) {
    TempDir dir;
    // All three texts are shorter than a header, so their length alone would make them headerless
    // samples. short.txt is even 8 bytes, exactly two floats.
    const std::pair<const char*, std::string> texts[] = {
        {"net.s2p", "! measured\n# Hz S RI R 50\n1000000 0.1 0.2 0 0 0 0 0.1 0.2\n"},
        {"trace.csv", "频率(MHz),幅度(dBm)\r\n100.5,-30.25\r\n"},
        {"short.txt", "0.1\n0.2\n"},
    };
    for (const auto& [name, text] : texts) {
        const fs::path p = dir.path() / name;
        kesta::util::write_text_file_atomic(p, text);
        try {
            (void)read_kesta_bin_file(p);
            ADD_FAILURE() << name << " was read as samples";
        } catch (const KestaBinError& e) {
            EXPECT_NE(std::string(e.what()).find("not a waveform capture"), std::string::npos)
                << name;
        }
    }
    for (float volts : {1.1f, 0.0f, -0.35f, 0.5f}) {
        // 40 floats make 160 bytes, just under the header size. Scaling every third one varies the
        // bytes, except for 0.0, which stays a file of zeros.
        std::vector<float> samples(40, volts);
        for (std::size_t i = 0; i < samples.size(); i += 3)
            samples[i] = volts * 0.98f;
        std::vector<std::uint8_t> bytes(samples.size() * 4);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        const fs::path p = dir.path() / "headerless.bin";
        write_bytes(p, bytes);
        const auto data = read_kesta_bin_file(p);
        EXPECT_EQ(data.samples, samples) << volts;
        EXPECT_FALSE(data.sample_rate);
    }
}
