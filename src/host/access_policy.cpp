/*
 * Decides from a request's addresses, headers and query whether the station answers it. admit
 * checks the Host, then the Origin, then loopback or token, and the first failed check settles the
 * answer; last comes the redirect that moves a token from the address into a cookie. Host and
 * Origin both end in name_is_station, so they agree on what counts as the station's name. Tokens
 * are gathered by presented_tokens and compared by same_secret. No state is kept here: each result
 * follows from the policy and the request passed in.
 */
#include "host/access_policy.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "util/text.hpp"

namespace kesta::host {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

struct HostPart {
    std::string name;  // lower case, without brackets or a trailing dot
    std::string port;  // digits, or empty
};

// "name[:port]" or "[v6 address][:port]".
std::optional<HostPart> split_host(std::string_view text) {
    HostPart out;
    std::string_view name, port;
    if (!text.empty() && text.front() == '[') {
        // "[::1]:5000" gives the name "::1" and the port "5000". After the bracket only a colon or
        // the end may follow, so "[::1]x" is refused.
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        // Without a colon both searches give npos, which passes the test, and substr(0, npos) then
        // takes the whole text as the name.
        auto colon = text.find(':');
        if (colon != text.rfind(':')) return std::nullopt;  // an IPv6 address needs brackets
        name = text.substr(0, colon);
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // One trailing dot is dropped, so "localhost." equals "localhost". This comes before the test
    // for an empty name, so that "." alone is refused.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.find_first_of("@/\\ \t%") != std::string_view::npos)
        return std::nullopt;
    out.name = util::ascii_lower(name);
    out.port = std::string(port);
    return out;
}

// Expects `name` as split_host leaves it: lower case and without brackets, since the names are
// compared exactly. Addresses are compared parsed, not as text, so two spellings of one IPv6
// address match. `local_address` is the address the request came to; text that does not parse
// simply matches nothing.
bool name_is_station(const AccessPolicy& policy, const std::string& name,
                     std::string_view local_address) {
    if (name == "localhost") return true;
    if (std::find(policy.host_names.begin(), policy.host_names.end(), name) !=
        policy.host_names.end())
        return true;
    auto address = parse_address(name);
    if (!address) return false;
    if (address->is_loopback()) return true;
    if (auto local = parse_address(local_address); local && *local == *address) return true;
    auto listening = parse_address(policy.listen_address);
    return listening && !listening->is_unspecified() && *listening == *address;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Returns each cookie of that name in the order sent, because a browser may send several with
// different paths, and an old one must not hide the current one. "a=1; t=x; t=y" asked for "t"
// gives "x" and "y". A pair without "=" is skipped, and only the first "=" splits, so a value may
// contain more.
std::vector<std::string> cookie_values(std::string_view cookies, std::string_view name) {
    std::vector<std::string> out;
    while (!cookies.empty()) {
        auto semicolon = cookies.find(';');
        std::string_view pair = trim(cookies.substr(0, semicolon));
        cookies = semicolon == std::string_view::npos ? std::string_view{}
                                                      : cookies.substr(semicolon + 1);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name)
            out.emplace_back(trim(pair.substr(eq + 1)));
    }
    return out;
}

// One matching token is enough, whatever else the request presents. With an empty policy token
// nothing matches, since same_secret refuses empty texts.
bool carries_token(const AccessPolicy& policy, const Request& request) {
    for (const auto& token : presented_tokens(policy, request))
        if (same_secret(token, policy.token)) return true;
    return false;
}

// The request's own target without its token parameter.
std::string without_token(std::string_view target) {
    const auto q = target.find('?');
    std::string out(target.substr(0, q));
    if (q == std::string_view::npos) return out;
    std::string query;
    // The other parameters keep their order and their exact text, while empty pairs vanish:
    // "/view?token=ab&x=1&&y=2" becomes "/view?x=1&y=2". When only the token was there, the "?"
    // goes too.
    for (std::string_view rest = target.substr(q + 1); !rest.empty();) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const std::string_view key = pair.substr(0, pair.find('='));
        if (pair.empty() || key == TOKEN_QUERY) continue;
        if (!query.empty()) query += '&';
        query += pair;
    }
    return query.empty() ? out : out + "?" + query;
}

Response refusal(int status, const std::string& message) {
    return Response::json({{"status", "error"}, {"message", message}}, status);
}

}  // namespace

// Text that does not parse counts as not loopback, so in admit such a peer needs the token.
bool is_loopback_address(std::string_view address) {
    auto parsed = parse_address(address);
    return parsed && parsed->is_loopback();
}

bool host_names_station(const AccessPolicy& policy, std::string_view host,
                        std::string_view local_address) {
    auto part = split_host(host);
    return part && name_is_station(policy, part->name, local_address);
}

