#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kesta-sim/sim_servers.hpp"

// Runs simulated instruments on loopback in a thread of the test process.
class SimThread {
  public:
    SimThread() : work_(io_.get_executor()) {}
    ~SimThread() { stop(); }
    boost::asio::io_context& io() { return io_; }
    void start() {
        thread_ = std::thread([this] { io_.run(); });
    }
    void stop() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Runs fn on the simulator's thread and waits for it.
    template <typename F>
    void run_on(F fn) {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }

    // The commands `instrument` has received once it holds at least `count`
    // (writes are not answered, so they may still be on their way), or after
    // a generous bound.
    template <typename Instrument>
    std::vector<std::string> history_of(const Instrument& instrument, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> history;
        while (true) {
            run_on([&] { history = instrument.history(); });
            if (history.size() >= count || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return history;
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Runs a coroutine on `loop` until it finishes (offloaded work resumes there).
template <typename T>
T run_coroutine(boost::asio::io_context& loop, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        loop.restart();
        loop.run_for(std::chrono::milliseconds(5));
    }
    return result.get();
}
