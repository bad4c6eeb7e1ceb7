/*
 * Runs the HTTP status probe against a loopback server that plays back canned bytes. Each case
 * starts its own server, points the probe at the port that server reports, and reads the result as
 * either a status or an error text.
 */
#include "util/http_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/unit/loopback_server.hpp"

namespace kesta::util {
namespace {

using namespace std::chrono_literals;

TEST(HttpProbe, ReadsTheStatusOfTheAnswer) {
    for (const auto& [answer, status] :
         {std::pair{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
          std::pair{"HTTP/1.0 503 Service Unavailable\r\n\r\n", 503}}) {
        LoopbackServer server({answer});
        auto r = http_get_status("localhost", server.port(), "/", 2s);
        EXPECT_EQ(r.status, status) << r.error;
        // rfind from position 0 can match only at the very start, so this is a prefix test on the
        // request line.
        EXPECT_EQ(server.first_request().rfind("GET / HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(server.first_request().find("Host: localhost:" + std::to_string(server.port())),
                  std::string::npos);
    }
}

TEST(HttpProbe, NoAnswerRefusedOrGarbageGiveAReason) {
    struct Case {
        const char* answer;
        std::chrono::milliseconds timeout;
        const char* error;
    };
    for (const Case& c : {Case{"", 300ms, "timed out"}, Case{"SSH-2.0-x\r\n", 2s, "not HTTP"}}) {
        LoopbackServer server({c.answer});
        auto r = http_get_status("127.0.0.1", server.port(), "/", c.timeout);
        EXPECT_FALSE(r.status) << c.error;
        EXPECT_EQ(r.error, c.error);
    }
    int closed_port;
    {
        // The server is destroyed at the end of this block, so its port has no listener when the
        // probe connects. The wording of the refusal is left open.
        LoopbackServer gone({""});
        closed_port = gone.port();
    }
    auto r = http_get_status("127.0.0.1", closed_port, "/", 2s);
    EXPECT_FALSE(r.status);
    EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace kesta::util
