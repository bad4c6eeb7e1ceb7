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

// A blocking TCP connection whose every operation ends in time. It runs its
// own private io_context on the calling thread (a worker, never the loop), so
// a hung peer costs one time-out and nothing else. Reads and writes take an
// idle time-out: they fail only when no byte moves for that long.
class TcpChannel {
  public:
    TcpChannel();
    ~TcpChannel();
    TcpChannel(const TcpChannel&) = delete;
    TcpChannel& operator=(const TcpChannel&) = delete;

    void connect(const std::string& host, std::uint16_t port, Clock::time_point deadline);
    void write_all(std::span<const std::uint8_t> bytes, Clock::duration idle);
    // At least one byte, or a VisaError (time-out, closed by the peer, ...).
    // A read that times out loses nothing: the stream stays usable.
    std::size_t read_some(std::span<std::uint8_t> buffer, Clock::duration idle);
    // True when a byte (or the peer's hang-up) can be read before `deadline`.
    bool wait_readable(Clock::time_point deadline);
    // Bytes that can be read without waiting.
    std::size_t available();
    // The peer has closed the connection (or it broke), as far as can be
    // seen without waiting; true when it is not open.
    bool peer_closed();

    // Safe from any thread: aborts the operation in flight and every later one.
    void cancel();
    void close();
    bool is_open() const { return socket_.is_open(); }

  private:
    enum class Op { connect, write, read, wait };
    template <typename Start>
    void run_until(Clock::time_point deadline, Op op, Start start);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace kesta::instruments::visa
