#pragma once

#include <memory>

#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/session.hpp"
#include "instruments/visa/tcp_channel.hpp"

namespace kesta::instruments::visa {

// A raw TCP socket resource ("...::<port>::SOCKET"): replies end at the read
// termination, except definite-length blocks, which end at their length.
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
    std::vector<std::uint8_t> do_read_raw() override;

  private:
    explicit SocketSession(std::string resource_name) : Session(std::move(resource_name)) {}
    void fill(Clock::time_point deadline);
    void drop_block_terminator();

    TcpChannel channel_;
    std::vector<std::uint8_t> buffer_;
    // A block's trailing line end may arrive after the block; it belongs to
    // that reply and is dropped from the front of the next one.
    bool block_terminator_pending_ = false;
};

}  // namespace kesta::instruments::visa
