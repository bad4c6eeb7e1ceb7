/*
 * Requests built by from() are put to the policy built by station(), and the answers show who is
 * admitted. The Host and Origin rules are tested alone first, then through admit, which joins them
 * with the token rule. A refusal carries 403 for a wrong host or origin and 401 for a token that
 * is absent or wrong. The last tests cover the cookie set from a token in the query and the making
 * and comparing of tokens.
 */
#include "host/access_policy.hpp"

#include <gtest/gtest.h>

namespace kesta::host {
namespace {

// The token has 64 characters, the same length that new_station_token returns. Tests that need
// another policy change a copy.
AccessPolicy station() {
    AccessPolicy p;
    p.token = std::string(64, 'a');
    p.host_names = {"labstation"};
    p.listen_address = "0.0.0.0";
    p.port = 5000;
    return p;
}

// The defaults describe a plain GET without Host or Origin; the tables rely on admit accepting
// their absence. Header names are given in lower case.
Request from(std::string remote, std::map<std::string, std::string> headers = {},
             std::map<std::string, std::string> query = {}) {
    Request r;
    r.method = "GET";
    r.path = "/get_config";
    r.remote_address = std::move(remote);
    r.local_address = "192.168.1.20";
    r.headers = std::move(headers);
    r.query = std::move(query);
    return r;
}

TEST(AccessPolicy, HostMustNameTheStation) {
    const auto p = station();
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"localhost:5000", true},
        {"LOCALHOST", true},
        {"127.0.0.1:5000", true},
        {"127.8.9.1", true},
        {"[::1]:5000", true},
        {"192.168.1.20:5000", true},
        {"labstation:5000", true},
        {"LabStation.", true},
        {"rebind.example:5000", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"192.168.1.21", false},
        {"::1", false},
        {"user@localhost", false},
        {"localhost:abc", false},
        {"0.0.0.0:5000", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_names_station(p, c.host, "192.168.1.20"), c.allowed) << c.host;
    // A specific listen address does name the station, even when the connection's local address is
    // a different one.
    AccessPolicy bound = p;
    bound.listen_address = "10.0.0.5";
    EXPECT_TRUE(host_names_station(bound, "10.0.0.5:5000", "127.0.0.1"));
}

TEST(AccessPolicy, OriginMustBeTheStationsOwnSchemeHostAndPort) {
    const auto p = station();
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:5000", true},
        {"http://127.0.0.1:5000", true},
        {"http://[::1]:5000", true},
        {"http://labstation:5000", true},
        {"http://192.168.1.20:5000", true},
        {"HTTP://LOCALHOST:5000", true},
        {"http://127.0.0.1:5001", false},
        {"http://localhost", false},
        {"https://localhost:5000", false},
        {"http://evil.example:5000", false},
        {"http://localhost@evil.example:5000", false},
        {"http://localhost:5000/x", false},
        {"null", false},
        {"file://", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_is_station(p, c.origin, "192.168.1.20"), c.allowed) << c.origin;
}

TEST(AccessPolicy, OtherHostsNeedTheTokenLoopbackDoesNot) {
    const auto p = station();
    const std::string good = p.token;
    struct Case {
        const char* what;
        Request request;
        int status;  // 0: admitted
    };
    // The host and origin refusals come from loopback, which needs no token, so they show that
    // these checks apply to local requests as well. The "prefix" case sends 63 of the 64
    // characters.
    const Case cases[] = {
        {"loopback", from("127.0.0.1"), 0},
        {"loopback v6", from("::1"), 0},
        {"mapped loopback", from("::ffff:127.0.0.1"), 0},
        {"other host", from("192.168.1.9"), 401},
        {"header", from("192.168.1.9", {{"x-kesta-token", good}}), 0},
        {"bearer", from("192.168.1.9", {{"authorization", "Bearer " + good}}), 0},
        {"cookie", from("192.168.1.9", {{"cookie", "a=b; kesta_token=" + good}}), 0},
        {"query", from("192.168.1.9", {}, {{"token", good}}), 0},
        {"wrong", from("192.168.1.9", {{"x-kesta-token", std::string(64, 'b')}}), 401},
        {"prefix", from("192.168.1.9", {{"x-kesta-token", good.substr(0, 63)}}), 401},
        {"bad host", from("127.0.0.1", {{"host", "rebind.example"}}), 403},
        {"bad origin", from("127.0.0.1", {{"origin", "http://127.0.0.1:1"}}), 403},
        {"good host and origin",
         from("192.168.1.9", {{"host", "labstation:5000"},
                              {"origin", "http://labstation:5000"},
                              {"x-kesta-token", good}}),
         0},
    };
    for (const auto& c : cases) {
        auto admission = admit(p, c.request);
        EXPECT_EQ(admission.refusal ? admission.refusal->status : 0, c.status) << c.what;
    }
    // With no token configured, an empty header must not count as a match, so other hosts stay
    // refused.
    AccessPolicy closed = p;
    closed.token.clear();
    EXPECT_EQ(admit(closed, from("192.168.1.9", {{"x-kesta-token", ""}})).refusal->status, 401);
}

TEST(AccessPolicy, ATokenInTheAddressBecomesACookie) {
    const auto p = station();
    // The query token is handed back as a cookie, which lets later requests leave it out of the
    // address. A request that already brings the cookie gets no new header.
    auto admission = admit(p, from("192.168.1.9", {}, {{"token", p.token}}));
    ASSERT_EQ(admission.headers.size(), 1u);
    EXPECT_EQ(admission.headers[0].first, "Set-Cookie");
    EXPECT_EQ(admission.headers[0].second,
              "kesta_token=" + p.token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_TRUE(
        admit(p, from("192.168.1.9", {{"cookie", "kesta_token=" + p.token}})).headers.empty());
}

TEST(AccessPolicy, NewTokensAreLongAndDistinct) {
    auto a = new_station_token();
    auto b = new_station_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_secret(a, a));
    EXPECT_FALSE(same_secret(a, b));
    // Two empty secrets count as different, which keeps an unset token from matching an absent
    // one.
    EXPECT_FALSE(same_secret("", ""));
}

}  // namespace
}  // namespace kesta::host
