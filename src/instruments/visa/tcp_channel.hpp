#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace kesta::instruments::visa {

using Clock = std::chrono::steady_clock;

// A blocking TCP connection whose every operation ends by its deadline. It
// runs its own private io_context on the calling thread (a worker, never the
// loop), so a hung peer costs one time-out and nothing else.
class TcpChannel {
  public:
    TcpChannel();
    ~TcpChannel();
    TcpChannel(const TcpChannel&) = delete;
    TcpChannel& operator=(const TcpChannel&) = delete;

    void connect(const std::string& host, std::uint16_t port, Clock::time_point deadline);
    void write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
    // At least one byte, or a VisaError (time-out, closed by the peer, ...).
    std::size_t read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline);
    void read_exact(std::span<std::uint8_t> buffer, Clock::time_point deadline);
    // Bytes that can be read without waiting.
    std::size_t available();

    // Safe from any thread: aborts the operation in flight and every later one.
    void cancel();
    void close();
    bool is_open() const { return socket_.is_open(); }

  private:
    template <typename Start>
    void run_until(Clock::time_point deadline, const char* what, Start start);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace kesta::instruments::visa
