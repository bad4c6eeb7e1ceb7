#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ONC RPC (RFC 5531) over TCP with record marking, and the XDR encoding of
// its messages: what the VXI-11 client and the simulator's server share.
namespace kesta::instruments::visa::rpc {

constexpr std::uint32_t PORTMAPPER_PROGRAM = 100000;
constexpr std::uint32_t PORTMAPPER_VERSION = 2;
constexpr std::uint32_t PMAPPROC_GETPORT = 3;
constexpr std::uint32_t IPPROTO_TCP_NUMBER = 6;

constexpr std::uint32_t VXI11_CORE_PROGRAM = 0x0607AF;
constexpr std::uint32_t VXI11_CORE_VERSION = 1;
constexpr std::uint32_t CREATE_LINK = 10;
constexpr std::uint32_t DEVICE_WRITE = 11;
constexpr std::uint32_t DEVICE_READ = 12;
constexpr std::uint32_t DEVICE_CLEAR = 15;
constexpr std::uint32_t DESTROY_LINK = 23;

// device_read reasons and device flags.
constexpr std::uint32_t REASON_REQCNT = 1;
constexpr std::uint32_t REASON_CHR = 2;
constexpr std::uint32_t REASON_END = 4;
constexpr std::uint32_t FLAG_END = 8;

// VXI-11 device error codes the client tells apart.
constexpr std::uint32_t DEVICE_ERR_NONE = 0;
constexpr std::uint32_t DEVICE_ERR_INVALID_LINK = 4;
constexpr std::uint32_t DEVICE_ERR_IO_TIMEOUT = 15;

// accept_stat of an accepted reply.
constexpr std::uint32_t ACCEPT_SUCCESS = 0;
constexpr std::uint32_t ACCEPT_PROG_UNAVAIL = 1;
constexpr std::uint32_t ACCEPT_PROG_MISMATCH = 2;  // followed by the lowest and highest version
constexpr std::uint32_t ACCEPT_PROC_UNAVAIL = 3;
constexpr std::uint32_t ACCEPT_GARBAGE_ARGS = 4;

// A record larger than this is refused rather than buffered.
constexpr std::size_t MAX_RECORD_BYTES = 64u * 1024u * 1024u;

class XdrWriter {
  public:
    XdrWriter& u32(std::uint32_t value);
    XdrWriter& i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
    XdrWriter& boolean(bool value) { return u32(value ? 1 : 0); }
    XdrWriter& opaque(std::span<const std::uint8_t> bytes);
    XdrWriter& string(std::string_view text);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Reads XDR values; any underrun or oversize length throws VisaError (protocol_error).
class XdrReader {
  public:
    explicit XdrReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    bool boolean() { return u32() != 0; }
    std::vector<std::uint8_t> opaque();
    std::string string();
    std::size_t remaining() const { return bytes_.size() - pos_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The 4-byte record mark of one last fragment of `length` bytes.
std::uint32_t record_mark(std::size_t length, bool last = true);
std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> body);

// A call message header with AUTH_NULL credentials; append the arguments after it.
XdrWriter call_header(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                      std::uint32_t procedure);

struct CallHeader {
    std::uint32_t xid = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t procedure = 0;
};
// Parses a call up to its arguments, which `reader` is then positioned at.
CallHeader parse_call(XdrReader& reader);

// An accepted reply header with the given accept_stat; append the results after it.
XdrWriter reply_header(std::uint32_t xid, std::uint32_t accept_stat = ACCEPT_SUCCESS);

}  // namespace kesta::instruments::visa::rpc
