/*
 * Decides whether an HTTP request may reach the station. admit() checks in a fixed order: the Host
 * header, the Origin header, then the token, which callers on a loopback address do not need. Host
 * and Origin both go through split_host() and name_is_station(), so the two headers follow one
 * notion of what names this station. The policy is only read, and the outcome is returned as an
 * Admission carrying either a refusal or headers to add to the response.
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
    // An IPv4 peer on an IPv6 socket appears as ::ffff:127.0.0.1. Unwrapping it lets the loopback
    // test and the equality comparisons treat it as 127.0.0.1.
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
    // "[::1]:8080" gives name "::1" and port "8080"; "Station.:80" gives "station" and "80". A
    // missing port stays empty, and the caller decides what that means.
    HostPart out;
    std::string_view name, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        auto colon = text.find(':');
        // Without any colon both searches return npos, so a plain name passes this test.
        if (colon != text.rfind(':')) return std::nullopt;  // an IPv6 address needs brackets
        name = text.substr(0, colon);
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.find_first_of("@/\\ \t%") != std::string_view::npos)
        return std::nullopt;
    out.name = util::ascii_lower(name);
    out.port = std::string(port);
    return out;
}

bool name_is_station(const AccessPolicy& policy, const std::string& name,
                     std::string_view local_address) {
    if (name == "localhost") return true;
    // `name` arrives in lower case and is compared exactly, so entries in host_names have to be
    // lower case to match.
    if (std::find(policy.host_names.begin(), policy.host_names.end(), name) !=
        policy.host_names.end())
        return true;
    auto address = parse_address(name);
    if (!address) return false;
    if (address->is_loopback()) return true;
    // The address the connection came in on names the station too, which covers machines with
    // several interfaces.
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

// Returns the first cookie of the right name, even if its value is empty. Pairs are separated by
// ';' and blanks around name and value are dropped.
std::optional<std::string> cookie_token(std::string_view cookies) {
    while (!cookies.empty()) {
        auto semicolon = cookies.find(';');
        std::string_view pair = trim(cookies.substr(0, semicolon));
        cookies = semicolon == std::string_view::npos ? std::string_view{}
                                                      : cookies.substr(semicolon + 1);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == TOKEN_COOKIE)
            return std::string(trim(pair.substr(eq + 1)));
    }
    return std::nullopt;
}

Response refusal(int status, const std::string& message) {
    return Response::json({{"status", "error"}, {"message", message}}, status);
}

}  // namespace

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
    // Only plain http origins match. The length test also turns away the literal origin "null" and
    // a scheme with no host after it.
    if (origin.size() <= scheme.size() ||
        util::ascii_lower(origin.substr(0, scheme.size())) != scheme)
        return false;
    std::string_view rest = origin.substr(scheme.size());
    auto end = rest.find_first_of("/?#");
    // A single trailing slash is tolerated; a longer path, a query or a fragment is not part of an
    // origin.
    if (end != std::string_view::npos && rest.substr(end) != "/") return false;
    auto part = split_host(rest.substr(0, end));
    if (!part || !name_is_station(policy, part->name, local_address)) return false;
    const std::string port = part->port.empty() ? "80" : part->port;
    return policy.port == 0 || port == std::to_string(policy.port);
}

// The first source that is present wins, in the order token header, bearer authorization, cookie,
// query; the value is not checked here.
std::optional<std::string> presented_token(const Request& request) {
    if (auto header = request.header(TOKEN_HEADER); !header.empty()) return header;
    std::string authorization = request.header("authorization");
    if (util::ascii_lower(std::string_view(authorization).substr(0, 7)) == "bearer ")
        return std::string(trim(std::string_view(authorization).substr(7)));
    if (auto cookie = cookie_token(request.header("cookie"))) return cookie;
    if (auto it = request.query.find(std::string(TOKEN_QUERY)); it != request.query.end())
        return it->second;
    return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp needs equal lengths. Refusing empty input means that a policy without a token
    // admits nobody by token.
    if (a.size() != b.size() || a.empty()) return false;
    // Takes the same time wherever the first difference lies, unlike an ordinary string
    // comparison.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_station_token() {
    unsigned char bytes[32];
    // RAND_bytes reports success as 1; on any other result the buffer must not be used as a token.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random source for the station token");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High four bits first, so 0xa7 becomes "a7" and 32 bytes give 64 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Admission admit(const AccessPolicy& policy, const Request& request) {
    Admission out;
    const std::string host = request.header("host");
    // This and the Origin check precede the loopback exemption, so they bind local browsers as
    // well. A request without the header passes.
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
    if (is_loopback_address(request.remote_address)) return out;
    auto token = presented_token(request);
    if (!token || !same_secret(*token, policy.token)) {
        out.refusal =
            refusal(401, "需要工作站令牌: 请使用工作站启动时显示的地址 (含 ?token=...) 访问");
        return out;
    }
    // Stores the accepted token in the browser, so that later requests work without ?token= in the
    // address; a client that already sends the cookie is not given it again.
    if (!cookie_token(request.header("cookie")))
        out.headers.emplace_back("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + *token +
                                                   "; Path=/; HttpOnly; SameSite=Strict");
    return out;
}

}  // namespace kesta::host
