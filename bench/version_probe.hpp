#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace kesta::bench {

// Asks a station server for GET /api/get_version over and over, from a thread
// of its own, until told to stop; keeps the slowest answer. The server's
// loop answers it, so the figure is how long that loop kept others waiting.
class VersionProbe {
  public:
    explicit VersionProbe(unsigned short port) : port_(port) {
        thread_ = std::thread([this] { loop(); });
    }
    ~VersionProbe() { stop(); }
    VersionProbe(const VersionProbe&) = delete;
    VersionProbe& operator=(const VersionProbe&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void reset() {
        slowest_us_ = 0;
        answers_ = 0;
    }
    double slowest_ms() const { return slowest_us_ / 1000.0; }
    int answers() const { return answers_; }

  private:
    void loop() {
        namespace asio = boost::asio;
        asio::io_context io;
        const std::string request =
            "GET /api/get_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nConnection: close\r\n\r\n";
        while (!stop_) {
            const auto start = std::chrono::steady_clock::now();
            try {
                asio::ip::tcp::socket socket(io);
                socket.connect({asio::ip::make_address("127.0.0.1"), port_});
                asio::write(socket, asio::buffer(request));
                std::string reply;
                boost::system::error_code ec;
                asio::read(socket, asio::dynamic_buffer(reply), ec);
                if (reply.rfind("HTTP/1.1 200", 0) != 0) continue;
            } catch (const std::exception&) {
                continue;
            }
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            slowest_us_ = std::max<long long>(slowest_us_, us);
            ++answers_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    unsigned short port_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> slowest_us_{0};
    std::atomic<int> answers_{0};
    std::thread thread_;
};

}  // namespace kesta::bench
