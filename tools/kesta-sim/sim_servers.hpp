#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kesta-sim/sim_instrument.hpp"

namespace kesta::sim {

// Accepts TCP connections on `host`:`port` (port 0 picks one) and runs
// `session` on each; answers the bound port.
std::uint16_t serve_tcp(
    boost::asio::io_context& io, const std::string& host, std::uint16_t port,
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> session);

struct SocketServerOptions {
    // Commands end only at "\r\n" (a bare "\n" line is dropped unanswered)
    // and replies end with "\r\n".
    bool crlf_only = false;
    // Accepts connections and reads, never answers.
    bool silent = false;
};

// Serves `instrument` over a raw TCP socket; answers the bound port (port 0 picks one).
std::uint16_t serve_socket(boost::asio::io_context& io, std::shared_ptr<SimInstrument> instrument,
                           const std::string& host, std::uint16_t port,
                           SocketServerOptions options = {});

struct Vxi11ServerOptions {
    bool silent = false;  // the core channel never answers; the portmapper still does
    std::uint32_t max_recv_size = 1u << 20;  // the largest device_write the device takes
    std::uint32_t max_read_chunk = 0;  // caps each device_read below the request size; 0: no cap
};

// Serves `instrument` over VXI-11 on `host`: a version-2 portmapper on TCP
// and UDP at `portmapper_port` (0 picks one), and the core channel on a free
// TCP port. The core channel answers every procedure as an instrument
// without interrupt channel does: links, writes ended by END or a final
// "\n", reads whose reason says exactly why they ended, clear, status byte
// (MAV), trigger, remote/local, locks shared by all links with their
// time-outs; docmd is not supported. Answers the portmapper and core ports.
std::pair<std::uint16_t, std::uint16_t> serve_vxi11(boost::asio::io_context& io,
                                                    std::shared_ptr<SimInstrument> instrument,
                                                    const std::string& host,
                                                    std::uint16_t portmapper_port,
                                                    Vxi11ServerOptions options = {});

}  // namespace kesta::sim
