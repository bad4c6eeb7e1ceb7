/*
 * Sends RPC calls as framed records and matches replies by transaction id. call() writes the
 * request, opens records with begin() until one carries its id, and checks the reply header; the
 * caller then takes the results with read(), u32() or rest(). These get fragment marks from
 * next_fragment() and buffered bytes from refill(). The counters advance only after bytes have
 * arrived, so a read that throws leaves the place in the record intact.
 */
#include "instruments/visa/rpc_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa::rpc {

namespace {

constexpr std::uint32_t MSG_REPLY = 1;
constexpr std::uint32_t MSG_DENIED = 1;
constexpr std::size_t MAX_VERIFIER_BYTES = 400;
// Larger reads skip the buffer and land in the caller's memory.
constexpr std::size_t DIRECT_READ_BYTES = 16 * 1024;

[[noreturn]] void protocol_error(const std::string& what) {
    throw VisaError(VisaErrorCode::protocol_error, what);
}

}  // namespace

void RecordStream::call(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                        const XdrWriter& args, Clock::duration idle) {
    const std::uint32_t xid = ++xid_;
    XdrWriter message = call_header(xid, program, version, procedure);
    std::vector<std::uint8_t> framed;
    framed.reserve(4 + message.bytes().size() + args.bytes().size());
    XdrWriter mark;
    mark.u32(record_mark(message.bytes().size() + args.bytes().size()));
    framed.insert(framed.end(), mark.bytes().begin(), mark.bytes().end());
    framed.insert(framed.end(), message.bytes().begin(), message.bytes().end());
    framed.insert(framed.end(), args.bytes().begin(), args.bytes().end());
    channel_.write_all(framed, idle);
    while (true) {
        begin(idle);
        if (u32(idle) == xid) break;
        skip_rest(idle);  // the reply to an earlier call that timed out, or garbage
    }
    read_reply_header(idle);
}

void RecordStream::begin(Clock::duration idle) {
    if (in_record_) skip_rest(idle);
    // Set before the first mark arrives, so that a time-out while waiting counts as an unfinished
    // record.
    in_record_ = true;
    fragment_left_ = 0;
    last_fragment_ = false;
}

void RecordStream::read_reply_header(Clock::duration idle) {
    if (u32(idle) != MSG_REPLY) {
        skip_rest(idle);
        protocol_error("malformed RPC message: not a reply");
    }
    if (u32(idle) == MSG_DENIED) {
        skip_rest(idle);
        protocol_error("RPC call denied");
    }
    u32(idle);  // verifier flavour
    const std::size_t verifier = u32(idle);
    // Checked before the read because the array below holds no more. The record stays open after
    // this throw, and the next begin() skips what is left of it.
    if (verifier > MAX_VERIFIER_BYTES) protocol_error("malformed RPC message: verifier length");
    std::uint8_t ignored[MAX_VERIFIER_BYTES + 3];
    // Opaque data is padded to a multiple of four: a length of 5 reads 8 bytes, while the outer
    // remainder keeps a length of 8 at 8.
    read(std::span(ignored, verifier + (4 - verifier % 4) % 4), idle);
    const std::uint32_t stat = u32(idle);
    if (stat == ACCEPT_SUCCESS) return;
    if (stat == ACCEPT_PROG_MISMATCH) {
        const std::uint32_t low = u32(idle);
        const std::uint32_t high = u32(idle);
        skip_rest(idle);
        protocol_error("RPC program version not supported (versions " + std::to_string(low) +
                       " to " + std::to_string(high) + ")");
    }
    skip_rest(idle);
    protocol_error("RPC call not accepted (status " + std::to_string(stat) + ")");
}

void RecordStream::refill(Clock::duration idle) {
    // Called only with the buffer used up. Clearing both first leaves it empty if read_some
    // throws.
    pos_ = end_ = 0;
    end_ = channel_.read_some(buffer_, idle);
}

// Returns false once the last fragment's mark has been taken. A true result may come with an empty
// fragment, so callers test fragment_left_ again.
bool RecordStream::next_fragment(Clock::duration idle) {
    if (last_fragment_) return false;
    // The four mark bytes may be split over reads; the count is a member, so a time-out between
    // them loses none.
    while (mark_have_ < 4) {
        if (pos_ == end_) refill(idle);
        mark_[mark_have_++] = buffer_[pos_++];
    }
    mark_have_ = 0;
    const std::uint32_t mark = (std::uint32_t(mark_[0]) << 24) | (std::uint32_t(mark_[1]) << 16) |
                               (std::uint32_t(mark_[2]) << 8) | mark_[3];
    // The top bit flags the last fragment and the rest is the length: 0x80000010 is a final
    // fragment of 16 bytes.
    fragment_left_ = mark & 0x7FFFFFFFu;
    last_fragment_ = (mark & 0x80000000u) != 0;
    return true;
}

void RecordStream::read(std::span<std::uint8_t> dst, Clock::duration idle) {
    std::size_t done = 0;
    while (done < dst.size()) {
        if (fragment_left_ == 0) {
            if (!next_fragment(idle)) protocol_error("malformed RPC message: truncated");
            continue;
        }
        // Capped at the fragment's end, so the direct read below cannot swallow the next mark.
        const std::size_t want = std::min(dst.size() - done, fragment_left_);
        std::size_t n = 0;
        if (pos_ < end_) {
            n = std::min(want, end_ - pos_);
            std::memcpy(dst.data() + done, buffer_.data() + pos_, n);
            pos_ += n;
        } else if (want >= DIRECT_READ_BYTES) {
            n = channel_.read_some(dst.subspan(done, want), idle);
        } else {
            refill(idle);
            continue;
        }
        done += n;
        fragment_left_ -= n;
    }
}

std::uint32_t RecordStream::u32(Clock::duration idle) {
    std::uint8_t b[4];
    read(b, idle);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           b[3];
}

std::vector<std::uint8_t> RecordStream::rest(Clock::duration idle) {
    std::vector<std::uint8_t> out;
    while (fragment_left_ > 0 || next_fragment(idle)) {
        // Checked before the resize, so an oversized length in a mark allocates nothing.
        if (out.size() + fragment_left_ > MAX_RECORD_BYTES) {
            protocol_error("RPC record exceeds the size limit");
        }
        const std::size_t start = out.size();
        out.resize(start + fragment_left_);
        read(std::span(out).subspan(start), idle);
    }
    in_record_ = false;
    return out;
}

void RecordStream::skip_rest(Clock::duration idle) {
    while (fragment_left_ > 0 || next_fragment(idle)) {
        if (fragment_left_ == 0) continue;
        if (pos_ == end_) refill(idle);
        const std::size_t n = std::min(fragment_left_, end_ - pos_);
        pos_ += n;
        fragment_left_ -= n;
    }
    in_record_ = false;
}

}  // namespace kesta::instruments::visa::rpc
