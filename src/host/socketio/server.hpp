#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/socketio/engine.hpp"
#include "util/push.hpp"

namespace kesta::host::socketio {

// Socket.IO v5 over our Engine.IO sessions: the default namespace only,
// events with JSON payloads, acknowledgements of the client's events, emit to
// one client or to all. A client is named by its Socket.IO socket id.
class SocketIoServer : public util::PushEndpoint {
  public:
    // Answers an event that asked for an acknowledgement; args is an array.
    using Ack = std::function<void(const util::Json& args)>;
    // args: the event's arguments after its name (an array). ack is empty
    // when the client asked for none.
    using EventHandler =
        std::function<void(const std::string& client_id, const util::Json& args, Ack ack)>;

    SocketIoServer(asio::any_io_executor executor, EngineOptions options = {});

    EngineServer& engine() { return engine_; }

    void on_connect(std::function<void(const std::string& client_id)> handler);
    void on_disconnect(
        std::function<void(const std::string& client_id, const std::string& reason)> handler);
    void on(std::string event, EventHandler handler);

    void emit_all(std::string_view event, const util::Json& data) override;
    void emit_to(std::string_view client_id, std::string_view event,
                 const util::Json& data) override;

    void disconnect_all();
    std::size_t client_count() const { return clients_.size(); }

  private:
    // Why the message is refused (the engine then drops the client); empty when taken.
    std::string on_engine_message(const std::string& sid, std::string message);
    void on_engine_close(const std::string& sid, const std::string& reason);
    static std::string event_text(std::string_view event, const util::Json& data);

    EngineServer engine_;
    std::map<std::string, std::string> clients_;     // socket id -> engine sid
    std::map<std::string, std::string> by_session_;  // engine sid -> socket id
    std::function<void(const std::string&)> on_connect_;
    std::function<void(const std::string&, const std::string&)> on_disconnect_;
    std::map<std::string, EventHandler, std::less<>> handlers_;
};

}  // namespace kesta::host::socketio
