/*
 * Converts between resource strings and ResourceAddress values. Parsing splits the text at each
 * double colon, checks the board and host fields, then lets the last field decide whether the
 * middle one is a device name or a port. Bad input yields nullopt, not an exception. The two
 * builders go the other way and check nothing.
 */
#include "instruments/visa/resource_string.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "util/text.hpp"

namespace kesta::instruments::visa {

namespace {

// The views point into the caller's text and live no longer than it. Empty fields are kept, so
// "a::::b" gives "a", "" and "b".
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t sep = text.find("::", start);
        fields.push_back(text.substr(start, sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }
    return fields;
}

bool valid_board(std::string_view first) {
    const std::string word = util::ascii_upper(first);
    if (word.rfind("TCPIP", 0) != 0) return false;
    // The prefix test puts begin() + 5 in range; a bare "TCPIP" has no digits to test and is
    // accepted.
    return std::all_of(word.begin() + 5, word.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A lone colon survives the split, so it is refused here: "scope:5025" is no host.
bool valid_host(std::string_view host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isspace(c) != 0 || c == ':' || c == '/';
    });
}

}  // namespace

std::optional<ResourceAddress> parse_resource_string(std::string_view text) {
    const auto fields = split_fields(text);
    if (fields.size() < 3 || fields.size() > 4 || !valid_board(fields[0]) ||
        !valid_host(fields[1])) {
        return std::nullopt;
    }
    const std::string last = util::ascii_upper(fields.back());
    ResourceAddress address;
    address.host = std::string(fields[1]);
    if (last == "INSTR") {
        address.kind = ResourceAddress::Kind::instr;
        if (fields.size() == 4) {
            if (fields[2].empty()) return std::nullopt;
            address.device = std::string(fields[2]);
        }
        return address;
    }
    if (last == "SOCKET" && fields.size() == 4) {
        int port = 0;
        const auto [end, ec] =
            std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), port);
        // The end check refuses "5025x", where from_chars stops at the "x". An int holds 70000, so
        // the range test can refuse it before the cast would wrap it.
        if (ec != std::errc() || end != fields[2].data() + fields[2].size() || port <= 0 ||
            port > 65535) {
            return std::nullopt;
        }
        address.kind = ResourceAddress::Kind::socket;
        address.port = static_cast<std::uint16_t>(port);
        return address;
    }
    return std::nullopt;
}

std::string instr_resource_string(std::string_view host) {
    return "TCPIP::" + std::string(host) + "::INSTR";
}

std::string socket_resource_string(std::string_view host, int port) {
    return "TCPIP::" + std::string(host) + "::" + std::to_string(port) + "::SOCKET";
}

}  // namespace kesta::instruments::visa
