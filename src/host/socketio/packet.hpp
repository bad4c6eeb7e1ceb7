#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::host::socketio {

// Engine.IO v4 packet types, sent as one digit.
enum class EngineType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

struct EnginePacket {
    EngineType type;
    std::string data;
};

// One packet; absent for an empty text, an unknown type or a binary ("b")
// packet, which this server does not speak.
std::optional<EnginePacket> parse_engine_packet(std::string_view text);

// A long-polling body: packets separated by the record separator 0x1e.
// Absent when any packet in it is malformed.
std::optional<std::vector<EnginePacket>> parse_engine_payload(std::string_view body);

std::string encode_engine_payload(const std::vector<std::string>& packets);

// Socket.IO v5 packet types.
enum class SocketType : int {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connect_error = 4,
    binary_event = 5,
    binary_ack = 6,
};

struct SocketPacket {
    SocketType type = SocketType::event;
    std::string nsp = "/";
    std::optional<long long> id;
    util::Json data;  // null when the packet carries none
};

// "<type>[<attachments>-][<nsp>,][<id>][<json>]". Absent when the text is
// malformed: unknown type, bad JSON, JSON nested or as wide as no station
// message is (REQUEST_JSON_LIMITS), an EVENT whose data is not an array
// starting with a name, an ACK without id or array, a binary packet. `why`,
// when given, receives the reason.
std::optional<SocketPacket> parse_socket_packet(std::string_view text, std::string* why = nullptr);

std::string encode_socket_packet(const SocketPacket& packet);

}  // namespace kesta::host::socketio
