#pragma once

#include <string_view>

namespace kesta::host {

// A request that changes state (or opens the push channel) may come from the
// station's own page only. Without an Origin header (the desktop shell, curl,
// tests) it is allowed; with one, its host must be localhost, a loopback
// address or the address the request came to. The port is not compared.
bool origin_allowed(std::string_view origin, std::string_view local_address);

}  // namespace kesta::host
