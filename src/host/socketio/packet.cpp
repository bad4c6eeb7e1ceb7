/*
 * Translates between wire text and packet structs for both protocol layers and keeps no state. A
 * polling body is split into Engine.IO packets; the text of a message packet can then go to the
 * Socket.IO parser, which reads type, namespace, id and JSON from left to right and checks last
 * that they fit together. A refused text yields an empty optional.
 */
#include "host/socketio/packet.hpp"

#include <charconv>

#include "host/request_checks.hpp"

namespace kesta::host::socketio {

std::optional<EnginePacket> parse_engine_packet(std::string_view text) {
    if (text.empty()) return std::nullopt;
    char t = text.front();
    // The enum values are the digit characters themselves, so this range check makes the cast
    // below valid: 4hi becomes a message with data hi.
    if (t < '0' || t > '6') return std::nullopt;
    return EnginePacket{static_cast<EngineType>(t), std::string(text.substr(1))};
}

std::optional<std::vector<EnginePacket>> parse_engine_payload(std::string_view body) {
    std::vector<EnginePacket> out;
    for (;;) {
        auto sep = body.find('\x1e');
        // With no separator left, this takes the whole rest. An empty piece is refused, so an
        // empty body or a trailing separator discards the payload, including packets already read.
        auto packet = parse_engine_packet(body.substr(0, sep));
        if (!packet) return std::nullopt;
        out.push_back(std::move(*packet));
        if (sep == std::string_view::npos) break;
        body = body.substr(sep + 1);
    }
    return out;
}

std::string encode_engine_payload(const std::vector<std::string>& packets) {
    std::string out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i) out += '\x1e';
        out += packets[i];
    }
    return out;
}

std::optional<SocketPacket> parse_socket_packet(std::string_view text, std::string* why) {
    auto refuse = [why](const char* reason) -> std::optional<SocketPacket> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (text.empty() || text.front() < '0' || text.front() > '6') return refuse("unknown type");
    SocketPacket p;
    p.type = static_cast<SocketType>(text.front() - '0');
    if (p.type == SocketType::binary_event || p.type == SocketType::binary_ack)
        return refuse("binary packets are not spoken here");
    std::size_t i = 1;
    // In 2/chat,17["hi"] this takes /chat, then the digits give id 17 and the rest is JSON.
    // Without a comma the namespace runs to the end, leaving no id or data.
    if (i < text.size() && text[i] == '/') {
        auto comma = text.find(',', i);
        if (comma == std::string_view::npos) {
            p.nsp = std::string(text.substr(i));
            i = text.size();
        } else {
            p.nsp = std::string(text.substr(i, comma - i));
            i = comma + 1;
        }
    }
    std::size_t digits_end = i;
    while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9')
        ++digits_end;
    if (digits_end > i) {
        long long id = 0;
        auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + digits_end, id);
        // Only digits were collected, so this fails just on a number too large for long long.
        if (ec != std::errc{}) return refuse("bad acknowledgement id");
        p.id = id;
        i = digits_end;
    }
    if (i < text.size()) {
        auto parsed = util::parse_json_bounded(text.substr(i), REQUEST_JSON_LIMITS);
        if (!parsed.value) {
            if (why) *why = parsed.error;
            return std::nullopt;
        }
        p.data = std::move(*parsed.value);
    }
    switch (p.type) {
        case SocketType::connect:
            if (!p.data.is_null() && !p.data.is_object())
                return refuse("payload does not fit the packet type");
            break;
        case SocketType::disconnect:
            if (!p.data.is_null()) return refuse("payload does not fit the packet type");
            break;
        case SocketType::event:
            // Callers may read the first element as a string without checking again.
            if (!p.data.is_array() || p.data.empty() || !p.data.front().is_string())
                return refuse("payload does not fit the packet type");
            break;
        case SocketType::ack:
            if (!p.id || !p.data.is_array()) return refuse("payload does not fit the packet type");
            break;
        case SocketType::connect_error:
            // Only the server sends these.
            return refuse("payload does not fit the packet type");
        default:
            return refuse("payload does not fit the packet type");
    }
    return p;
}

std::string encode_socket_packet(const SocketPacket& packet) {
    std::string out(1, static_cast<char>('0' + static_cast<int>(packet.type)));
    // The default namespace is left out, as the parser fills it in: an ack with id 7 starts 37[,
    // one for /chat starts 3/chat,7[.
    if (packet.nsp != "/") {
        out += packet.nsp;
        out += ',';
    }
    if (packet.id) out += std::to_string(*packet.id);
    if (!packet.data.is_null()) out += util::dump_json(packet.data, -1, false);
    return out;
}

}  // namespace kesta::host::socketio
