#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/http_message.hpp"
#include "host/http_server.hpp"

namespace kesta::host::socketio {

namespace asio = boost::asio;

struct EngineOptions {
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::size_t max_payload = 1'000'000;  // bytes of one polling body or WebSocket message
    // Open sessions at once; a handshake past it is refused. One client
    // address holds at most a tenth of them, so no single client can take
    // every slot from the station's own page.
    std::size_t max_sessions = 1000;
    std::size_t max_sessions_per_address = 100;
    // Bytes waiting for one client that does not fetch them; past them the
    // client is dropped, so a client that never reads cannot grow the server.
    std::size_t max_queued = 8 * 1024 * 1024;
};

// Engine.IO v4: sessions over long-polling (with upgrade to WebSocket) or over
// WebSocket alone, with the server's heartbeat. It carries message texts;
// what they mean is the business of the layer above. Loop only.
class EngineServer {
  public:
    struct Callbacks {
        std::function<void(const std::string& sid)> on_open;
        // Answers why a message is refused (the session is then closed and a
        // polling request answered 400 with the reason); empty when taken.
        std::function<std::string(const std::string& sid, std::string message)> on_message;
        std::function<void(const std::string& sid, const std::string& reason)> on_close;
    };

    EngineServer(asio::any_io_executor executor, EngineOptions options, Callbacks callbacks);
    ~EngineServer();

    // GET and POST of the polling transport, including the handshake.
    asio::awaitable<Response> handle_polling(const Request& request);
    // The WebSocket transport, alone or as the upgrade of a polling session.
    WebSocketDecision handle_upgrade(const Request& request);

    // Queues a message packet; false when the session is gone.
    bool send(const std::string& sid, std::string message);
    void close(const std::string& sid, const std::string& reason);
    void close_all(const std::string& reason);
    std::size_t session_count() const;
    const EngineOptions& options() const { return options_; }

    struct Session;

  private:
    // Absent when the bound of all sessions or of this address is reached.
    std::shared_ptr<Session> create_session(bool websocket, const std::string& address);
    // Why a new session from `address` is refused now; empty when it is not.
    std::string session_refusal(const std::string& address) const;
    std::string handshake_text(const Session& session) const;
    void send_packet(Session& session, std::string packet);
    // Answers why the packet was refused; empty when it was taken.
    std::string handle_packet(const std::shared_ptr<Session>& session, char type, std::string data);
    // By value: the map entry the caller may have named is erased inside.
    void close_session(std::shared_ptr<Session> session, const std::string& reason);
    asio::awaitable<void> heartbeat(std::shared_ptr<Session> session);
    std::shared_ptr<WebSocketHandler> attach_websocket(std::shared_ptr<Session> session,
                                                       std::shared_ptr<WebSocketPeer> peer,
                                                       bool probe);
    struct WsHandler;

    asio::any_io_executor executor_;
    EngineOptions options_;
    Callbacks callbacks_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::shared_ptr<bool> alive_;
};

// Random base64url text of `length` characters, for session and socket ids.
std::string random_id(std::size_t length = 20);

}  // namespace kesta::host::socketio
