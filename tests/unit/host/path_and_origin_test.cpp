#include <gtest/gtest.h>

#include "host/origin_check.hpp"
#include "util/safe_path.hpp"

namespace kesta {

TEST(SafeJoin, AcceptsOneComponentOnly) {
    const std::filesystem::path dir = "/srv/data";
    for (const char* good : {"a.png", "PAIR_A_TM_5.bin", "..hidden", "a..b", "中文.png", ".x"})
        EXPECT_EQ(util::safe_join(dir, good), dir / good) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "..\\x", "C:x", "a\\b"})
        EXPECT_FALSE(util::safe_join(dir, bad)) << bad;
    EXPECT_FALSE(util::safe_join(dir, std::string_view("a\0b", 3)));
}

TEST(PercentDecode, DecodesAndRefusesBrokenEscapes) {
    EXPECT_EQ(util::percent_decode("%2e%2E%2f"), "../");
    EXPECT_EQ(util::percent_decode("a+b%20c"), "a+b c");
    EXPECT_EQ(util::percent_decode("%E4%B8%AD"), "中");
    for (const char* bad : {"%", "%2", "%zz", "a%g1", "%00"})
        EXPECT_FALSE(util::percent_decode(bad)) << bad;
}

TEST(OriginCheck, OnlyTheStationsOwnHosts) {
    struct Case {
        const char* origin;
        const char* local;
        bool allowed;
    };
    const Case cases[] = {
        {"", "127.0.0.1", true},
        {"http://localhost:7000", "127.0.0.1", true},
        {"http://LOCALHOST", "127.0.0.1", true},
        {"http://127.0.0.1:5000", "127.0.0.1", true},
        {"http://127.1.2.3", "127.0.0.1", true},
        {"http://[::1]:7000", "::1", true},
        {"http://192.168.1.20:7000", "192.168.1.20", true},
        {"http://192.168.1.20:7000", "::ffff:192.168.1.20", true},
        {"http://192.168.1.21:7000", "192.168.1.20", false},
        {"http://evil.example", "127.0.0.1", false},
        {"http://localhost.evil.example", "127.0.0.1", false},
        {"http://127.0.0.1.evil.example", "127.0.0.1", false},
        {"http://localhost@evil.example", "127.0.0.1", false},
        {"null", "127.0.0.1", false},
        {"file://", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::origin_allowed(c.origin, c.local), c.allowed) << c.origin << " " << c.local;
}

}  // namespace kesta
