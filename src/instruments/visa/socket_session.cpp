/*
 * Splits the byte stream of a TCP socket into replies. Bytes arrive through fill into buffer_, and
 * the readers consume them from begin_, so bytes beyond one reply stay there for the next read.
 * do_read looks for the termination alone, while do_read_raw first looks for a block header and
 * hands blocks to read_definite or read_indefinite. A definite block may leave its line end
 * unread, and both readers drop that before they look for a new reply.
 */
#include "instruments/visa/socket_session.hpp"

#include <algorithm>
#include <cstring>

#include "instruments/visa/block_header.hpp"
#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa {

namespace {

constexpr std::size_t READ_CHUNK = 64u * 1024u;
// An instrument sends a response message in one go, so a pause this long
// after a line end means that the line end closed an indefinite block.
constexpr auto INDEFINITE_BLOCK_SETTLE = std::chrono::milliseconds(200);

// The protocol_error code makes Session::in_step mark the session out of step, so the next
// operation starts on a new connection instead of in the middle of the refused reply.
[[noreturn]] void too_large() {
    throw VisaError(VisaErrorCode::protocol_error, "reply exceeds the size limit");
}

}  // namespace

std::unique_ptr<SocketSession> SocketSession::open(const std::string& resource_name,
                                                   const ResourceAddress& address,
                                                   std::chrono::milliseconds timeout) {
    std::unique_ptr<SocketSession> session(new SocketSession(resource_name, address));
    session->set_timeout(timeout);
    session->channel_.connect(address.host, address.port, Clock::now() + timeout);
    return session;
}

SocketSession::~SocketSession() {
    channel_.close();
}

void SocketSession::do_close() {
    channel_.close();
}

void SocketSession::do_cancel() {
    channel_.cancel();
}

void SocketSession::do_resync(std::chrono::milliseconds timeout) {
    // Unread bytes and a line end still awaited belong to the old connection. They go before the
    // connect, so a failed connect leaves none of them behind either.
    begin_ = end_ = 0;
    block_terminator_pending_ = false;
    channel_.connect(address_.host, address_.port, Clock::now() + timeout);
}

void SocketSession::do_write(const std::string& bytes) {
    channel_.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                       timeout_);
}

void SocketSession::fill(std::size_t limit) {
    if (buffered() > limit) too_large();
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > buffer_.size() / 2 || buffer_.size() - end_ < READ_CHUNK) {
        // Moving the unread bytes to the front changes begin_ and may be followed by a
        // reallocation, so callers must compute their iterators anew after a fill.
        std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    // The read below gets at least READ_CHUNK free bytes. With 10 unread bytes in a 64 KiB buffer
    // only 65,526 are free, so it doubles to 128 KiB. Growth stops at limit + READ_CHUNK, which is
    // still enough room because at most limit bytes are buffered.
    if (buffer_.size() - end_ < READ_CHUNK)
        buffer_.resize(std::min(std::max(2 * buffer_.size(), end_ + READ_CHUNK),
                                std::max(buffer_.size(), limit + READ_CHUNK)));
    end_ += channel_.read_some(std::span(buffer_).subspan(end_), timeout_);
}

void SocketSession::take(std::size_t n, std::vector<std::uint8_t>& reply) {
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    reply.assign(first, first + static_cast<std::ptrdiff_t>(n));
    begin_ += n;
}

void SocketSession::drop_block_terminator() {
    while (block_terminator_pending_) {
        if (buffered() == 0) {
            fill();
            continue;
        }
        const std::uint8_t first = buffer_[begin_];
        if (first == '\n') {
            begin_ += 1;
        } else if (first == '\r') {
            // A lone "\r" decides nothing: it may be half of a "\r\n" or the first byte of the
            // next reply. If no "\n" follows it, it is kept.
            if (buffered() < 2) {
                fill();
                continue;
            }
            if (buffer_[begin_ + 1] == '\n') begin_ += 2;
        }
        block_terminator_pending_ = false;
    }
}

