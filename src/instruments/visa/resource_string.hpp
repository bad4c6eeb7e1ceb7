#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesta::instruments::visa {

struct ResourceAddress {
    enum class Kind { instr, socket };
    Kind kind = Kind::instr;
    std::string host;
    std::uint16_t port = 0;        // socket resources only
    std::string device = "inst0";  // VXI-11 device name of an instrument resource
};

// "TCPIP[board]::<host>[::<device>]::INSTR" or "TCPIP[board]::<host>::<port>::SOCKET",
// keywords without regard to case; nullopt for anything else.
std::optional<ResourceAddress> parse_resource_string(std::string_view text);

std::string instr_resource_string(std::string_view host);
std::string socket_resource_string(std::string_view host, int port);

}  // namespace kesta::instruments::visa
