#pragma once

#include <memory>

#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/session.hpp"
#include "instruments/visa/tcp_channel.hpp"

namespace kesta::instruments::visa {

// A raw TCP socket resource ("...::<port>::SOCKET"): replies end at the read
// termination, except blocks: a definite-length block ends at its length, an
// indefinite one ("#0") at the line end after which the instrument falls silent.
// Out of step after a time-out, it connects anew before its next operation,
// so an answer that comes late is never taken for the next one.
class SocketSession final : public Session {
  public:
    static std::unique_ptr<SocketSession> open(const std::string& resource_name,
                                               const ResourceAddress& address,
                                               std::chrono::milliseconds timeout);
    ~SocketSession() override;

  protected:
    void do_close() override;
    void do_cancel() override;
    void do_write(const std::string& bytes) override;
    std::string do_read() override;
    void do_read_raw(std::vector<std::uint8_t>& reply) override;
    void do_resync(std::chrono::milliseconds timeout) override;
    bool do_connection_closed() override { return channel_.peer_closed(); }

  private:
    SocketSession(std::string resource_name, ResourceAddress address)
        : Session(std::move(resource_name)), address_(std::move(address)) {}
    // Reads what has come, refusing a reply that grows past `limit` bytes.
    void fill(std::size_t limit = MAX_TEXT_REPLY_BYTES);
    void drop_block_terminator();
    std::size_t buffered() const { return end_ - begin_; }
    void take(std::size_t n, std::vector<std::uint8_t>& reply);
    void read_definite(std::size_t total, std::vector<std::uint8_t>& reply);
    void read_indefinite(std::size_t data_offset, std::vector<std::uint8_t>& reply);

    ResourceAddress address_;
    TcpChannel channel_;
    // Received bytes not yet answered are buffer_[begin_, end_).
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // A block's line end ("\n" or "\r\n") may arrive after the block; it
    // belongs to that reply and is dropped from the front of the next one.
    bool block_terminator_pending_ = false;
};

}  // namespace kesta::instruments::visa
