/*
 * Fakes two kinds of instrument on loopback TCP ports: one takes newline-terminated commands on a
 * plain socket, the other speaks VXI-11 over ONC RPC and has a portmapper beside its core channel.
 * Both pass complete commands to the caller's Responder and send the reply with the delays, small
 * pieces, stalls or hang-up that its AwkwardReply asks for. A listener coroutine starts one
 * coroutine per connection, which owns that connection's state. Nothing is served until the caller
 * runs the io_context.
 */
#include "awkward_instrument.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace kesta::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Makes an awaited operation report failure through ec instead of throwing, so a peer that hangs
// up ends a coroutine by a plain return. The token refers to ec, which has to live until the await
// is over.
constexpr auto use_ec = [](boost::system::error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
};

asio::awaitable<void> pause(Ms how_long) {
    // Zero or less returns without suspending, so an unset pause costs no turn of the loop.
    if (how_long.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    boost::system::error_code ec;
    co_await timer.async_wait(use_ec(ec));
}

// Port 0 lets the system pick a free port, which callers read back from local_endpoint(). The
// constructor also binds and listens, so clients can connect before the first accept.
tcp::acceptor loopback_acceptor(asio::io_context& io) {
    return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Writes `bytes` with the reply's timing; false when the peer is gone or the
// reply hangs up. `stall` is taken by the first call that reaches stall_at.
asio::awaitable<bool> send_paced(tcp::socket& socket, const Bytes& bytes, const AwkwardReply& how,
                                 bool& stall_pending) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A write is cut to the chunk size and then cut again to end exactly at the stall. Ten
        // bytes with chunk 4 and stall_at 6 go out as 4, 2 and, after the stall, 4.
        std::size_t n = bytes.size() - sent;
        if (how.chunk > 0) n = std::min(n, how.chunk);
        if (stall_pending && how.stall_at != std::string::npos && how.stall_at > sent) {
            n = std::min(n, how.stall_at - sent);
        }
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(bytes.data() + sent, n), use_ec(ec));
        if (ec) co_return false;
        sent += n;
        // The stall takes the place of the chunk pause at this point. A stall_at of 0 or beyond
        // the last byte is never met here, and the flag then stays set.
        if (stall_pending && sent == how.stall_at) {
            stall_pending = false;
            co_await pause(how.stall);
            if (how.close_at_stall) {
                socket.close(ec);
                co_return false;
            }
        } else if (how.chunk > 0 && sent < bytes.size()) {
            co_await pause(how.chunk_pause);
        }
    }
    co_return true;
}

asio::awaitable<void> socket_connection(tcp::socket socket, Responder responder) {
    // Keeps a command that has arrived in part until a later read brings its newline.
    std::string pending;
    char chunk[4096];
    while (true) {
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), use_ec(ec));
        if (ec) co_return;
        pending.append(chunk, n);
        std::size_t newline;
        // One read may bring several commands. They are answered strictly in turn: the next is not
        // taken up until the previous reply has been sent with all its pauses.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string command = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!command.empty() && command.back() == '\r') command.pop_back();
            const std::optional<AwkwardReply> reply = responder(command);
            // No reply means silence; the connection stays open for the next command.
            if (!reply) continue;
            co_await pause(reply->delay);
            const Bytes bytes(reply->bytes.begin(), reply->bytes.end());
            // Set anew for each reply, so every reply with a stall goes through it.
            bool stall_pending = true;
            if (!co_await send_paced(socket, bytes, *reply, stall_pending)) co_return;
        }
    }
}

// --- ONC RPC and XDR, just as much as the instrument needs ---

void put_u32(Bytes& out, std::uint32_t v) {
    // Highest byte first, as XDR requires: 0x01020304 becomes 1, 2, 3, 4.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_opaque(Bytes& out, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // Pads with zeros to a multiple of four, which the length word does not count. Ten bytes get
    // two more; for eight the outer % 4 turns 4 into 0.
    out.resize(out.size() + (4 - data.size() % 4) % 4, 0);
}

