/*
 * Drives the logger through real files in a temporary folder and reads the lines back. The tests
 * cover the line format, the cut of long messages, the level threshold, rotation by size with
 * pruning of old daily files, and writers on several threads. A small helper builds each logger
 * with its own size limit and file count, so a test can force rotation with little text. The last
 * test needs no file: it checks the plain-text replacements for symbols on a console.
 */
#include "util/logger.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::util {

namespace fs = std::filesystem;

namespace {
// The threshold starts at DEBUG so that no message is filtered unless a test raises it. "System"
// becomes the prefix of the daily file names matched below.
Logger file_logger(const TempDir& dir, double max_mb = 10, int max_files = 5) {
    return Logger(Logger::Options{"System", true, false, (dir.path() / "logs").string(), "DEBUG",
                                  max_mb, max_files});
}
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}
}  // namespace

TEST(Logger, WritesTheLineFormatToTheDailyFile) {
    TempDir dir;
    Logger logger = file_logger(dir);
    // The path stays empty until the first message is written, so callers must test it before
    // dereferencing.
    EXPECT_FALSE(logger.get_log_file_path());
    logger.info("saved", 3, 0.5, "items");
    ASSERT_TRUE(logger.get_log_file_path());
    auto path = *logger.get_log_file_path();
    std::regex name(R"(System_\d{4}-\d{2}-\d{2}\.log)");
    EXPECT_TRUE(std::regex_match(path.filename().string(), name));
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    // Arguments of mixed types are joined by single spaces, and 0.5 is printed without padding.
    // regex_match has to cover the whole line, so extra text at either end fails.
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - \[INFO\] saved 3 0\.5 items)");
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST(Logger, CutsMessagesAbove400Characters) {
    // 400 characters are the longest message kept whole. At 401 the cut keeps 397 and adds three
    // dots, which makes 400 again.
    EXPECT_EQ(cut_log_message(std::string(400, 'a')), std::string(400, 'a'));
    EXPECT_EQ(cut_log_message(std::string(401, 'a')), std::string(397, 'a') + "...");
    // Characters, not bytes: 401 Chinese characters keep 397 of them.
    std::string zh;
    for (int i = 0; i < 401; ++i)
        zh += "中";
    std::string cut = cut_log_message(zh);
    // The character takes 3 bytes in UTF-8, so the result is 397 * 3 + 3 = 1194 bytes. A cut by
    // bytes would give 400 and could split a character.
    EXPECT_EQ(cut.size(), 397u * 3 + 3);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
}

TEST(Logger, ThresholdFiltersLevels) {
    TempDir dir;
    Logger logger = file_logger(dir);
    // The level name is accepted in lower case and reported back in upper case.
    logger.set_log_level("warning");
    EXPECT_EQ(logger.log_level(), "WARNING");
    logger.info("i");
    logger.debug("d");
    logger.warning("w");
    logger.error("e");
    auto lines = lines_of(*logger.get_log_file_path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[WARNING] w"), std::string::npos);
    EXPECT_NE(lines[1].find("[ERROR] e"), std::string::npos);

    logger.set_log_level("verbose");  // unknown words rank as INFO
    logger.debug("d2");
    logger.info("i2");
    // Two lines from before plus "i2" make three, as "d2" stays below INFO.
    EXPECT_EQ(lines_of(*logger.get_log_file_path()).size(), 3u);
}

TEST(Logger, RotatesBySizeAndPrunesOldDailyFiles) {
    TempDir dir;
    fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    // Seven older daily files with distinct ages, and one foreign file.
    auto now = fs::file_time_type::clock::now();
    for (int i = 1; i <= 7; ++i) {
        fs::path f = logs / ("System_2020-01-0" + std::to_string(i) + ".log");
        std::ofstream(f) << "old";
        // File 1 becomes 9 days old and file 7 becomes 3 days old, so age runs in the same order
        // as the dates in the names.
        fs::last_write_time(f, now - std::chrono::hours(24 * (10 - i)));
    }
    std::ofstream(logs / "Server_2020-01-01.log") << "keep";

    // Each line takes 334 bytes: 23 for the time, 10 for the level part, 300 of text and a
    // newline. Six lines make 2004 bytes, so the limit is passed during the loop.
    Logger logger = file_logger(dir, 0.001, 5);  // about 1 KiB
    logger.info(std::string(300, 'x'));
    auto current = *logger.get_log_file_path();
    for (int i = 0; i < 5; ++i)
        logger.info(std::string(300, 'y'));

    int rotated = 0, daily = 0;
    for (auto& e : fs::directory_iterator(logs)) {
        std::string n = e.path().filename().string();
        // A rotated file has a suffix after ".log", so it fails this test and is counted by the
        // branch below. The size check keeps substr from starting before the name.
        if (n.rfind("System_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log")
            ++daily;
        else if (n.rfind(current.filename().string() + ".", 0) == 0)
            ++rotated;
    }
    EXPECT_GE(rotated, 1);
    // Of the seven old files, 03 to 07 remain.
    EXPECT_EQ(daily, 6);  // five kept at the rotation, then the fresh current file
    EXPECT_TRUE(fs::exists(logs / "Server_2020-01-01.log"));
    EXPECT_FALSE(fs::exists(logs / "System_2020-01-01.log"));  // the oldest go first
    EXPECT_FALSE(fs::exists(logs / "System_2020-01-02.log"));
    EXPECT_TRUE(fs::exists(current));
}

TEST(Logger, ConcurrentWritersNeverInterleaveLines) {
    TempDir dir;
    // The lines add up to about 120 KB, so the small limit forces rotations while the threads
    // write. Room for 50 files keeps pruning from removing lines that are counted at the end.
    Logger logger = file_logger(dir, 0.05, 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 300; ++i)
                logger.info("thread", t, std::string(60, 'a' + t));
        });
    for (auto& th : threads)
        th.join();
    std::size_t total = 0;
    std::regex line(R"(.* - \[INFO\] thread (\d) ([a-d]{60}))");
    for (auto& e : fs::directory_iterator(dir.path() / "logs")) {
        for (auto& l : lines_of(e.path())) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            // Thread 2 writes 60 times 'c', so digit and letter must belong together. A line mixed
            // from two threads would break this or the pattern.
            EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
            ++total;
        }
    }
    // Four threads with 300 messages each, summed over current and rotated files: a line lost
    // during rotation would show here.
    EXPECT_EQ(total, 1200u);
}

TEST(Logger, ConsoleFallbackTable) {
    EXPECT_EQ(console_fallback_text("\u2705 done \u2192 next"), "[OK] done -> next");
    EXPECT_EQ(console_fallback_text("\u2705 中文"), "[OK] 中文");  // GBK can show it
    // A character that cannot be shown becomes one "?" however many bytes it has: the accented
    // letter has two in UTF-8, the emoji four.
    EXPECT_EQ(console_fallback_text("\u2705 caf\u00e9 \U0001F600"), "[OK] caf? ?");
}

}  // namespace kesta::util
