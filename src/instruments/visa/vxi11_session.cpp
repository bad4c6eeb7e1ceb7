/*
 * Talks VXI-11 to one instrument with ONC RPC calls over a single core connection. link() finds
 * the core port through the portmapper, connects, and stores the link id that writes, reads,
 * clears and the final destroy then carry. The calls share one stream, so a reply is read or
 * skipped to its end before the next call goes out. linked_ turns true only when link() succeeds;
 * writes and reads refuse to run without it, while do_resync() may set it up again.
 */
#include "instruments/visa/vxi11_session.hpp"

#include <algorithm>

#include "instruments/visa/block_header.hpp"
#include "instruments/visa/onc_rpc.hpp"
#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa {

namespace {

// The first request of a reply, before its header tells how much is coming.
constexpr std::size_t FIRST_READ_BYTES = 1024u * 1024u;
// One request never asks for more than this, whatever a header announces.
constexpr std::size_t MAX_READ_BYTES = 64u * 1024u * 1024u;
// Room for the line end after a block, so that it comes with the last request.
constexpr std::size_t BLOCK_TERMINATOR_BYTES = 2;
// A header not found in this many bytes is not coming: the reply is text.
constexpr std::size_t HEADER_SEARCH_BYTES = 256;

// Turns the one deadline shared by several steps into the time-out of the next step. The floor of
// 1 ms keeps a deadline that has already passed from giving a zero or negative time-out.
Clock::duration until(Clock::time_point deadline) {
    return std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
}

// The limits keep the cast from wrapping: a negative time-out becomes 0 and anything above
// 0x7FFFFFFF stays there, whereas 2^32 ms would otherwise turn into 0.
std::uint32_t milliseconds(std::chrono::milliseconds timeout) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout.count(), 0, 0x7FFFFFFF));
}

// A device time-out gets its own code because do_resync() gives up on a time-out but answers a
// device_error with a new link.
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
    rpc::RecordStream stream(portmapper);
    rpc::XdrWriter args;
    args.u32(rpc::VXI11_CORE_PROGRAM)
        .u32(rpc::VXI11_CORE_VERSION)
        .u32(rpc::IPPROTO_TCP_NUMBER)
        .u32(0);
    stream.call(rpc::PORTMAPPER_PROGRAM, rpc::PORTMAPPER_VERSION, rpc::PMAPPROC_GETPORT, args,
                until(deadline));
    const auto results = stream.rest(until(deadline));
    rpc::XdrReader reader(results);
    const std::uint32_t port = reader.u32();
    // The portmapper answers 0 for a program it does not know. Values over 65535 must be refused
    // before the cast, which would turn 65647 into port 111.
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
    std::unique_ptr<Vxi11Session> session(
        new Vxi11Session(resource_name, address, portmapper_port));
    session->set_timeout(timeout);
    session->link(Clock::now() + timeout);
    return session;
}

void Vxi11Session::link(Clock::time_point deadline) {
    // Cleared first, so that a failure in any later step leaves the session unlinked and the next
    // do_resync() goes straight to a new link.
    linked_ = false;
    const std::uint16_t core_port = vxi11_core_port(address_.host, portmapper_port_, deadline);
    core_.connect(address_.host, core_port, deadline);
    stream_.reset();

    rpc::XdrWriter args;
    args.i32(0x4B53).boolean(false).u32(0).string(address_.device);
    stream_.call(rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, rpc::CREATE_LINK, args,
                 until(deadline));
    const auto results = stream_.rest(until(deadline));
    rpc::XdrReader reader(results);
    check_device_error(reader.u32(), "create_link");
    link_id_ = reader.i32();
    reader.u32();  // abort port: aborts are not used
    // A limit of 0 falls back to 1024, since do_write() would otherwise cut empty chunks and never
    // advance; huge limits are held to 1 MiB.
    const std::uint32_t max_recv = reader.u32();
    // The device's limit for the data of one device_write.
    max_write_size_ = max_recv == 0 ? 1024u : std::min<std::uint32_t>(max_recv, 1u << 20);
    linked_ = true;
}

