#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/http_message.hpp"

namespace kesta::host {

// Who may use the station. The page on this machine, the desktop shell and
// the oscilloscope mode reach it over loopback; another host must present
// the station token. Whoever asks, the Host header must name the station (a
// page of another site that rebinds its own name to this address is
// refused), and an Origin, when sent, must be the station's own.
struct AccessPolicy {
    // Presented by other hosts; when empty, other hosts are refused.
    std::string token;
    // Further names the station answers to, besides localhost, loopback
    // addresses and the address a request came to: configured names and the
    // machine's own name (lower case).
    std::vector<std::string> host_names;
    // The address the server listens on (a wildcard names nothing).
    std::string listen_address;
    unsigned short port = 0;
};

struct Admission {
    // Answered instead of the route: a refusal, or the redirect that takes
    // the token out of a browser's address and into its cookie.
    std::optional<Response> refusal;
    std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
};

inline constexpr std::string_view TOKEN_HEADER = "x-kesta-token";
inline constexpr std::string_view TOKEN_QUERY = "token";

// Cookies are not kept apart by port: each station on a host names its own.
std::string token_cookie_name(const AccessPolicy& policy);

Admission admit(const AccessPolicy& policy, const Request& request);

// A request of the Socket.IO endpoint that must not reach it: a browser says
// it comes from another site, or that it is no request of the station's own
// page (an image or a link to the handshake from anywhere). Clients without
// fetch metadata (scripts, older browsers) are left to the other rules.
std::optional<Response> cross_site_socket_refusal(const Request& request);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_address(std::string_view address);
// Whether "name[:port]" (Host) names the station.
bool host_names_station(const AccessPolicy& policy, std::string_view host,
                        std::string_view local_address);
// Whether "http://name[:port]" is the station's own origin.
bool origin_is_station(const AccessPolicy& policy, std::string_view origin,
                       std::string_view local_address);
// The tokens a request carries: X-Kesta-Token, Authorization: Bearer, every
// cookie of the station's name, ?token= in its address.
std::vector<std::string> presented_tokens(const AccessPolicy& policy, const Request& request);
// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// A new station token: 32 random bytes in hexadecimal.
std::string new_station_token();

}  // namespace kesta::host
