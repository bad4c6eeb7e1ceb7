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

  private:
    explicit Vxi11Session(std::string resource_name) : Session(std::move(resource_name)) {}
    // One device_read of at most `request` bytes into `reply` from `filled`
    // on; answers its reason and advances `filled`. A reply that would grow
    // past `limit` bytes is refused before its data are stored.
    std::uint32_t device_read(std::vector<std::uint8_t>& reply, std::size_t& filled,
                              std::size_t request, std::size_t limit);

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