// Waits RPC_MARGIN longer than the time-out sent to the device, so that the device's own time-out
// error can arrive before the call gives up.
void Vxi11Session::device_clear(std::chrono::milliseconds timeout) {
    rpc::XdrWriter args;
    args.i32(link_id_).u32(0).u32(0).u32(milliseconds(timeout));
    stream_.call(rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, rpc::DEVICE_CLEAR, args,
                 timeout + RPC_MARGIN);
    const auto results = stream_.rest(timeout + RPC_MARGIN);
    rpc::XdrReader reader(results);
    check_device_error(reader.u32(), "device_clear");
}

void Vxi11Session::do_resync(std::chrono::milliseconds timeout) {
    if (linked_) {
        try {
            device_clear(timeout);
            return;
        } catch (const VisaError& e) {
            // A device that does not answer will not answer a new link either.
            if (e.code() == VisaErrorCode::timeout || e.code() == VisaErrorCode::cancelled) throw;
        }
    }
    link(Clock::now() + timeout);
}

Vxi11Session::~Vxi11Session() {
    // Must run in this destructor: once the base destructor runs, virtual calls no longer reach
    // do_close() here, and core_ and stream_ are gone.
    close();
}

void Vxi11Session::do_close() {
    if (linked_) {
        // Cleared before the call, so a second close does not send destroy_link again even if this
        // one fails.
        linked_ = false;
        try {
            rpc::XdrWriter args;
            args.i32(link_id_);
            const auto idle = std::min(timeout_, std::chrono::milliseconds(1000));
            stream_.call(rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, rpc::DESTROY_LINK, args,
                         idle);
            stream_.skip_rest(idle);
        } catch (const VisaError&) {
            // The link dies with the connection anyway.
        }
    }
    core_.close();
}

void Vxi11Session::do_cancel() {
    // May run on another thread while a call is in flight, so it touches only core_, whose
    // cancel() allows that.
    core_.cancel();
}

// Sends the message in chunks of at most max_write_size_, with END only on the last. With a limit
// of 1024, 2500 bytes go out as 1024, 1024 and 452. The loop tests at its end, so an empty message
// still sends one device_write with END.
void Vxi11Session::do_write(const std::string& bytes) {
    if (!linked_) throw VisaError(VisaErrorCode::closed, "session is closed");
    std::size_t offset = 0;
    do {
        const std::size_t chunk = std::min<std::size_t>(max_write_size_, bytes.size() - offset);
        const bool last = offset + chunk == bytes.size();
        rpc::XdrWriter args;
        args.i32(link_id_)
            .u32(milliseconds(timeout_))
            .u32(0)
            .u32(last ? rpc::FLAG_END : 0)
            .opaque({reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, chunk});
        stream_.call(rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, rpc::DEVICE_WRITE, args,
                     timeout_ + RPC_MARGIN);
        const auto results = stream_.rest(timeout_ + RPC_MARGIN);
        rpc::XdrReader reader(results);
        check_device_error(reader.u32(), "device_write");
        const std::uint32_t written = reader.u32();
        // No progress on a non-empty chunk would repeat the same call forever.
        if (written == 0 && chunk > 0) {
            throw VisaError(VisaErrorCode::io_error, "device_write accepted no data");
        }
        // The device may take less than it was sent; the remainder then goes out in the next
        // round. The min keeps offset within the message, as bytes.size() - offset would wrap
        // otherwise.
        offset += std::min<std::size_t>(written, chunk);
    } while (offset < bytes.size());
}

