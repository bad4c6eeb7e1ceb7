#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/algorithm_processor.hpp"
#include "config/config_store.hpp"
#include "host/access_policy.hpp"
#include "host/http_server.hpp"
#include "host/implement.hpp"
#include "host/router.hpp"
#include "host/socketio/server.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/offline_analysis.hpp"
#include "startup/damaged_files.hpp"
#include "startup/startup_manager.hpp"
#include "util/file_writer.hpp"

namespace kesta::host {

struct StationOptions {
    std::filesystem::path base_dir = std::filesystem::current_path();
    bool kesta_os_mode = false;
    // Started by the launcher: prepares the analyses' facilities in the background.
    bool server_child = false;
    socketio::EngineOptions engine;
    HttpServerOptions http;
};

// What the routes need from the process around them.
struct StationHooks {
    // Ends the process; called about 1 s after /shutdown was answered.
    std::function<void()> shutdown;
};

// The station's HTTP routes and Socket.IO handlers on one server: the
// process-wide objects and the composition of the route groups.
class StationApp {
  public:
    StationApp(boost::asio::io_context& io, StationOptions options, StationHooks hooks);
    ~StationApp();

    // Who may ask besides this machine; set before listen.
    void set_access_policy(AccessPolicy policy) { access_ = std::move(policy); }
    const AccessPolicy& access_policy() const { return access_; }
    // Hands the push endpoint to the facade, then serves.
    void listen(const std::string& address, unsigned short port);
    // The port listened on (0 before listen).
    unsigned short port() const { return http_ ? http_->port() : 0; }
    void stop();

    Router& router() { return router_; }
    socketio::SocketIoServer& push() { return sio_; }
    const std::filesystem::path& base_dir() const { return options_.base_dir; }
    config::ConfigStore& store() { return store_; }
    Implement& implement() { return implement_; }

    // The project files the start kept aside, told to the operator once.
    void set_set_aside_files(std::vector<startup::SetAsideFile> files) {
        set_aside_files_ = std::move(files);
    }

    // The sequencer's language ("zh" or "en"), which the answers use.
    std::string language();
    // messages.<key> in that language, or the key in brackets.
    std::string message(const std::string& key, const util::Json& params = util::Json::object());

  private:
    void set_up_application();
    // Composes the route groups; each lives in its host/<topic>_routes file.
    void add_routes();
    // After the item tree was replaced (a project reset or import).
    void rebuild_test_queue();
    // Ends the process once the project files asked for are written.
    static boost::asio::awaitable<void> shut_down_after_writes(StationApp* app);

    boost::asio::io_context& io_;
    StationOptions options_;
    StationHooks hooks_;
    // Before the store and the cache, which write through it.
    util::FileWriter writer_;
    config::ConfigStore store_;
    startup::StartupManager startup_;
    results::TestResultCache cache_;
    analysis::AlgorithmProcessor processor_;
    Implement implement_;  // after store_ and cache_: it holds references to them
    // After implement_: it shares the sequencer's run state and overlap choice.
    sequencer::OfflineAnalysis offline_;
    Router router_;
    socketio::SocketIoServer sio_;
    AccessPolicy access_;
    std::vector<startup::SetAsideFile> set_aside_files_;
    std::unique_ptr<HttpServer> http_;
    boost::asio::steady_timer shutdown_timer_;
};

}  // namespace kesta::host
