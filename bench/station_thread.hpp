#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/station_app.hpp"
#include "tests/unit/test_dir.hpp"

namespace kesta::bench {

// A station server in a fresh installation folder, which `install` fills
// before the station is made, listening on a free loopback port. Its loop
// runs on a thread of its own from start() to stop(); the working directory
// is the folder (the station's log folder) meanwhile.
class StationThread {
  public:
    explicit StationThread(const std::function<void(const std::filesystem::path&)>& install)
        : installed_((install(dir_.path()), true)),
          cwd_(dir_.path()),
          app_(loop_, options_for(dir_.path()), host::StationHooks{}),
          work_(loop_.get_executor()) {
        app_.listen("127.0.0.1", 0);
    }
    ~StationThread() { stop(); }
    StationThread(const StationThread&) = delete;
    StationThread& operator=(const StationThread&) = delete;

    void start() {
        thread_ = std::thread([this] { loop_.run(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        app_.stop();
        work_.reset();
        loop_.stop();
        thread_.join();
    }

    host::StationApp& app() { return app_; }
    boost::asio::io_context& loop() { return loop_; }
    unsigned short port() const { return app_.port(); }

    // Runs `task` on the loop and waits for its value.
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(loop_, std::move(task), boost::asio::use_future).get();
    }
    // Calls `fn` on the loop and waits for its value.
    template <typename F>
    auto call(F fn) {
        return boost::asio::post(loop_, boost::asio::use_future(std::move(fn))).get();
    }

  private:
    static host::StationOptions options_for(const std::filesystem::path& dir) {
        host::StationOptions options;
        options.base_dir = dir;
        return options;
    }

    TempDir dir_;
    bool installed_;
    ScopedCwd cwd_;
    boost::asio::io_context loop_;
    host::StationApp app_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace kesta::bench
