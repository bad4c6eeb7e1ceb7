/*
 * Sends every kind of capture file through one table of writers with a common signature and
 * compares the full text read back. A writer has to create missing folders, replace what was there
 * before and report failure by returning false.
 */
#include "instruments/capture/capture_files.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments::capture {
namespace {

TEST(CaptureFiles, WriteAndReplaceWholeFiles) {
    TempDir dir;
    // Not created here, so the first writer in the table has to make both folders.
    const auto wave = dir.path() / "project" / "waveform";
    const std::vector<double> values = {1.5, -2.0};
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path&)> write;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"droop.txt", [](const auto& p) { return write_value_file(p, "  \n"); }, "N/A"},
        {"value.txt", [](const auto& p) { return write_value_file(p, " 0.25,V\n"); }, "0.25,V"},
        {"s11.csv",
         [&](const auto& p) {
             // The two lists are the real and the imaginary parts, one value each.
             return write_s11_csv(p, {{0.5}, {-0.25}});
         },
         "Real,Imag\n0.5,-0.25\n"},
        {"freq.csv", [&](const auto& p) { return write_frequency_csv(p, values); },
         "Frequency\n1.5\n-2.0\n"},
        {"x_diff.csv", [&](const auto& p) { return write_differential_csv(p, values); },
         "Differential_Voltage\n1.5\n-2.0\n"},
    };
    for (const auto& c : cases) {
        const auto path = wave / c.name;
        // False only for the first case. Later files start out with longer text, and a writer that
        // did not truncate would leave its tail behind.
        if (std::filesystem::exists(wave))
            util::write_text_file_atomic(path, "old content, longer");
        ASSERT_TRUE(c.write(path)) << c.name;
        EXPECT_EQ(util::read_text_file(path), c.expected) << c.name;
    }
    // A folder where the file should be: reported, not thrown.
    std::filesystem::create_directories(wave / "taken.txt");
    EXPECT_FALSE(write_value_file(wave / "taken.txt", "1"));
}

}  // namespace
}  // namespace kesta::instruments::capture