// Reads XDR values in order. A read past the end gives zero or an empty string and clears ok,
// which nothing sets again, so a caller can read a row of fields and check once. It refers to the
// record, which must outlive it.
struct Cursor {
    const Bytes& bytes;
    std::size_t pos = 0;
    bool ok = true;
    std::uint32_t u32() {
        if (pos + 4 > bytes.size()) {
            ok = false;
            return 0;
        }
        const std::uint32_t v = (std::uint32_t(bytes[pos]) << 24) |
                                (std::uint32_t(bytes[pos + 1]) << 16) |
                                (std::uint32_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        pos += 4;
        return v;
    }
    std::string opaque() {
        const std::size_t n = u32();
        // The padding has to be skipped too, or the next field would be read from the wrong place.
        const std::size_t padded = n + (4 - n % 4) % 4;
        if (!ok || pos + padded > bytes.size()) {
            ok = false;
            return {};
        }
        std::string s(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += padded;
        return s;
    }
};

// An accepted, successful reply header for `xid`.
Bytes reply_header(std::uint32_t xid) {
    Bytes out;
    // The two zeros before SUCCESS are the verifier: its flavor and its empty length. The header
    // is six words, 24 bytes.
    for (std::uint32_t v :
         {xid, 1u /*REPLY*/, 0u /*MSG_ACCEPTED*/, 0u, 0u /*AUTH_NULL*/, 0u /*SUCCESS*/})
        put_u32(out, v);
    return out;
}

// The record of `body` in fragments of `fragment` bytes (0: one fragment).
Bytes frame(const Bytes& body, std::size_t fragment) {
    Bytes out;
    std::size_t offset = 0;
    // The body runs at least once, so an empty record still gets a final mark of length 0.
    do {
        const std::size_t n =
            fragment == 0 ? body.size() : std::min(fragment, body.size() - offset);
        const bool last = offset + n == body.size();
        // The top bit marks the last fragment and the other 31 hold the length. Ten bytes in
        // fragments of 4 get the marks 4, 4 and 0x80000002.
        put_u32(out, static_cast<std::uint32_t>(n) | (last ? 0x80000000u : 0u));
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                   body.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    } while (offset < body.size());
    return out;
}

// Joins fragments until one carries the last-fragment bit. A closed connection, a read error and
// an oversized record all give nullopt, on which the callers end the connection.
asio::awaitable<std::optional<Bytes>> read_record(tcp::socket& socket) {
    Bytes record;
    while (true) {
        std::uint8_t mark[4];
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(mark), use_ec(ec));
        if (ec) co_return std::nullopt;
        const std::uint32_t value = (std::uint32_t(mark[0]) << 24) |
                                    (std::uint32_t(mark[1]) << 16) | (std::uint32_t(mark[2]) << 8) |
                                    mark[3];
        const std::size_t length = value & 0x7FFFFFFFu;
        // Checked before the resize, because a mark can announce almost 2 GiB.
        if (record.size() + length > (16u << 20)) co_return std::nullopt;
        const std::size_t start = record.size();
        record.resize(start + length);
        co_await asio::async_read(socket, asio::buffer(record.data() + start, length), use_ec(ec));
        if (ec) co_return std::nullopt;
        if (value & 0x80000000u) co_return record;
    }
}

struct Call {
    std::uint32_t xid = 0;
    std::uint32_t procedure = 0;
};

// Leaves the cursor at the first procedure argument, where core_connection reads on. Program and
// version are skipped without a check.
std::optional<Call> parse_call(Cursor& in) {
    Call call;
    call.xid = in.u32();
    in.u32();  // CALL
    in.u32();  // RPC version
    in.u32();  // program
    in.u32();  // version
    call.procedure = in.u32();
    for (int i = 0; i < 2; ++i) {  // credentials, verifier
        // A flavor word comes before the opaque part.
        in.u32();
        in.opaque();
    }
    if (!in.ok) return std::nullopt;
    return call;
}

asio::awaitable<void> portmapper_connection(tcp::socket socket, std::uint16_t core_port) {
    while (auto record = co_await read_record(socket)) {
        Cursor in{*record};
        const auto call = parse_call(in);
        if (!call) co_return;
        Bytes body = reply_header(call->xid);
        // The same port is given whatever program the caller asks for.
        put_u32(body, call->procedure == 3 ? core_port : 0);  // GETPORT; anything else: 0
        const Bytes framed = frame(body, 0);
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(framed), use_ec(ec));
        if (ec) co_return;
    }
}

// A reply on its way out through one or more device_reads. offset counts the bytes handed over;
// the two flags make the delay and the stall happen once per reply, not once per read.
struct PendingReply {
    AwkwardReply how;
    std::size_t offset = 0;
    bool delayed = false;
    bool stall_pending = true;
};

