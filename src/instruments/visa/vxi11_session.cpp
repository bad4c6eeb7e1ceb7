#include "instruments/visa/vxi11_session.hpp"

#include <algorithm>
#include <atomic>

#include "instruments/visa/onc_rpc.hpp"
#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa {

namespace {

constexpr std::uint32_t READ_REQUEST_SIZE = 1024u * 1024u;
constexpr std::size_t MAX_REPLY_BYTES = 256u * 1024u * 1024u;

std::uint32_t next_xid() {
    static std::atomic<std::uint32_t> xid{0x4B530000u};
    return ++xid;
}

std::uint32_t remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<std::uint32_t>(left) : 0u;
}

std::vector<std::uint8_t> read_record(TcpChannel& channel, Clock::time_point deadline) {
    std::vector<std::uint8_t> record;
    while (true) {
        std::uint8_t mark_bytes[4];
        channel.read_exact(mark_bytes, deadline);
        rpc::XdrReader mark_reader(mark_bytes);
        const std::uint32_t mark = mark_reader.u32();
        const std::size_t length = mark & 0x7FFFFFFFu;
        if (record.size() + length > rpc::MAX_RECORD_BYTES) {
            throw VisaError(VisaErrorCode::protocol_error, "RPC record exceeds the size limit");
        }
        const std::size_t start = record.size();
        record.resize(start + length);
        channel.read_exact(std::span(record).subspan(start), deadline);
        if (mark & 0x80000000u) return record;
    }
}

// One call; stale replies of calls that timed out earlier are skipped by xid.
std::vector<std::uint8_t> call(TcpChannel& channel, std::uint32_t program, std::uint32_t version,
                               std::uint32_t procedure, const rpc::XdrWriter& args,
                               Clock::time_point deadline) {
    const std::uint32_t xid = next_xid();
    rpc::XdrWriter message = rpc::call_header(xid, program, version, procedure);
    std::vector<std::uint8_t> body = message.take();
    body.insert(body.end(), args.bytes().begin(), args.bytes().end());
    channel.write_all(rpc::frame_record(body), deadline);
    while (true) {
        std::vector<std::uint8_t> record = read_record(channel, deadline);
        rpc::XdrReader reader(record);
        if (reader.u32() != xid) continue;
        rpc::XdrReader full(record);
        rpc::parse_reply(full);
        return {record.end() - static_cast<std::ptrdiff_t>(full.remaining()), record.end()};
    }
}

void check_device_error(std::uint32_t error, const char* what) {
    if (error == rpc::DEVICE_ERR_NONE) return;
    if (error == rpc::DEVICE_ERR_IO_TIMEOUT) {
        throw VisaError(VisaErrorCode::timeout, std::string(what) + " timed out");
    }
    throw VisaError(VisaErrorCode::device_error,
                    std::string(what) + " failed with device error " + std::to_string(error));
}

}  // namespace

std::uint16_t vxi11_core_port(const std::string& host, std::uint16_t portmapper_port,
                              Clock::time_point deadline) {
    TcpChannel portmapper;
    portmapper.connect(host, portmapper_port, deadline);
    rpc::XdrWriter args;
    args.u32(rpc::VXI11_CORE_PROGRAM)
        .u32(rpc::VXI11_CORE_VERSION)
        .u32(rpc::IPPROTO_TCP_NUMBER)
        .u32(0);
    const auto results = call(portmapper, rpc::PORTMAPPER_PROGRAM, rpc::PORTMAPPER_VERSION,
                              rpc::PMAPPROC_GETPORT, args, deadline);
    rpc::XdrReader reader(results);
    const std::uint32_t port = reader.u32();
    if (port == 0 || port > 65535) {
        throw VisaError(VisaErrorCode::connection_failed,
                        "no VXI-11 service registered at " + host);
    }
    return static_cast<std::uint16_t>(port);
}

