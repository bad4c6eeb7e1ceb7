#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/access_policy.hpp"
#include "host/http_message.hpp"
#include "host/router.hpp"

namespace kesta::host {

// One accepted WebSocket, seen from the protocol above it. Loop only.
class WebSocketPeer {
  public:
    virtual ~WebSocketPeer() = default;
    // Queued; one write is in flight at a time.
    virtual void send(std::string text) = 0;
    // Closes after the queued messages are written.
    virtual void close() = 0;
};

class WebSocketHandler {
  public:
    virtual ~WebSocketHandler() = default;
    virtual void on_message(std::string text) = 0;
    // Called once, whoever closed.
    virtual void on_close() = 0;
};

struct WebSocketDecision {
    std::optional<Response> refusal;  // answered instead of upgrading
    std::size_t max_message = 1'000'000;
    // Bytes queued for a client that does not read; past them it is dropped.
    std::size_t max_queued = 8 * 1024 * 1024;
    std::function<std::shared_ptr<WebSocketHandler>(std::shared_ptr<WebSocketPeer>)> open;
};

struct HttpServerOptions {
    // The largest body of any route; body_limit_for narrows it per route.
    std::size_t body_limit = 16 * 1024 * 1024;
    std::function<std::size_t(std::string_view method, std::string_view path)> body_limit_for;
    // A whole request must arrive within this from the moment the connection
    // waits for it (after the accept, or after the previous answer).
    std::chrono::seconds request_timeout{15};
    std::chrono::seconds write_timeout{30};
    // HTTP connections at once (WebSockets apart). At the bound the one that
    // has waited longest for a request is closed to make room; idle sockets
    // never lock out a client that has something to ask.
    std::size_t max_connections = 512;
    std::size_t max_websockets = 256;
    // Decides on every request before anything else (Host, Origin, token);
    // absent: every request is admitted.
    std::function<Admission(const Request&)> admit;
    // Added to every answer, refusals included.
    std::vector<std::pair<std::string, std::string>> response_headers;
};

class HttpServer {
  public:
    using UpgradeHook = std::function<WebSocketDecision(const Request&)>;

    HttpServer(boost::asio::io_context& io, const Router& router, UpgradeHook on_upgrade,
               HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts accepting; throws std::system_error when the address
    // cannot be bound.
    void listen(const std::string& address, unsigned short port);
    unsigned short port() const;
    // Open HTTP connections and WebSockets, for the logs and the tests.
    std::size_t connection_count() const;
    // Stops accepting and closes every open connection.
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kesta::host