// input gathers a message that arrives in several writes; output holds replies in the order of
// their commands until they are read.
struct Link {
    std::string input;
    std::deque<PendingReply> output;
};

constexpr std::uint32_t CREATE_LINK = 10, DEVICE_WRITE = 11, DEVICE_READ = 12, DESTROY_LINK = 23;
// The reasons are bits and may be combined: a read that fills the request with the last bytes of a
// reply reports 5.
constexpr std::uint32_t REASON_REQCNT = 1, REASON_END = 4, FLAG_END = 8;
constexpr std::uint32_t ERR_INVALID_LINK = 4, ERR_IO_TIMEOUT = 15;

asio::awaitable<void> core_connection(tcp::socket socket, Responder responder,
                                      AwkwardVxi11Options options) {
    // Links belong to this connection and vanish with it. Ids count upwards and are not reused
    // after a destroy.
    std::map<std::uint32_t, Link> links;
    std::uint32_t next_link = 7;
    while (auto record = co_await read_record(socket)) {
        Cursor in{*record};
        const auto call = parse_call(in);
        if (!call) co_return;
        Bytes results;
        AwkwardReply timing;  // plain, unless a device_read carries a paced reply
        bool stall = false;
        switch (call->procedure) {
            case CREATE_LINK: {
                // Client id, lock flag, lock timeout and device name are read past, so any device
                // name gets a link.
                in.u32();
                in.u32();
                in.u32();
                in.opaque();
                const std::uint32_t id = next_link++;
                links[id];
                // Error, link id, abort port and the largest write the client may send.
                for (std::uint32_t v : {0u, id, 0u, options.max_recv_size})
                    put_u32(results, v);
                break;
            }
            case DEVICE_WRITE: {
                const std::uint32_t id = in.u32();
                in.u32();
                in.u32();
                const std::uint32_t flags = in.u32();
                const std::string data = in.opaque();
                auto link = links.find(id);
                if (link == links.end()) {
                    put_u32(results, ERR_INVALID_LINK);
                    put_u32(results, 0);
                    break;
                }
                link->second.input += data;
                // A message is complete at the END flag or at a trailing newline. "*ID" without
                // the flag waits, and "N?\n" then completes it to "*IDN?".
                if ((flags & FLAG_END) || (!data.empty() && data.back() == '\n')) {
                    std::string message = std::move(link->second.input);
                    // A moved-from string has an unspecified value, so it is emptied before the
                    // next message is added.
                    link->second.input.clear();
                    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
                        message.pop_back();
                    // Without a reply nothing is queued, and a later device_read runs into its
                    // timeout.
                    if (auto reply = responder(message)) {
                        link->second.output.push_back({std::move(*reply)});
                    }
                }
                // The write is acknowledged without pacing; the delay of the reply is served when
                // it is read.
                put_u32(results, 0);
                put_u32(results, static_cast<std::uint32_t>(data.size()));
                break;
            }
            case DEVICE_READ: {
                const std::uint32_t id = in.u32();
                const std::uint32_t request = in.u32();
                const std::uint32_t io_timeout = in.u32();
                auto link = links.find(id);
                if (link == links.end()) {
                    for (std::uint32_t v : {ERR_INVALID_LINK, 0u, 0u})
                        put_u32(results, v);
                    break;
                }
                auto& output = link->second.output;
                if (output.empty()) {
                    // Waits as long as the client allows, at most five seconds, before reporting
                    // the timeout. Just this connection is held up.
                    co_await pause(Ms(std::min<std::uint32_t>(io_timeout, 5000)));
                    for (std::uint32_t v : {ERR_IO_TIMEOUT, 0u, 0u})
                        put_u32(results, v);
                    break;
                }
                // Stays valid across the pause below, since this coroutine alone changes the
                // queue.
                PendingReply& front = output.front();
                if (!front.delayed) {
                    front.delayed = true;
                    co_await pause(front.how.delay);
                }
                // The smallest of request, rest of the reply and read_chunk wins. Ten bytes with
                // read_chunk 4 and a request of 100 take three reads: 4, 4 and 2.
                std::size_t n =
                    std::min<std::size_t>(request, front.how.bytes.size() - front.offset);
                if (options.read_chunk > 0) n = std::min(n, options.read_chunk);
                const std::string data = front.how.bytes.substr(front.offset, n);
                front.offset += n;
                // END says the reply is used up, REQCNT that the request was filled. With neither
                // set, as after a read cut by read_chunk, the client has to ask again.
                std::uint32_t reason = 0;
                if (front.offset == front.how.bytes.size()) reason |= REASON_END;
                if (n == request) reason |= REASON_REQCNT;
                put_u32(results, 0);
                put_u32(results, reason);
                put_opaque(results, data);
                // Copied, because pop_front below destroys the reply before it is sent. The pacing
                // applies to the framed record: unfragmented, 40 bytes precede the data, so a
                // stall_at of 40 stops just before its first byte.
                timing = front.how;
                stall = front.stall_pending;
                front.stall_pending = false;
                if (reason & REASON_END) output.pop_front();
                break;
            }
            case DESTROY_LINK:
                // erase returns how many links it removed, so an unknown id gives the error.
                put_u32(results, links.erase(in.u32()) ? 0u : ERR_INVALID_LINK);
                break;
            default: {
                Bytes body;
                for (std::uint32_t v : {call->xid, 1u, 0u, 0u, 0u, 3u /*PROC_UNAVAIL*/})
                    put_u32(body, v);
                const Bytes framed = frame(body, 0);
                boost::system::error_code ec;
                co_await asio::async_write(socket, asio::buffer(framed), use_ec(ec));
                if (ec) co_return;
                // Goes on to the next record and so bypasses the stale reply, fragments and pacing
                // below.
                continue;
            }
        }
        if (options.wrong_xid_first) {
            // Flipping fixed bits gives an id that always differs from the one in the call. The
            // record is otherwise a well-formed read result, so a client that did not compare ids
            // would take it for the answer.
            Bytes stale = reply_header(call->xid ^ 0x00A5A5A5u);
            for (std::uint32_t v : {0u, REASON_END})
                put_u32(stale, v);
            put_opaque(stale, "WRONG XID\n");
            const Bytes framed = frame(stale, options.fragment);
            boost::system::error_code ec;
            co_await asio::async_write(socket, asio::buffer(framed), use_ec(ec));
            if (ec) co_return;
        }
        Bytes body = reply_header(call->xid);
        body.insert(body.end(), results.begin(), results.end());
        const Bytes framed = frame(body, options.fragment);
        if (!co_await send_paced(socket, framed, timing, stall)) co_return;
    }
}