std::uint32_t Vxi11Session::device_read(std::vector<std::uint8_t>& reply, std::size_t& filled,
                                        std::size_t request, std::size_t limit) {
    rpc::XdrWriter args;
    args.i32(link_id_)
        .u32(static_cast<std::uint32_t>(request))
        .u32(milliseconds(timeout_))
        .u32(0)
        .u32(0)
        .u32(0);
    // The device answers by its own time-out; the call waits a little longer for that answer.
    const auto idle = timeout_ + RPC_MARGIN;
    stream_.call(rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, rpc::DEVICE_READ, args, idle);
    // The error is kept until the whole reply has been consumed, so that the stream is ready for
    // the next call when check_device_error() throws. The size limit below skips the rest before
    // its throw for the same reason.
    const std::uint32_t error = stream_.u32(idle);
    const std::uint32_t reason = stream_.u32(idle);
    const std::size_t length = stream_.u32(idle);
    if (filled + length > limit) {
        stream_.skip_rest(timeout_);
        throw VisaError(VisaErrorCode::protocol_error, "reply exceeds the size limit");
    }
    if (reply.size() < filled + length) reply.resize(filled + length);
    stream_.read(std::span(reply).subspan(filled, length), timeout_);
    filled += length;
    stream_.skip_rest(timeout_);  // the opaque's padding
    check_device_error(error, "device_read");
    return reason;
}

void Vxi11Session::do_read_raw(std::vector<std::uint8_t>& reply) {
    if (!linked_) throw VisaError(VisaErrorCode::closed, "session is closed");
    // The reply's old contents are overwritten, so it only grows when it must.
    std::size_t filled = 0;
    std::size_t expected = 0;  // bytes up to the end of a definite block, once its header is read
    bool header_known = false;
    // Text until a block header says otherwise.
    std::size_t limit = MAX_TEXT_REPLY_BYTES;
    auto progress = Clock::now();
    while (true) {
        // Until a header gives a length, ask for 1 MiB. For "#75000000" the block ends at 9 +
        // 5000000 = 5000009; after a first read of 1048576 bytes the next request is 3951433 + 2 =
        // 3951435.
        std::size_t request = FIRST_READ_BYTES;
        if (expected > filled) {
            request = std::min(expected - filled + BLOCK_TERMINATOR_BYTES, MAX_READ_BYTES);
        }
        const std::size_t before = filled;
        const std::uint32_t reason = device_read(reply, filled, request, limit);
        // The header may be split over several short reads, so the parse starts again from the
        // first byte until it finds a block or 256 bytes have come.
        if (!header_known) {
            const BlockHeader header = parse_block_header({reply.data(), filled});
            if (header.kind == BlockHeader::Kind::definite) {
                expected = header.data_offset + header.length;
                if (expected > MAX_BLOCK_REPLY_BYTES) {
                    throw VisaError(VisaErrorCode::protocol_error,
                                    "block length exceeds the size limit");
                }
                // One allocation for the whole block, not one per request.
                if (reply.size() < expected + BLOCK_TERMINATOR_BYTES) {
                    reply.resize(expected + BLOCK_TERMINATOR_BYTES);
                }
            }
            if (header.kind == BlockHeader::Kind::definite ||
                header.kind == BlockHeader::Kind::indefinite)
                limit = MAX_BLOCK_REPLY_BYTES + BLOCK_TERMINATOR_BYTES;
            header_known = header.kind == BlockHeader::Kind::definite ||
                           header.kind == BlockHeader::Kind::indefinite ||
                           filled >= HEADER_SEARCH_BYTES;
        }
        // Only END closes a reply: a device may end a read early for its own reasons.
        if (reason & rpc::REASON_END) {
            // The buffer may be longer than the reply, from old contents or from the allocation
            // for the block, so it is cut to the bytes received.
            reply.resize(filled);
            return;
        }
        const auto now = Clock::now();
        // An answer without data or END does not count as progress; without this check a device
        // that keeps sending such answers would hold the loop forever.
        if (filled > before) {
            progress = now;
        } else if (now - progress >= timeout_) {
            throw VisaError(VisaErrorCode::timeout, "device_read timed out");
        }
    }
}

std::string Vxi11Session::do_read() {
    std::vector<std::uint8_t> raw;
    do_read_raw(raw);
    return strip_termination(std::string(raw.begin(), raw.end()));
}

}  // namespace kesta::instruments::visa
