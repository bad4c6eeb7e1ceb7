#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// An instrument that behaves as awkward real ones do, for the transport
// tests. It is written from the protocols (raw socket lines, ONC RPC record
// marking, VXI-11 core procedures) and shares no code with the client or
// with kesta-sim's servers, so a misreading common to both cannot hide.
namespace kesta::testing {

using Ms = std::chrono::milliseconds;

// One reply and the way it leaves the instrument.
struct AwkwardReply {
    std::string bytes;
    Ms delay{0};            // before its first byte
    std::size_t chunk = 0;  // sent in pieces of this size (0: at once) ...
    Ms chunk_pause{0};      // ... with this pause after each piece
    // One pause after this many bytes (on VXI-11: of the first reply record
    // carrying the message, record mark included); then the rest, or a hang-up.
    std::size_t stall_at = std::string::npos;
    Ms stall{0};
    bool close_at_stall = false;
};

// The reply to one received message (its line end removed), or none.
using Responder = std::function<std::optional<AwkwardReply>(const std::string& message)>;

// A raw-socket instrument on 127.0.0.1: commands end at "\n" (a "\r" before
// it is dropped); each connection answers its commands in order. Answers the port.
std::uint16_t serve_awkward_socket(boost::asio::io_context& io, Responder responder);

struct AwkwardVxi11Options {
    std::size_t fragment = 0;      // every reply record in fragments of this size (0: one)
    std::size_t read_chunk = 0;    // a device_read answers at most this much (0: the request)
    bool wrong_xid_first = false;  // every reply is preceded by a well-formed one for another xid
    std::uint32_t max_recv_size = 4096;
};

struct AwkwardVxi11Ports {
    std::uint16_t portmapper = 0;
    std::uint16_t core = 0;
};

// A VXI-11 instrument on 127.0.0.1: a TCP portmapper (GETPORT only) and the
// core channel. A message ends with END or a final "\n"; a read ends with END
// only at the end of a reply, and REQCNT only when the request was filled.
AwkwardVxi11Ports serve_awkward_vxi11(boost::asio::io_context& io, Responder responder,
                                      AwkwardVxi11Options options = {});

}  // namespace kesta::testing
