/*
 * Decides by the Origin header whether a request may act: origin_host cuts the host out in lower
 * case and origin_allowed compares it. An absent header passes, but a header that yields no usable
 * host is refused.
 */
#include "host/origin_check.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "util/text.hpp"

namespace kesta::host {

namespace {
// Host part of "scheme://host[:port][/...]"; empty when it has no scheme.
std::string origin_host(std::string_view origin) {
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = origin.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return {};
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return {};
        return util::ascii_lower(rest.substr(1, close - 1));
    }
    return util::ascii_lower(rest.substr(0, rest.find(':')));
}
}  // namespace

bool origin_allowed(std::string_view origin, std::string_view local_address) {
    if (origin.empty()) return true;
    std::string host = origin_host(origin);
    if (host.empty()) return false;
    if (host == "localhost" || host == "::1") return true;
    // The digits-and-dots test keeps a DNS name that merely starts with "127." from passing as a
    // loopback address.
    if (host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos)
        return true;
    std::string local = util::ascii_lower(local_address);
    // An IPv4 address may arrive in its IPv6-mapped form; without cutting the seven-character
    // prefix it would never equal the plain IPv4 host of the origin.
    if (local.rfind("::ffff:", 0) == 0) local = local.substr(7);
    return !local.empty() && host == local;
}

}  // namespace kesta::host
