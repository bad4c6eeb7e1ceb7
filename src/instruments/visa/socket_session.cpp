#include "instruments/visa/socket_session.hpp"

#include <algorithm>

#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa {

namespace {

// A reply larger than this is a runaway peer, not an instrument.
constexpr std::size_t MAX_REPLY_BYTES = 256u * 1024u * 1024u;

bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::unique_ptr<SocketSession> SocketSession::open(const std::string& resource_name,
                                                   const ResourceAddress& address,
                                                   std::chrono::milliseconds timeout) {
    std::unique_ptr<SocketSession> session(new SocketSession(resource_name));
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

void SocketSession::do_write(const std::string& bytes) {
    channel_.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                       Clock::now() + timeout_);
}

void SocketSession::fill(Clock::time_point deadline) {
    if (buffer_.size() > MAX_REPLY_BYTES) {
        buffer_.clear();
        throw VisaError(VisaErrorCode::protocol_error, "reply exceeds the size limit");
    }
    std::uint8_t chunk[65536];
    const std::size_t n = channel_.read_some(chunk, deadline);
    buffer_.insert(buffer_.end(), chunk, chunk + n);
}

void SocketSession::drop_block_terminator() {
    if (!block_terminator_pending_ || buffer_.empty()) return;
    const std::string& term = read_termination_.empty() ? std::string("\n") : read_termination_;
    const std::size_t k = std::min(term.size(), buffer_.size());
    if (!std::equal(term.begin(), term.begin() + static_cast<std::ptrdiff_t>(k), buffer_.begin())) {
        block_terminator_pending_ = false;
        return;
    }
    if (buffer_.size() < term.size()) return;  // the rest of it is still on its way
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(term.size()));
    block_terminator_pending_ = false;
}

std::string SocketSession::do_read() {
    const auto deadline = Clock::now() + timeout_;
    const std::string term = read_termination_.empty() ? std::string("\n") : read_termination_;
    std::size_t searched = 0;
    while (true) {
        drop_block_terminator();
        auto it = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(searched),
                              buffer_.end(), term.begin(), term.end());
        if (it != buffer_.end()) {
            std::string line(buffer_.begin(), it);
            buffer_.erase(buffer_.begin(), it + static_cast<std::ptrdiff_t>(term.size()));
            return line;
        }
        searched = buffer_.size() >= term.size() ? buffer_.size() - term.size() + 1 : 0;
        fill(deadline);
    }
}

std::vector<std::uint8_t> SocketSession::do_read_raw() {
    const auto deadline = Clock::now() + timeout_;
    const std::string term = read_termination_.empty() ? std::string("\n") : read_termination_;
    while (true) {
        drop_block_terminator();
        // A "#" before the first line end starts a block whose length decides the end.
        const auto line_end = std::search(buffer_.begin(), buffer_.end(), term.begin(), term.end());
        const auto hash = std::find(buffer_.begin(), line_end, std::uint8_t('#'));
        if (hash != line_end) {
            const std::size_t pos = static_cast<std::size_t>(hash - buffer_.begin());
            if (pos + 1 >= buffer_.size()) {
                fill(deadline);
                continue;
            }
            const std::uint8_t n_char = buffer_[pos + 1];
            if (is_digit(n_char) && n_char != '0') {
                const std::size_t digits = n_char - '0';
                if (pos + 2 + digits > buffer_.size()) {
                    fill(deadline);
                    continue;
                }
                std::size_t length = 0;
                bool numeric = true;
                for (std::size_t i = 0; i < digits; ++i) {
                    const std::uint8_t c = buffer_[pos + 2 + i];
                    numeric = numeric && is_digit(c);
                    length = length * 10 + (c - '0');
                }
                if (numeric) {
                    if (length > MAX_REPLY_BYTES) {
                        buffer_.clear();
                        throw VisaError(VisaErrorCode::protocol_error,
                                        "block length exceeds the size limit");
                    }
                    const std::size_t end = pos + 2 + digits + length;
                    while (buffer_.size() < end)
                        fill(deadline);
                    std::vector<std::uint8_t> reply(
                        buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
                    buffer_.erase(buffer_.begin(),
                                  buffer_.begin() + static_cast<std::ptrdiff_t>(end));
                    block_terminator_pending_ = true;
                    if (buffer_.size() < term.size()) {
                        std::size_t waiting = channel_.available();
                        while (waiting > 0 && buffer_.size() < term.size()) {
                            fill(deadline);
                            waiting = channel_.available();
                        }
                    }
                    drop_block_terminator();
                    return reply;
                }
            }
        }
        if (line_end != buffer_.end()) {
            const auto end = line_end + static_cast<std::ptrdiff_t>(term.size());
            std::vector<std::uint8_t> reply(buffer_.begin(), end);
            buffer_.erase(buffer_.begin(), end);
            return reply;
        }
        fill(deadline);
    }
}

}  // namespace kesta::instruments::visa
