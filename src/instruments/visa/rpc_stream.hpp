#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "instruments/visa/onc_rpc.hpp"
#include "instruments/visa/tcp_channel.hpp"

namespace kesta::instruments::visa::rpc {

// The client side of one ONC RPC connection over TCP. Replies are read in
// place, fragment by fragment, so a large result goes straight to where the
// caller wants it. The stream keeps its place inside a record across a
// time-out: the next call first skips what is left of the abandoned reply.
class RecordStream {
  public:
    explicit RecordStream(TcpChannel& channel) : channel_(channel) {}

    // Sends a call and waits for its reply, skipping replies to other calls;
    // leaves the stream at the reply's results. A denied or unaccepted call
    // throws VisaError (protocol_error).
    void call(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
              const XdrWriter& args, Clock::duration idle);

    // Exactly dst.size() bytes of the current record's results.
    void read(std::span<std::uint8_t> dst, Clock::duration idle);
    std::uint32_t u32(Clock::duration idle);
    // The rest of the current record, which ends it.
    std::vector<std::uint8_t> rest(Clock::duration idle);
    void skip_rest(Clock::duration idle);
    // Forgets the record it was in: the channel was connected anew.
    void reset() {
        pos_ = end_ = 0;
        in_record_ = false;
        fragment_left_ = 0;
        last_fragment_ = false;
        mark_have_ = 0;
    }

  private:
    void begin(Clock::duration idle);
    bool next_fragment(Clock::duration idle);
    void refill(Clock::duration idle);
    void read_reply_header(Clock::duration idle);

    TcpChannel& channel_;
    std::uint32_t xid_ = 0x4B530000u;
    // Received bytes not yet consumed are buffer_[pos_, end_).
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool in_record_ = false;
    std::size_t fragment_left_ = 0;
    bool last_fragment_ = false;
    std::uint8_t mark_[4] = {};
    std::size_t mark_have_ = 0;
};

}  // namespace kesta::instruments::visa::rpc
