/*
 * Runs the CSV writers and readers on real files in temporary folders. A trace and its settings
 * are saved, compared byte for byte, and the trace is read back; then the reader gets damaged,
 * marked and random files written directly as text. A bad row or a missing file must cost only its
 * own data and raise no exception. The row splitter and the voltage writer are checked on their
 * own at the end.
 */
#include "formats/trace_csv.hpp"

#include <gtest/gtest.h>

#include "formats/csv_rows.hpp"
#include "formats/voltage_csv.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

#include <random>

namespace fs = std::filesystem;
using namespace kesta::formats;

TEST(TraceCsv, WritesCrLfRowsAndTheSettingsReadBack) {
    TempDir dir;
    const fs::path csv = dir.path() / "w" / "PAIR_A_TM_4_P1_diff.csv";
    const fs::path params = dir.path() / "config" / "rsa_parameters.txt";
    const RsaParameters read{100e6, 200e6, 10e3, 2001, 16, "AVER"};
    // Nothing here creates the w and config folders, so the save must. ASSERT stops the test on
    // failure, before the file contents are dereferenced below.
    ASSERT_TRUE(save_rsa_data(std::vector<double>{200.0, 200.04, 1e-05},
                              std::vector<double>{-10.5, -80.0, 3.0}, csv, read, params));
    EXPECT_EQ(*kesta::util::read_text_file(csv),
              "频率(MHz),幅度(dBm)\r\n200.0,-10.5\r\n200.04,-80.0\r\n1e-05,3.0\r\n");
    EXPECT_EQ(*kesta::util::read_text_file(params),
              "参数,值,单位\r\n中心频率,100.0,MHz\r\nSpan,200.0,MHz\r\nRBW,10.0,kHz\r\n"
              "点数,2001,\r\n平均次数,16,\r\n迹线模式,AVER,\r\n");

    const auto back = read_rsa_csv_data(csv);
    EXPECT_EQ(back.frequencies, (std::vector<double>{200.0, 200.04, 1e-05}));
    EXPECT_EQ(back.amplitudes, (std::vector<double>{-10.5, -80.0, 3.0}));

    // without a parameter path only the trace is written
    TempDir other;
    ASSERT_TRUE(
        save_rsa_data(std::vector<double>{1.0}, std::vector<double>{2.0}, other.path() / "t.csv"));
    // Counted before the next call, which names a file in the same folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1);
    // One frequency against no amplitudes: lists of different length must be refused.
    EXPECT_FALSE(
        save_rsa_data(std::vector<double>{1.0}, std::vector<double>{}, other.path() / "u.csv"));
}

TEST(TraceCsv, ReaderSkipsBlankAndBadRows) {
    TempDir dir;
    const fs::path csv = dir.path() / "t.csv";
    kesta::util::write_text_file_atomic(csv,
                                        "频率(MHz),幅度(dBm)\r\n"
                                        "100.5,-20\r\n"
                                        "101,\r\n"    // empty amplitude: silently skipped
                                        "abc,-3\r\n"  // not a number: logged, skipped
                                        "\r\n"        // blank line
                                        "\" 102 \",-1e1,extra\r\n"
                                        "103,-4.5");  // no final line end
    // The quoted 102 loses its blanks, -1e1 reads as -10 and the third column is ignored. A
    // skipped row drops both of its values, so the two lists stay paired.
    const auto data = read_rsa_csv_data(csv);
    EXPECT_EQ(data.frequencies, (std::vector<double>{100.5, 102, 103}));
    EXPECT_EQ(data.amplitudes, (std::vector<double>{-20, -10, -4.5}));

    const auto missing = read_rsa_csv_data(dir.path() / "none.csv");
    EXPECT_TRUE(missing.frequencies.empty());
    EXPECT_TRUE(missing.amplitudes.empty());
}

TEST(TraceCsv, NoValueRowsAreMarkedAndLeftOut) {
    TempDir dir;
    const fs::path csv = dir.path() / "t.csv";
    for (const char* row : {"101,9.9E+37", "101,-9.91e37", "101,nan", "INF,-3", "101,1e400"}) {
        // The bad row is written twice, as rows 3 and 4 with the header as row 1, so the expected
        // 3 shows that the first one is reported.
        kesta::util::write_text_file_atomic(csv, std::string("频率(MHz),幅度(dBm)\r\n100,-20\r\n") +
                                                     row + "\r\n" + row + "\r\n102,-1\r\n");
        const auto data = read_rsa_csv_data(csv);
        EXPECT_EQ(data.frequencies, (std::vector<double>{100, 102})) << row;
        EXPECT_EQ(data.no_value_row, 3u) << row;
        EXPECT_EQ(data.no_value_text, row);
    }
    kesta::util::write_text_file_atomic(csv, "频率(MHz),幅度(dBm)\r\n100,-20\r\n");
    EXPECT_FALSE(read_rsa_csv_data(csv).no_value_row);
}

TEST(TraceCsv, RandomInputNeverCrashes) {
    TempDir dir;
    const fs::path csv = dir.path() / "f.csv";
    std::mt19937 rng(3);
    const std::string alphabet = "0123456789.,-+eE \"\r\nabc";
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 200, ' ');
        for (auto& c : text)
            c = alphabet[rng() % alphabet.size()];
        kesta::util::write_text_file_atomic(csv, text);
        // Nothing is caught here, so an exception from the reader fails the test.
        const auto data = read_rsa_csv_data(csv);
        EXPECT_EQ(data.frequencies.size(), data.amplitudes.size());
    }
}

TEST(CsvRows, QuotingAndLineEnds) {
    // The blank line must give a row with no fields at all, while ",x" starts with an empty field.
    // A doubled quote inside quotes stands for one.
    const auto rows = split_csv_rows("a,\"b,c\",\"d\"\"e\"\r\n\n,x\nlast");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b,c", "d\"e"}));
    EXPECT_TRUE(rows[1].empty());
    EXPECT_EQ(rows[2], (std::vector<std::string>{"", "x"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"last"}));
}

TEST(VoltageCsv, HeaderAndFullPrecisionLines) {
    TempDir dir;
    const fs::path p = dir.path() / "new" / "v.csv";
    // 0.1 + 0.2 needs seventeen digits to read back as the same double; sixteen would give 0.3.
    ASSERT_TRUE(save_voltage_data_to_csv(std::vector<double>{0.1, -1e-05, 2.0, 0.1 + 0.2}, p));
    EXPECT_EQ(*kesta::util::read_text_file(p), "Voltage\n0.1\n-1e-05\n2.0\n0.30000000000000004\n");
    // The child folder keeps d.csv from being empty, so a file cannot simply take its place and
    // the save must return false.
    fs::create_directories(dir.path() / "d.csv" / "x");
    EXPECT_FALSE(save_voltage_data_to_csv(std::vector<double>{1.0}, dir.path() / "d.csv"));
}
