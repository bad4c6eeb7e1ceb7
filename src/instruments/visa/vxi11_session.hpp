#pragma once

#include <memory>

#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/rpc_stream.hpp"
#include "instruments/visa/session.hpp"
#include "instruments/visa/tcp_channel.hpp"

namespace kesta::instruments::visa {

// An instrument resource ("...::INSTR") over VXI-11: the core channel's
// port comes from the portmapper on `portmapper_port`, then one link is
// created for the session and destroyed when it closes. A reply ends with
// the device's END; a block's header sets the size of the next request.
// Out of step, it clears the device (its input and output queues) before
// its next operation, and makes a new link when the old one is lost.
class Vxi11Session final : public Session {
  public:
    static std::unique_ptr<Vxi11Session> open(const std::string& resource_name,
                                              const ResourceAddress& address,
                                              std::uint16_t portmapper_port,
                                              std::chrono::milliseconds timeout);
    ~Vxi11Session() override;

  protected:
    void do_close() override;
    void do_cancel() override;
    void do_write(const std::string& bytes) override;
    std::string do_read() override;
    void do_read_raw(std::vector<std::uint8_t>& reply) override;
    void do_resync(std::chrono::milliseconds timeout) override;
    bool do_connection_closed() override { return !linked_ || core_.peer_closed(); }

  private:
    Vxi11Session(std::string resource_name, ResourceAddress address, std::uint16_t portmapper_port)
        : Session(std::move(resource_name)),
          address_(std::move(address)),
          portmapper_port_(portmapper_port) {}
    // Connects the core channel and creates the link before `deadline`.
    void link(Clock::time_point deadline);
    void device_clear(std::chrono::milliseconds timeout);
    // One device_read of at most `request` bytes into `reply` from `filled`
    // on; answers its reason and advances `filled`. A reply that would grow
    // past `limit` bytes is refused before its data are stored.
    std::uint32_t device_read(std::vector<std::uint8_t>& reply, std::size_t& filled,
                              std::size_t request, std::size_t limit);

    ResourceAddress address_;
    std::uint16_t portmapper_port_;
    TcpChannel core_;
    rpc::RecordStream stream_{core_};
    std::int32_t link_id_ = 0;
    bool linked_ = false;
    std::uint32_t max_write_size_ = 1024;
};

// Asks the portmapper at host:portmapper_port for the TCP port of the VXI-11 core program.
std::uint16_t vxi11_core_port(const std::string& host, std::uint16_t portmapper_port,
                              Clock::time_point deadline);

}  // namespace kesta::instruments::visa
