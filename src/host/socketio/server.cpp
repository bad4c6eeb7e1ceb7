/*
 * Runs the Socket.IO layer on top of the engine's sessions. Engine messages arrive through a
 * callback, are parsed, and either change who is connected or reach the handler registered for the
 * event name; replies and emits are encoded and queued with the engine's send. Two maps, socket id
 * to engine sid and back, hold the connected clients and must change together. A session enters
 * them only after its connect packet, so an open session is not yet a client.
 */
#include "host/socketio/server.hpp"

#include <exception>

#include "host/socketio/packet.hpp"
#include "util/logger.hpp"

namespace kesta::host::socketio {

SocketIoServer::SocketIoServer(asio::any_io_executor executor, EngineOptions options)
    : engine_(std::move(executor), options,
              EngineServer::Callbacks{
                  nullptr,
                  [this](const std::string& sid, std::string message) {
                      // The callbacks hold this, so the server must stay at one address while the
                      // engine can call them.
                      return on_engine_message(sid, std::move(message));
                  },
                  [this](const std::string& sid, const std::string& reason) {
                      on_engine_close(sid, reason);
                  },
              }) {}

void SocketIoServer::on_connect(std::function<void(const std::string&)> handler) {
    on_connect_ = std::move(handler);
}

void SocketIoServer::on_disconnect(
    std::function<void(const std::string&, const std::string&)> handler) {
    on_disconnect_ = std::move(handler);
}

void SocketIoServer::on(std::string event, EventHandler handler) {
    // A second registration for the same event replaces the first.
    handlers_[std::move(event)] = std::move(handler);
}

std::string SocketIoServer::event_text(std::string_view event, const util::Json& data) {
    SocketPacket packet;
    packet.type = SocketType::event;
    // The data stays one argument even if it is an array: [1,2] for tick gives 2["tick",[1,2]].
    packet.data = util::Json::array({std::string(event), data});
    return encode_socket_packet(packet);
}

void SocketIoServer::emit_all(std::string_view event, const util::Json& data) {
    std::string text = event_text(event, data);
    std::vector<std::string> sessions;
    // The sids are copied first because a session closing during a send would reach
    // on_engine_close, which erases from clients_.
    for (const auto& [id, sid] : clients_)
        sessions.push_back(sid);
    for (const auto& sid : sessions)
        engine_.send(sid, text);
}

void SocketIoServer::emit_to(std::string_view client_id, std::string_view event,
                             const util::Json& data) {
    auto it = clients_.find(std::string(client_id));
    if (it == clients_.end()) return;
    engine_.send(it->second, event_text(event, data));
}

void SocketIoServer::disconnect_all() {
    for (const auto& [id, sid] : clients_) {
        SocketPacket packet;
        packet.type = SocketType::disconnect;
        engine_.send(sid, encode_socket_packet(packet));
    }
    engine_.close_all("server shutting down");
}

std::string SocketIoServer::on_engine_message(const std::string& sid, std::string message) {
    std::string why;
    auto packet = parse_socket_packet(message, &why);
    if (!packet) {
        util::warning("Socket.IO 消息格式错误, 断开连接", sid, why);
        return "malformed Socket.IO packet: " + why;
    }
    auto known = by_session_.find(sid);
    if (packet->type == SocketType::connect) {
        // Another namespace is refused by a packet, not by a returned reason, so the session stays
        // open.
        if (packet->nsp != "/") {
            SocketPacket refusal;
            refusal.type = SocketType::connect_error;
            refusal.nsp = packet->nsp;
            refusal.data = {{"message", "Invalid namespace"}};
            engine_.send(sid, encode_socket_packet(refusal));
            return {};
        }
        // A repeated connect keeps the existing id and gets no second answer.
        if (known != by_session_.end()) return {};
        std::string id = random_id();
        clients_[id] = sid;
        by_session_[sid] = id;
        SocketPacket answer;
        answer.type = SocketType::connect;
        answer.data = {{"sid", id}};
        engine_.send(sid, encode_socket_packet(answer));
        // Both maps are filled and the answer is queued by now, so the handler can already emit to
        // this id and its events follow the answer.
        if (on_connect_) {
            try {
                on_connect_(id);
            } catch (const std::exception& e) {
                util::error("Socket.IO connect 处理异常:", e.what());
            }
        }
        return {};
    }
    if (packet->nsp != "/" || known == by_session_.end()) return {};
    // Copied because erasing the map entry below would destroy the string.
    std::string id = known->second;
    if (packet->type == SocketType::disconnect) {
        clients_.erase(id);
        by_session_.erase(known);
        if (on_disconnect_) on_disconnect_(id, "client namespace disconnect");
        return {};
    }
    if (packet->type != SocketType::event) return {};  // acks of server emits: none are asked for
    std::string name = packet->data.front().get<std::string>();
    auto handler = handlers_.find(name);
    if (handler == handlers_.end()) return {};
    util::Json args = util::Json::array();
    // The name is dropped: ["move",1,2] gives the handler [1,2].
    for (std::size_t i = 1; i < packet->data.size(); ++i)
        args.push_back(packet->data[i]);
    Ack ack;
    if (packet->id) {
        // Copies of the ack share the flag, so only the first call replies. It keeps the sid
        // rather than an iterator, so it may be called after the client has left the maps.
        ack = [this, sid, ack_id = *packet->id,
               used = std::make_shared<bool>(false)](const util::Json& reply) {
            if (*used) return;
            *used = true;
            SocketPacket answer;
            answer.type = SocketType::ack;
            answer.id = ack_id;
            // An array is sent as the argument list itself, anything else as a single argument: 5
            // for id 7 becomes 37[5].
            answer.data = reply.is_array() ? reply : util::Json::array({reply});
            engine_.send(sid, encode_socket_packet(answer));
        };
    }
    // A standard exception from the handler is logged and the message still counts as taken, so
    // the session is not closed for it.
    try {
        handler->second(id, args, std::move(ack));
    } catch (const std::exception& e) {
        util::error("Socket.IO 事件处理异常:", name, e.what());
    }
    return {};
}

void SocketIoServer::on_engine_close(const std::string& sid, const std::string& reason) {
    auto known = by_session_.find(sid);
    // Sessions that never connected, or whose client already sent a disconnect, have no entry, so
    // on_disconnect_ is not called for them here.
    if (known == by_session_.end()) return;
    std::string id = known->second;
    clients_.erase(id);
    by_session_.erase(known);
    if (on_disconnect_) on_disconnect_(id, reason);
}

}  // namespace kesta::host::socketio