bool origin_is_station(const AccessPolicy& policy, std::string_view origin,
                       std::string_view local_address) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() ||
        util::ascii_lower(origin.substr(0, scheme.size())) != scheme)
        return false;
    std::string_view rest = origin.substr(scheme.size());
    auto end = rest.find_first_of("/?#");
    if (end != std::string_view::npos && rest.substr(end) != "/") return false;
    auto part = split_host(rest.substr(0, end));
    if (!part || !name_is_station(policy, part->name, local_address)) return false;
    const std::string port = part->port.empty() ? "80" : part->port;
    return policy.port == 0 || port == std::to_string(policy.port);
}

// Port 5000 gives "kesta_token_5000", port 0 the bare name. admit sets the cookie and
// presented_tokens reads it through this one function, so the two stay in step.
std::string token_cookie_name(const AccessPolicy& policy) {
    std::string name = "kesta_token";
    if (policy.port) name += '_' + std::to_string(policy.port);
    return name;
}

// Only collects; whether a token is right is for carries_token to decide. Empty values may be in
// the result.
std::vector<std::string> presented_tokens(const AccessPolicy& policy, const Request& request) {
    std::vector<std::string> out;
    if (auto header = request.header(TOKEN_HEADER); !header.empty()) out.push_back(header);
    std::string authorization = request.header("authorization");
    // The scheme word is matched without regard to case. substr(7) is reached only after seven
    // characters have matched, so its position is in range even for a short or absent header.
    if (util::ascii_lower(std::string_view(authorization).substr(0, 7)) == "bearer ")
        out.emplace_back(trim(std::string_view(authorization).substr(7)));
    for (auto& cookie : cookie_values(request.header("cookie"), token_cookie_name(policy)))
        out.push_back(std::move(cookie));
    if (auto it = request.query.find(std::string(TOKEN_QUERY)); it != request.query.end())
        out.push_back(it->second);
    return out;
}

std::optional<Response> cross_site_socket_refusal(const Request& request) {
    const std::string site = util::ascii_lower(request.header("sec-fetch-site"));
    const std::string mode = util::ascii_lower(request.header("sec-fetch-mode"));
    // Another port or subdomain of the same host counts as "same-site" to a browser, so that value
    // is refused along with "cross-site".
    const bool other_site = site == "cross-site" || site == "same-site";
    // A script of the page asks in CORS mode; an image, a frame or a typed
    // address does not, and a browser sends such a GET without Origin.
    const bool not_the_page = !site.empty() && request.header("origin").empty() &&
                              !(site == "same-origin" && (mode == "cors" || mode == "websocket"));
    // With no fetch metadata both flags are false and the request passes on. A typed address (site
    // "none", no Origin) is refused by the second flag.
    if (!other_site && !not_the_page) return std::nullopt;
    return refusal(403, "Forbidden: the live channel opens only from the station's own page");
}

// The lengths are compared first, as CRYPTO_memcmp needs equal sizes. Empty texts never match, so
// an unset station token is not matched by an empty one presented.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_station_token() {
    unsigned char bytes[32];
    // Anything but 1 means the bytes were not filled, so no token is made from them. On success
    // each byte gives two digits, 0xa7 becoming "a7", 64 in all.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random source for the station token");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Admission admit(const AccessPolicy& policy, const Request& request) {
    Admission out;
    const std::string host = request.header("host");
    // A request without a Host passes this check. The check comes before the loopback rule, so it
    // holds for requests from this machine as well.
    if (!host.empty() && !host_names_station(policy, host, request.local_address)) {
        out.refusal = refusal(403, "Forbidden: the Host \"" + host +
                                       "\" does not name this station (add it to "
                                       "station_host_names in Resources/config.json)");
        return out;
    }
    const std::string origin = request.header("origin");
    if (!origin.empty() && !origin_is_station(policy, origin, request.local_address)) {
        out.refusal = refusal(403, "Forbidden: cross-origin request");
        return out;
    }
    const bool loopback = is_loopback_address(request.remote_address);
    const bool has_token = carries_token(policy, request);
    // Loopback needs no token, but has_token is still worked out for it, as the redirect below
    // applies to it too.
    if (!loopback && !has_token) {
        out.refusal =
            refusal(401, "需要工作站令牌: 请使用工作站启动时显示的地址 (含 ?token=...) 访问");
        return out;
    }
    // The address shown at start: its token goes into a cookie and out of the
    // address bar and the history.
    const bool in_address = request.query.contains(std::string(TOKEN_QUERY));
    // Only for GET: a browser follows a 303 with a GET, so the body of a POST would be lost.
    if (has_token && in_address && request.method == "GET") {
        Response redirect = Response::text("", "text/plain; charset=utf-8", 303);
        // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps it off requests
        // that other sites start. Without an expiry it is a session cookie.
        redirect.headers = {{"Location", without_token(request.target)},
                            {"Set-Cookie", token_cookie_name(policy) + "=" + policy.token +
                                               "; Path=/; HttpOnly; SameSite=Strict"}};
        out.refusal = std::move(redirect);
    }
    return out;
}

}  // namespace kesta::host