std::unique_ptr<Vxi11Session> Vxi11Session::open(const std::string& resource_name,
                                                 const ResourceAddress& address,
                                                 std::uint16_t portmapper_port,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_ptr<Vxi11Session> session(new Vxi11Session(resource_name));
    session->set_timeout(timeout);
    const std::uint16_t core_port = vxi11_core_port(address.host, portmapper_port, deadline);
    session->core_.connect(address.host, core_port, deadline);

    rpc::XdrWriter args;
    args.i32(static_cast<std::int32_t>(next_xid() & 0x7FFFFFFF))
        .boolean(false)
        .u32(0)
        .string(address.device);
    const auto results = call(session->core_, rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION,
                              rpc::CREATE_LINK, args, deadline);
    rpc::XdrReader reader(results);
    check_device_error(reader.u32(), "create_link");
    session->link_id_ = reader.i32();
    reader.u32();  // abort port: aborts are not used
    const std::uint32_t max_recv = reader.u32();
    session->max_write_size_ = max_recv == 0 ? 1024u : std::min<std::uint32_t>(max_recv, 1u << 20);
    session->linked_ = true;
    return session;
}

Vxi11Session::~Vxi11Session() {
    close();
}

void Vxi11Session::do_close() {
    if (linked_) {
        linked_ = false;
        try {
            rpc::XdrWriter args;
            args.i32(link_id_);
            const auto deadline =
                Clock::now() + std::min(timeout_, std::chrono::milliseconds(1000));
            call(core_, rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, rpc::DESTROY_LINK, args,
                 deadline);
        } catch (const VisaError&) {
            // The link dies with the connection anyway.
        }
    }
    core_.close();
}

void Vxi11Session::do_cancel() {
    core_.cancel();
}

void Vxi11Session::do_write(const std::string& bytes) {
    if (!linked_) throw VisaError(VisaErrorCode::closed, "session is closed");
    const auto deadline = Clock::now() + timeout_;
    std::size_t offset = 0;
    do {
        const std::size_t chunk = std::min<std::size_t>(max_write_size_, bytes.size() - offset);
        const bool last = offset + chunk == bytes.size();
        rpc::XdrWriter args;
        args.i32(link_id_)
            .u32(remaining_ms(deadline))
            .u32(0)
            .u32(last ? rpc::FLAG_END : 0)
            .opaque({reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, chunk});
        const auto results = call(core_, rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION,
                                  rpc::DEVICE_WRITE, args, deadline);
        rpc::XdrReader reader(results);
        check_device_error(reader.u32(), "device_write");
        const std::uint32_t written = reader.u32();
        if (written == 0 && chunk > 0) {
            throw VisaError(VisaErrorCode::io_error, "device_write accepted no data");
        }
        offset += std::min<std::size_t>(written, chunk);
    } while (offset < bytes.size());
}

std::vector<std::uint8_t> Vxi11Session::do_read_raw() {
    if (!linked_) throw VisaError(VisaErrorCode::closed, "session is closed");
    const auto deadline = Clock::now() + timeout_;
    std::vector<std::uint8_t> reply;
    while (true) {
        rpc::XdrWriter args;
        args.i32(link_id_).u32(READ_REQUEST_SIZE).u32(remaining_ms(deadline)).u32(0).u32(0).u32(0);
        const auto results = call(core_, rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION,
                                  rpc::DEVICE_READ, args, deadline);
        rpc::XdrReader reader(results);
        check_device_error(reader.u32(), "device_read");
        const std::uint32_t reason = reader.u32();
        const std::vector<std::uint8_t> data = reader.opaque();
        if (reply.size() + data.size() > MAX_REPLY_BYTES) {
            throw VisaError(VisaErrorCode::protocol_error, "reply exceeds the size limit");
        }
        reply.insert(reply.end(), data.begin(), data.end());
        // Only END closes a reply; a full request (REQCNT) means more is waiting.
        if (reason & (rpc::REASON_END | rpc::REASON_CHR)) return reply;
        if (Clock::now() >= deadline) {
            throw VisaError(VisaErrorCode::timeout, "device_read timed out");
        }
    }
}

std::string Vxi11Session::do_read() {
    const std::vector<std::uint8_t> raw = do_read_raw();
    std::string text(raw.begin(), raw.end());
    const std::string& term = read_termination_;
    if (!term.empty() && text.size() >= term.size() &&
        text.compare(text.size() - term.size(), term.size(), term) == 0) {
        text.resize(text.size() - term.size());
    }
    return text;
}

}  // namespace kesta::instruments::visa
