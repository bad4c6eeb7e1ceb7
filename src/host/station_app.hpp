#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/config_store.hpp"
#include "host/http_server.hpp"
#include "host/router.hpp"
#include "host/socketio/server.hpp"

namespace kesta::host {

struct StationOptions {
    std::filesystem::path base_dir = std::filesystem::current_path();
    bool kesta_os_mode = false;
    socketio::EngineOptions engine;
    HttpServerOptions http;
};

// What the routes need from the rest of the station.
struct StationHooks {
    // The page snapshot sent on connect and on request_ui_status.
    std::function<util::Json()> ui_snapshot;
    // Ends the process; called about 1 s after /shutdown was answered.
    std::function<void()> shutdown;
};

// The station's HTTP routes and Socket.IO handlers on one server.
class StationApp {
  public:
    StationApp(boost::asio::io_context& io, StationOptions options, StationHooks hooks);
    ~StationApp();

    void listen(const std::string& address, unsigned short port);
    void stop();

    Router& router() { return router_; }
    socketio::SocketIoServer& push() { return sio_; }
    const std::filesystem::path& base_dir() const { return options_.base_dir; }

    // The interface language ("zh" or "en") the answers use.
    std::string language() const;
    // messages.<key> in the current language, or the key in brackets.
    std::string message(const std::string& key) const;

  private:
    void add_file_routes();
    void add_info_routes();
    void add_dialog_routes();
    void add_socket_routes();

    boost::asio::io_context& io_;
    StationOptions options_;
    StationHooks hooks_;
    Router router_;
    socketio::SocketIoServer sio_;
    std::unique_ptr<HttpServer> http_;
    boost::asio::steady_timer shutdown_timer_;
    config::ConfigStore store_;
};

// The text at keys (a path into Resources/ui_texts.json) in `language`;
// absent when any part is missing.
std::optional<std::string> lookup_ui_text(const std::filesystem::path& base_dir,
                                          std::initializer_list<std::string> keys,
                                          const std::string& language);

}  // namespace kesta::host
