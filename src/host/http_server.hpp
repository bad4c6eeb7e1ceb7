#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    std::function<std::shared_ptr<WebSocketHandler>(std::shared_ptr<WebSocketPeer>)> open;
};

struct HttpServerOptions {
    std::size_t body_limit = 16 * 1024 * 1024;
    std::chrono::seconds idle_timeout{65};     // keep-alive connection with no request
    std::chrono::seconds request_timeout{30};  // reading one request, writing one answer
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
    // Stops accepting and closes every open connection.
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kesta::host
