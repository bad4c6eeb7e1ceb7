#include "kesta-sim/sim_servers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>

#include "instruments/visa/onc_rpc.hpp"
#include "instruments/visa/visa_error.hpp"

namespace kesta::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace rpc = instruments::visa::rpc;

namespace {

tcp::acceptor make_acceptor(asio::io_context& io, const std::string& host, std::uint16_t port) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor;
}

template <typename Session>
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Session session) {
    while (true) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> socket_session(tcp::socket socket, std::shared_ptr<SimInstrument> instrument,
                                     SocketServerOptions options) {
    std::string pending;
    char chunk[4096];
    const std::string term = options.crlf_only ? "\r\n" : "\n";
    while (true) {
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (options.silent) continue;
        pending.append(chunk, n);
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            const bool had_cr = !line.empty() && line.back() == '\r';
            if (had_cr) line.pop_back();
            if (options.crlf_only && !had_cr) continue;
            if (auto reply = instrument->execute(line)) {
                const std::string out = *reply + term;
                co_await asio::async_write(socket, asio::buffer(out),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
        }
        if (pending.size() > (1u << 20)) pending.clear();
    }
}

// Reads one RPC record; nullopt when the peer went away or sent garbage.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_record(tcp::socket& socket) {
    std::vector<std::uint8_t> record;
    while (true) {
        std::uint8_t mark[4];
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(mark),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        const std::uint32_t value = (std::uint32_t(mark[0]) << 24) |
                                    (std::uint32_t(mark[1]) << 16) | (std::uint32_t(mark[2]) << 8) |
                                    mark[3];
        const std::size_t length = value & 0x7FFFFFFFu;
        if (record.size() + length > rpc::MAX_RECORD_BYTES) co_return std::nullopt;
        const std::size_t start = record.size();
        record.resize(start + length);
        co_await asio::async_read(socket, asio::buffer(record.data() + start, length),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        if (value & 0x80000000u) co_return record;
    }
}

asio::awaitable<bool> send_reply(tcp::socket& socket, rpc::XdrWriter reply) {
    const auto framed = rpc::frame_record(reply.bytes());
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(framed),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> portmapper_session(tcp::socket socket, std::uint16_t core_port) {
    while (auto record = co_await read_record(socket)) {
        try {
            rpc::XdrReader reader(*record);
            const auto call = rpc::parse_call(reader);
            if (call.program != rpc::PORTMAPPER_PROGRAM) {
                co_await send_reply(socket, rpc::reply_header(call.xid, rpc::ACCEPT_PROG_UNAVAIL));
                continue;
            }
            if (call.procedure == 0) {
                co_await send_reply(socket, rpc::reply_header(call.xid));
                continue;
            }
            if (call.procedure != rpc::PMAPPROC_GETPORT) {
                co_await send_reply(socket, rpc::reply_header(call.xid, rpc::ACCEPT_PROC_UNAVAIL));
                continue;
            }
            const std::uint32_t program = reader.u32();
            const std::uint32_t version = reader.u32();
            const std::uint32_t protocol = reader.u32();
            const bool known = program == rpc::VXI11_CORE_PROGRAM &&
                               version == rpc::VXI11_CORE_VERSION &&
                               protocol == rpc::IPPROTO_TCP_NUMBER;
            rpc::XdrWriter reply = rpc::reply_header(call.xid);
            reply.u32(known ? core_port : 0);
            if (!co_await send_reply(socket, std::move(reply))) co_return;
        } catch (const instruments::visa::VisaError&) {
            co_return;  // garbage: drop the connection
        }
    }
}

struct Link {
    std::string input;
    std::deque<std::uint8_t> output;
};

asio::awaitable<void> core_session(tcp::socket socket, std::shared_ptr<SimInstrument> instrument,
                                   Vxi11ServerOptions options) {
    std::map<std::int32_t, Link> links;
    std::int32_t next_link = 1;
    asio::steady_timer timer(socket.get_executor());
    while (auto record = co_await read_record(socket)) {
        if (options.silent) continue;
        try {
            rpc::XdrReader reader(*record);
            const auto call = rpc::parse_call(reader);
            if (call.program != rpc::VXI11_CORE_PROGRAM) {
                co_await send_reply(socket, rpc::reply_header(call.xid, rpc::ACCEPT_PROG_UNAVAIL));
                continue;
            }
            rpc::XdrWriter reply = rpc::reply_header(call.xid);
            switch (call.procedure) {
                case rpc::CREATE_LINK: {
                    reader.i32();      // client id
                    reader.boolean();  // lock device
                    reader.u32();      // lock timeout
                    reader.string();   // device name: every name reaches the one instrument
                    const std::int32_t id = next_link++;
                    links[id];
                    reply.u32(rpc::DEVICE_ERR_NONE).i32(id).u32(0).u32(options.max_recv_size);
                    break;
                }
                case rpc::DEVICE_WRITE: {
                    const std::int32_t id = reader.i32();
                    reader.u32();  // io timeout
                    reader.u32();  // lock timeout
                    const std::uint32_t flags = reader.u32();
                    const auto data = reader.opaque();
                    auto it = links.find(id);
                    if (it == links.end()) {
                        reply.u32(rpc::DEVICE_ERR_INVALID_LINK).u32(0);
                        break;
                    }
                    it->second.input.append(data.begin(), data.end());
                    if (flags & rpc::FLAG_END) {
                        std::string message = std::move(it->second.input);
                        it->second.input.clear();
                        while (!message.empty() &&
                               (message.back() == '\n' || message.back() == '\r')) {
                            message.pop_back();
                        }
                        if (auto answer = instrument->execute(message)) {
                            *answer += '\n';
                            it->second.output.insert(it->second.output.end(), answer->begin(),
                                                     answer->end());
                        }
                    }
                    reply.u32(rpc::DEVICE_ERR_NONE).u32(static_cast<std::uint32_t>(data.size()));
                    break;
                }
                case rpc::DEVICE_READ: {
                    const std::int32_t id = reader.i32();
                    const std::uint32_t request_size = reader.u32();
                    const std::uint32_t io_timeout = reader.u32();
                    auto it = links.find(id);
                    if (it == links.end()) {
                        reply.u32(rpc::DEVICE_ERR_INVALID_LINK).u32(0).u32(0);
                        break;
                    }
                    if (it->second.output.empty()) {
                        // Nothing to say: the device waits out the time-out, as a real one does.
                        timer.expires_after(
                            std::chrono::milliseconds(std::min(io_timeout, 60000u)));
                        boost::system::error_code ec;
                        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                        reply.u32(rpc::DEVICE_ERR_IO_TIMEOUT).u32(0).u32(0);
                        break;
                    }
                    auto& out = it->second.output;
                    std::size_t n = std::min<std::size_t>(request_size, out.size());
                    if (options.max_read_chunk > 0) {
                        n = std::min<std::size_t>(n, options.max_read_chunk);
                    }
                    std::vector<std::uint8_t> data(out.begin(),
                                                   out.begin() + static_cast<std::ptrdiff_t>(n));
                    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
                    reply.u32(rpc::DEVICE_ERR_NONE)
                        .u32(out.empty() ? rpc::REASON_END : rpc::REASON_REQCNT)
                        .opaque(data);
                    break;
                }
                case rpc::DESTROY_LINK: {
                    const std::int32_t id = reader.i32();
                    reply.u32(links.erase(id) ? rpc::DEVICE_ERR_NONE
                                              : rpc::DEVICE_ERR_INVALID_LINK);
                    break;
                }
                default:
                    reply = rpc::reply_header(call.xid, rpc::ACCEPT_PROC_UNAVAIL);
                    break;
            }
            if (!co_await send_reply(socket, std::move(reply))) co_return;
        } catch (const instruments::visa::VisaError&) {
            co_return;
        }
    }
}

}  // namespace

std::uint16_t serve_socket(asio::io_context& io, std::shared_ptr<SimInstrument> instrument,
                           const std::string& host, std::uint16_t port,
                           SocketServerOptions options) {
    tcp::acceptor acceptor = make_acceptor(io, host, port);
    const std::uint16_t bound = acceptor.local_endpoint().port();
    asio::co_spawn(io,
                   accept_loop(std::move(acceptor),
                               [instrument, options](tcp::socket s) {
                                   return socket_session(std::move(s), instrument, options);
                               }),
                   asio::detached);
    return bound;
}

std::pair<std::uint16_t, std::uint16_t> serve_vxi11(asio::io_context& io,
                                                    std::shared_ptr<SimInstrument> instrument,
                                                    const std::string& host,
                                                    std::uint16_t portmapper_port,
                                                    Vxi11ServerOptions options) {
    tcp::acceptor core = make_acceptor(io, host, 0);
    tcp::acceptor portmapper = make_acceptor(io, host, portmapper_port);
    const std::uint16_t core_port = core.local_endpoint().port();
    const std::uint16_t pm_port = portmapper.local_endpoint().port();
    asio::co_spawn(io,
                   accept_loop(std::move(portmapper),
                               [core_port](tcp::socket s) {
                                   return portmapper_session(std::move(s), core_port);
                               }),
                   asio::detached);
    asio::co_spawn(io,
                   accept_loop(std::move(core),
                               [instrument, options](tcp::socket s) {
                                   return core_session(std::move(s), instrument, options);
                               }),
                   asio::detached);
    return {pm_port, core_port};
}

}  // namespace kesta::sim
