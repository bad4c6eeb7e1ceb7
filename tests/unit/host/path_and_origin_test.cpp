/*
 * Checks the path helpers: joining one file name to a folder, decoding percent escapes, and
 * resolving a path to its real location inside a folder. The first two work on text alone, while
 * the last needs real files and links in a temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/unit/test_dir.hpp"

#include "util/safe_path.hpp"

namespace kesta {

TEST(SafeJoin, AcceptsOneComponentOnly) {
    const std::filesystem::path dir = "/srv/data";
    for (const char* good : {"a.png", "PAIR_A_TM_5.bin", "..hidden", "a..b", "中文.png", ".x"})
        EXPECT_EQ(util::safe_join(dir, good), dir / good) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "..\\x", "C:x", "a\\b"})
        EXPECT_FALSE(util::safe_join(dir, bad)) << bad;
    // The explicit length 3 keeps the NUL inside the view; built from a plain C string it would
    // end after "a".
    EXPECT_FALSE(util::safe_join(dir, std::string_view("a\0b", 3)));
}

TEST(PercentDecode, DecodesAndRefusesBrokenEscapes) {
    EXPECT_EQ(util::percent_decode("%2e%2E%2f"), "../");
    // A plus sign stays a plus and does not become a space.
    EXPECT_EQ(util::percent_decode("a+b%20c"), "a+b c");
    EXPECT_EQ(util::percent_decode("%E4%B8%AD"), "中");
    for (const char* bad : {"%", "%2", "%zz", "a%g1", "%00"})
        EXPECT_FALSE(util::percent_decode(bad)) << bad;
}

TEST(ResolveInside, LinksThatLeaveTheFolderAreRefused) {
    TempDir dir;
    namespace fs = std::filesystem;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "sub");
    std::ofstream(data / "a.png") << "a";
    std::ofstream(dir.path() / "secret.txt") << "s";
    fs::create_symlink(dir.path() / "secret.txt", data / "out.png");
    fs::create_symlink(data / "a.png", data / "in.png");
    fs::create_symlink(dir.path(), data / "up");

    EXPECT_EQ(util::resolve_inside(data, data / "a.png"), fs::canonical(data / "a.png"));
    EXPECT_EQ(util::resolve_inside(data, data / "in.png"), fs::canonical(data / "a.png"));
    EXPECT_FALSE(util::resolve_inside(data, data / "out.png"));
    // By its text this path lies below data, but the link "up" leads to the parent folder, so only
    // resolving it shows the escape.
    EXPECT_FALSE(util::resolve_inside(data, data / "up" / "secret.txt"));
    EXPECT_FALSE(util::resolve_inside(data, data / "missing.png"));
    // A folder whose own path runs through a link still serves what is inside it.
    fs::create_symlink(data, dir.path() / "alias");
    EXPECT_EQ(util::resolve_inside(dir.path() / "alias", dir.path() / "alias" / "a.png"),
              fs::canonical(data / "a.png"));
}

}  // namespace kesta