std::string SocketSession::do_read() {
    drop_block_terminator();
    const std::string term = read_termination_.empty() ? std::string("\n") : read_termination_;
    std::size_t searched = 0;  // from begin_, which a fill may move
    while (true) {
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
        const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto it = std::search(first + static_cast<std::ptrdiff_t>(searched), last,
                                    term.begin(), term.end());
        if (it != last) {
            std::string line(first, it + static_cast<std::ptrdiff_t>(term.size()));
            begin_ += line.size();
            return strip_termination(std::move(line));
        }
        // The last term.size() - 1 bytes are searched again, as a termination may be split between
        // two reads. With "\r\n" and 5 bytes buffered the search resumes at offset 4, where a "\r"
        // may be waiting for its "\n".
        searched = buffered() >= term.size() ? buffered() - term.size() + 1 : 0;
        fill();
    }
}

void SocketSession::do_read_raw(std::vector<std::uint8_t>& reply) {
    drop_block_terminator();
    const std::string term = read_termination_.empty() ? std::string("\n") : read_termination_;
    while (true) {
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
        const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto line_end = std::search(first, last, term.begin(), term.end());
        // A "#" before the first line end starts a block whose header decides the end.
        const BlockHeader header = parse_block_header(
            {buffer_.data() + begin_, static_cast<std::size_t>(line_end - first)});
        const bool complete_line = line_end != last;
        switch (header.kind) {
            case BlockHeader::Kind::definite:
                // The total counts from begin_, so the reply keeps its header and whatever
                // precedes it. For "#15hello" the data start at 3 and are 5 long, which gives 8
                // bytes.
                return read_definite(header.data_offset + header.length, reply);
            case BlockHeader::Kind::indefinite:
                return read_indefinite(header.data_offset, reply);
            case BlockHeader::Kind::incomplete:
            case BlockHeader::Kind::none:
                if (complete_line) {
                    return take(static_cast<std::size_t>(line_end - first) + term.size(), reply);
                }
                break;
        }
        fill();
    }
}

void SocketSession::read_definite(std::size_t total, std::vector<std::uint8_t>& reply) {
    if (total > MAX_BLOCK_REPLY_BYTES) too_large();
    // The data go straight into the reply, not through the line buffer. Its
    // old contents are overwritten, so it only grows when it must.
    if (reply.size() < total) reply.resize(total);
    const std::size_t have = std::min(total, buffered());
    std::memcpy(reply.data(), buffer_.data() + begin_, have);
    begin_ += have;
    std::size_t done = have;
    while (done < total)
        done += channel_.read_some(std::span(reply).subspan(done, total - done), timeout_);
    // Cuts off what a longer earlier reply left behind the new one.
    reply.resize(total);
    block_terminator_pending_ = true;
    // Take the line end now if it is already here, so that nothing of this
    // reply is left behind for a reader that does not come back.
    if (buffered() == 0 && channel_.available() > 0) fill();
    // The condition lets drop_block_terminator run only when it can decide without waiting for
    // more bytes. A single "\r" stays pending until the next read.
    if (buffered() > 0 && (buffer_[begin_] == '\n' || buffered() >= 2)) drop_block_terminator();
}

void SocketSession::read_indefinite(std::size_t data_offset, std::vector<std::uint8_t>& reply) {
    while (true) {
        // A "\n" may also be a data byte, so it ends the block only when it is the last byte
        // received and nothing follows within 200 ms, or within the time-out if that is shorter.
        if (buffered() > data_offset && buffer_[end_ - 1] == '\n' &&
            !channel_.wait_readable(Clock::now() +
                                    std::min<Clock::duration>(INDEFINITE_BLOCK_SETTLE, timeout_))) {
            return take(buffered(), reply);
        }
        fill(MAX_BLOCK_REPLY_BYTES);
    }
}

}  // namespace kesta::instruments::visa