template <typename Connection>
void accept_forever(asio::io_context& io, tcp::acceptor acceptor, Connection connection) {
    // The coroutine's lambda shares ownership of the acceptor, which keeps it open after this
    // function has returned.
    auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
    asio::co_spawn(
        io,
        [shared, connection]() -> asio::awaitable<void> {
            while (true) {
                boost::system::error_code ec;
                tcp::socket socket = co_await shared->async_accept(use_ec(ec));
                // A failed accept ends the listener; connections already started go on.
                if (ec) co_return;
                // Without this, small writes could be held back and merged, and the chunks would
                // not arrive as separate pieces.
                socket.set_option(tcp::no_delay(true), ec);
                asio::co_spawn(shared->get_executor(), connection(std::move(socket)),
                               asio::detached);
            }
        },
        asio::detached);
}

}  // namespace

std::uint16_t serve_awkward_socket(asio::io_context& io, Responder responder) {
    tcp::acceptor acceptor = loopback_acceptor(io);
    // Read before the acceptor is moved away.
    const std::uint16_t port = acceptor.local_endpoint().port();
    accept_forever(io, std::move(acceptor), [responder](tcp::socket s) {
        return socket_connection(std::move(s), responder);
    });
    return port;
}

AwkwardVxi11Ports serve_awkward_vxi11(asio::io_context& io, Responder responder,
                                      AwkwardVxi11Options options) {
    // Both listeners are bound before either is served, because the portmapper has to know the
    // core port.
    tcp::acceptor portmapper = loopback_acceptor(io);
    tcp::acceptor core = loopback_acceptor(io);
    AwkwardVxi11Ports ports{portmapper.local_endpoint().port(), core.local_endpoint().port()};
    const std::uint16_t core_port = ports.core;
    accept_forever(io, std::move(portmapper), [core_port](tcp::socket s) {
        return portmapper_connection(std::move(s), core_port);
    });
    // core_connection takes its arguments by value, so each connection has its own responder and
    // options and does not depend on this lambda.
    accept_forever(io, std::move(core), [responder, options](tcp::socket s) {
        return core_connection(std::move(s), responder, options);
    });
    return ports;
}

}  // namespace kesta::testing
