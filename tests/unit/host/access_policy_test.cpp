/*
 * Checks which HTTP requests the station admits and what a refused caller is sent. Host and Origin
 * are tested by themselves, then through admit, which also weighs the caller's address and token;
 * no refusal in its result means admitted. Loopback callers are spared the token but not the Host
 * and Origin checks. The live channel has a check of its own, based on the browser's fetch
 * headers.
 */
#include "host/access_policy.hpp"

#include <gtest/gtest.h>

namespace kesta::host {
namespace {

// The listen address is the wildcard, which is itself refused as a Host, so the station's network
// address has to come from the local address of the request.
AccessPolicy station() {
    AccessPolicy p;
    p.token = std::string(64, 'a');
    p.host_names = {"labstation"};
    p.listen_address = "0.0.0.0";
    p.port = 5000;
    return p;
}

// Header keys are given in lower case. With the defaults neither Host nor Origin is present, and
// admit must not refuse a request for that: the plain loopback case expects 0.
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
    // Names ignore case and a final dot, the loopback range is wider than one address, and IPv6
    // needs its brackets. A name must match as a whole: a longer one that begins with localhost is
    // refused.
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
    AccessPolicy bound = p;
    // The local address passed below is loopback, so this name can match only through the listen
    // address.
    bound.listen_address = "10.0.0.5";
    EXPECT_TRUE(host_names_station(bound, "10.0.0.5:5000", "127.0.0.1"));
}

TEST(AccessPolicy, OriginMustBeTheStationsOwnSchemeHostAndPort) {
    const auto p = station();
    struct Case {
        const char* origin;
        bool allowed;
    };
    // An origin without a port means the default of its scheme, 80 for http, and so not 5000. Text
    // before an @ is user information, which leaves evil.example as the host.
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
    // The prefix case lacks one character of 64, so a partial match must fail. Where two cookies
    // share the name, the search must go on past the old value to the good one.
    const Case cases[] = {
        {"loopback", from("127.0.0.1"), 0},
        {"loopback v6", from("::1"), 0},
        {"mapped loopback", from("::ffff:127.0.0.1"), 0},
        {"other host", from("192.168.1.9"), 401},
        {"header", from("192.168.1.9", {{"x-kesta-token", good}}), 0},
        {"bearer", from("192.168.1.9", {{"authorization", "Bearer " + good}}), 0},
        {"cookie", from("192.168.1.9", {{"cookie", "a=b; kesta_token_5000=" + good}}), 0},
        // Another station's cookie on this host, and one left from an older token.
        {"cookie of another port", from("192.168.1.9", {{"cookie", "kesta_token_5001=" + good}}),
         401},
        {"any cookie of the name",
         from("192.168.1.9", {{"cookie", "kesta_token_5000=old; kesta_token_5000=" + good}}), 0},
        {"query: redirected into a cookie", from("192.168.1.9", {}, {{"token", good}}), 303},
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
    AccessPolicy closed = p;
    closed.token.clear();
    // A station without a token must refuse other hosts. If empty matched empty, a blank header
    // would be let in.
    EXPECT_EQ(admit(closed, from("192.168.1.9", {{"x-kesta-token", ""}})).refusal->status, 401);
}

TEST(AccessPolicy, ATokenInTheAddressIsRedirectedIntoACookie) {
    const auto p = station();
    Request request = from("192.168.1.9", {}, {{"token", p.token}, {"a", "1"}});
    // The redirect is built from this raw address. Only the token is taken out: a=1 and the bare b
    // stay, in their order.
    request.target = "/?a=1&token=" + p.token + "&b";
    auto admission = admit(p, request);
    ASSERT_TRUE(admission.refusal);
    EXPECT_EQ(admission.refusal->status, 303);
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Location", "/?a=1&b"},
        {"Set-Cookie", "kesta_token_5000=" + p.token + "; Path=/; HttpOnly; SameSite=Strict"}};
    // Comparing vectors makes the order count: Location comes first, and the next check reads it
    // as headers[0].
    EXPECT_EQ(admission.refusal->headers, headers);
    request.target = "/?token=" + p.token;
    EXPECT_EQ(admit(p, request).refusal->headers[0].second, "/");
    // A wrong token in the address of another host is refused, not redirected.
    request.query = {{"token", std::string(64, 'b')}};
    // The target still holds the good token here, so the 401 shows that the parsed query decides.
    EXPECT_EQ(admit(p, request).refusal->status, 401);
}

TEST(AccessPolicy, TheLiveChannelOpensOnlyFromTheStationsOwnPage) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        bool refused;
    };
    // Requests without fetch headers pass, as scripts outside a browser need not send them.
    // Same-origin alone is not enough: an image on the station's own page sends no-cors and is
    // refused. Another port on the same host counts as same-site, not same-origin.
    const Case cases[] = {
        {"a script without fetch metadata", {}, false},
        {"the page's polling request",
         {{"sec-fetch-site", "same-origin"}, {"sec-fetch-mode", "cors"}},
         false},
        {"the page's WebSocket",
         {{"sec-fetch-site", "same-origin"},
          {"sec-fetch-mode", "websocket"},
          {"origin", "http://127.0.0.1:5000"}},
         false},
        {"an image on another site",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"}},
         true},
        {"another port of this host",
         {{"sec-fetch-site", "same-site"}, {"sec-fetch-mode", "cors"}},
         true},
        {"a typed address", {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}}, true},
        {"an image on the station's own origin",
         {{"sec-fetch-site", "same-origin"}, {"sec-fetch-mode", "no-cors"}},
         true},
    };
    for (const auto& c : cases) {
        auto refusal = cross_site_socket_refusal(from("127.0.0.1", c.headers));
        EXPECT_EQ(refusal.has_value(), c.refused) << c.what;
        if (refusal) {
            EXPECT_EQ(refusal->status, 403) << c.what;
        }
    }
}

TEST(AccessPolicy, NewTokensAreLongAndDistinct) {
    auto a = new_station_token();
    auto b = new_station_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_secret(a, a));
    EXPECT_FALSE(same_secret(a, b));
    // Two empty secrets do not match, in line with the refusal expected above when the policy's
    // token is cleared.
    EXPECT_FALSE(same_secret("", ""));
}

}  // namespace
}  // namespace kesta::host
