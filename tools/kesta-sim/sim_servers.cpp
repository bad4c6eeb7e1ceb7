/*
 * Puts one simulated instrument on the network, either as plain text lines over TCP or as VXI-11
 * with a portmapper and a core channel. Each listener runs accept_loop, which starts a detached
 * coroutine per connection on the caller's io_context. A line or a finished device_write goes to
 * the instrument's execute; the raw socket writes the answer back directly, while the core channel
 * queues it on the link until device_read fetches it. Connections share the SimInstrument, and
 * core connections also share a Device with link ids and the lock. Device has no mutex, so its
 * sessions rely on one thread running the io_context.
 */
#include "kesta-sim/sim_servers.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <span>

#include "instruments/visa/onc_rpc.hpp"
#include "instruments/visa/visa_error.hpp"

namespace kesta::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
namespace rpc = instruments::visa::rpc;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Makes a co_await store its failure in `ec` instead of throwing, so a session can test it and end
// in order. The variable is held by reference and must outlive the wait.
constexpr auto use_ec = [](boost::system::error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
};

// Procedures and codes beyond what the client needs.
constexpr std::uint32_t PMAPPROC_NULL = 0, PMAPPROC_SET = 1, PMAPPROC_UNSET = 2, PMAPPROC_DUMP = 4;
constexpr std::uint32_t IPPROTO_UDP_NUMBER = 17;
constexpr std::uint32_t DEVICE_READSTB = 13, DEVICE_TRIGGER = 14, DEVICE_CLEAR = 15,
                        DEVICE_REMOTE = 16, DEVICE_LOCAL = 17, DEVICE_LOCK = 18, DEVICE_UNLOCK = 19,
                        DEVICE_ENABLE_SRQ = 20, DEVICE_DOCMD = 22, CREATE_INTR_CHAN = 25,
                        DESTROY_INTR_CHAN = 26;
constexpr std::uint32_t ERR_CHANNEL_NOT_ESTABLISHED = 6, ERR_NOT_SUPPORTED = 8,
                        ERR_LOCKED_BY_ANOTHER_LINK = 11, ERR_NO_LOCK_HELD = 12;
// Bits of the flags word in a call, tested one by one: 0x81 both waits for the lock and ends a
// read at the termination character.
constexpr std::uint32_t FLAG_WAITLOCK = 1, FLAG_TERMCHRSET = 0x80;
constexpr std::uint8_t STB_MAV = 0x10;
// A device waits no longer than this for anything, whatever a client asks.
constexpr std::uint32_t MAX_WAIT_MS = 60000;
// How often a stopped instrument looks whether it may go on.
constexpr auto STOPPED_POLL = std::chrono::milliseconds(5);

// Suspends only the calling coroutine; other sessions go on. A zero or negative time completes at
// once, and a cancelled wait returns early without an error, so callers that need a condition test
// it again afterwards.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    boost::system::error_code ec;
    co_await timer.async_wait(use_ec(ec));
}

// Any failure throws, which reports a bad address or a port in use to whoever starts the server.
// `host` must be a numeric address, since make_address resolves no names.
tcp::acceptor make_acceptor(asio::io_context& io, const std::string& host, std::uint16_t port) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor.open(endpoint.protocol());
    // Must come before bind to have an effect; it lets a restarted server take its port again
    // while old connections still linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor;
}

// Owns the acceptor and the session factory in its coroutine frame, so listening goes on after the
// function that started it has returned.
template <typename Session>
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Session session) {
    while (true) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(use_ec(ec));
        // Only a cancelled or closed acceptor ends the loop. Other errors, such as a peer that
        // gave up before it was accepted, cost one connection and not the server.
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        // Sends short replies without waiting to fill a packet. The error is taken into `ec` and
        // ignored, because an exception here would end the whole accept loop.
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

// Collects the byte stream in `pending`, cuts it into lines and answers each before the next, so
// replies leave in the order of their commands. The socket closes when the coroutine returns.
asio::awaitable<void> socket_session(tcp::socket socket, std::shared_ptr<SimInstrument> instrument,
                                     SocketServerOptions options) {
    std::string pending;
    char chunk[4096];
    const std::string term = options.crlf_only ? "\r\n" : "\n";
    while (true) {
        boost::system::error_code ec;
        if (instrument->stopped()) {
            // Hung: what arrives is taken and counted, nothing is answered.
            if (socket.available(ec) == 0) {
                if (ec) co_return;
                co_await pause(STOPPED_POLL);
                continue;
            }
        }
        // Returns as soon as some bytes are there, which may be part of a line or several lines;
        // `pending` bridges the difference.
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), use_ec(ec));
        if (ec) co_return;
        if (options.silent) continue;
        // Looks at stopped() again, since the instrument may have stopped while the read was
        // waiting. Each newline counts as one held line.
        if (instrument->stopped()) instrument->note_held(std::count(chunk, chunk + n, '\n'));
        pending.append(chunk, n);
        if (instrument->stopped()) continue;
        std::size_t newline;
        // With "A\r\nB\nC" pending, A runs in both modes, B runs only without crlf_only, and C
        // stays until its newline arrives. The line is removed from `pending` before it runs.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            const bool had_cr = !line.empty() && line.back() == '\r';
            if (had_cr) line.pop_back();
            if (options.crlf_only && !had_cr) continue;
            if (auto reply = instrument->execute(line)) {
                // A reply that waits for the instrument's work holds the connection too.
                const auto ready = instrument->reply_ready_at();
                // duration_cast cuts off fractions, so 999 microseconds are added to round up: 2.3
                // ms left becomes 3.299 ms and then 3 ms. Without this the reply could leave
                // before it is ready.
                if (ready > SimClock::now())
                    co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(
                        ready - SimClock::now() + std::chrono::microseconds(999)));
                // Reply and line end go out in one gathered write, without joining them in a new
                // string. Both live in this frame until the write completes.
                const std::array<asio::const_buffer, 2> out = {asio::buffer(*reply),
                                                               asio::buffer(term)};
                co_await asio::async_write(socket, out, use_ec(ec));
                if (ec) co_return;
            }
        }
        // After the loop above, only an unfinished line is left. Beyond 1 MiB it is thrown away,
        // which bounds the memory of a connection that sends no newline.
        if (pending.size() > (1u << 20)) pending.clear();
    }
}

// Reads one RPC record; nullopt when the peer went away or sent garbage.
asio::awaitable<std::optional<Bytes>> read_record(tcp::socket& socket) {
    Bytes record;
    while (true) {
        std::uint8_t mark[4];
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(mark), use_ec(ec));
        if (ec) co_return std::nullopt;
        // Each fragment starts with a big-endian mark: the top bit says that it is the last one,
        // the other 31 bits give its length. So 80 00 00 28 announces a final fragment of 40
        // bytes, and 00 00 00 10 one of 16 bytes with more to follow.
        const std::uint32_t value = (std::uint32_t(mark[0]) << 24) |
                                    (std::uint32_t(mark[1]) << 16) | (std::uint32_t(mark[2]) << 8) |
                                    mark[3];
        const std::size_t length = value & 0x7FFFFFFFu;
        // Tested before the resize, because a mark can claim almost 2 GiB. The limit covers the
        // sum of all fragments, not each one alone.
        if (record.size() + length > rpc::MAX_RECORD_BYTES) co_return std::nullopt;
        const std::size_t start = record.size();
        record.resize(start + length);
        co_await asio::async_read(socket, asio::buffer(record.data() + start, length), use_ec(ec));
        if (ec) co_return std::nullopt;
        if (value & 0x80000000u) co_return record;
    }
}

// Sends `head` and then the data of an opaque (two pieces and the XDR
// padding) as one record, without copying the data.
asio::awaitable<bool> send_record(tcp::socket& socket, const Bytes& head,
                                  std::array<std::string_view, 2> data = {}) {
    static constexpr std::uint8_t zeros[4] = {};
    const std::size_t size = data[0].size() + data[1].size();
    // XDR fills opaque data up to a multiple of four: 5 bytes get 3 zeros, and 8 get none thanks
    // to the outer % 4. Without data the padding is 0 too, so plain replies consist of `head`
    // alone. The opaque's length word must already be the last thing in `head`.
    const std::size_t padding = (4 - size % 4) % 4;
    rpc::XdrWriter mark;
    mark.u32(rpc::record_mark(head.size() + size + padding));
    // These buffers only point at the caller's memory, so `head` and the message behind `data`
    // must stay unchanged until the write completes.
    const std::array<asio::const_buffer, 5> buffers = {
        asio::buffer(mark.bytes()), asio::buffer(head),
        asio::buffer(data[0].data(), data[0].size()), asio::buffer(data[1].data(), data[1].size()),
        asio::buffer(zeros, padding)};
    boost::system::error_code ec;
    co_await asio::async_write(socket, buffers, use_ec(ec));
    co_return !ec;
}

// The refusal of a call to another program, or to another version of the
// one program a server has; nullopt for a call it answers.
std::optional<rpc::XdrWriter> refusal(const rpc::CallHeader& call, std::uint32_t program,
                                      std::uint32_t version) {
    // The program is tested first, since a version means something only for the program that is
    // served here.
    if (call.program != program) return rpc::reply_header(call.xid, rpc::ACCEPT_PROG_UNAVAIL);
    if (call.version == version) return std::nullopt;
    rpc::XdrWriter reply = rpc::reply_header(call.xid, rpc::ACCEPT_PROG_MISMATCH);
    // A mismatch reply carries the lowest and highest version served, which are the same here.
    reply.u32(version).u32(version);
    return reply;
}

// One row of the portmapper's table. `protocol` is an IP protocol number, such as 17 for UDP; the
// fields stand in the order in which PMAPPROC_DUMP sends them.
struct Mapping {
    std::uint32_t program, version, protocol, port;
};

// The answer of a version-2 portmapper to one call, or nullopt for garbage.
// Later rpcbind versions get PROG_MISMATCH, so that their clients fall back to 2.
std::optional<rpc::XdrWriter> portmapper_reply(std::span<const std::uint8_t> record,
                                               const std::vector<Mapping>& mappings) {
    try {
        rpc::XdrReader reader(record);
        const auto call = rpc::parse_call(reader);
        if (auto refused = refusal(call, rpc::PORTMAPPER_PROGRAM, rpc::PORTMAPPER_VERSION))
            return refused;
        rpc::XdrWriter reply = rpc::reply_header(call.xid);
        switch (call.procedure) {
            case PMAPPROC_NULL:
                break;
            case PMAPPROC_SET:
            case PMAPPROC_UNSET:
                reply.boolean(false);  // the table is fixed
                break;
            case rpc::PMAPPROC_GETPORT: {
                const std::uint32_t program = reader.u32();
                const std::uint32_t version = reader.u32();
                const std::uint32_t protocol = reader.u32();
                // Another version of the program answers too, as portmappers do: its
                // server then tells the caller which versions it has.
                std::uint32_t port = 0;
                // The first row with the right program and protocol is the fallback, and a row
                // with the exact version replaces it. If no row fits, port stays 0, which tells
                // the client that the program is not registered.
                for (const auto& m : mappings) {
                    if (m.program != program || m.protocol != protocol) continue;
                    if (port == 0 || m.version == version) port = m.port;
                }
                reply.u32(port);
                break;
            }
            case PMAPPROC_DUMP:
                // XDR sends a list as a "one more follows" flag before each row and a false at the
                // end. Three rows take 3 * 5 + 1 = 16 words, or 64 bytes after the reply header;
                // an empty table is just the false.
                for (const auto& m : mappings)
                    reply.boolean(true).u32(m.program).u32(m.version).u32(m.protocol).u32(m.port);
                reply.boolean(false);
                break;
            default:
                // Starts a new header, because the one in `reply` already announces a successful
                // call.
                return rpc::reply_header(call.xid, rpc::ACCEPT_PROC_UNAVAIL);
        }
        return reply;
    } catch (const instruments::visa::VisaError&) {
        // A call that cannot be decoded has no answer: the TCP session then closes its connection,
        // and the UDP loop ignores the datagram.
        return std::nullopt;
    }
}

// Answers the calls of one connection in turn and ends, closing the socket, when the peer leaves,
// a call is unreadable or a reply cannot be sent.
asio::awaitable<void> portmapper_session(tcp::socket socket, std::vector<Mapping> mappings) {
    while (auto record = co_await read_record(socket)) {
        const auto reply = portmapper_reply(*record, mappings);
        if (!reply || !co_await send_record(socket, reply->bytes())) co_return;
    }
}

// One coroutine serves all UDP clients. A datagram is one whole call without a record mark, so it
// goes straight to portmapper_reply. The shared pointer in the frame keeps the socket alive.
asio::awaitable<void> portmapper_udp(std::shared_ptr<udp::socket> socket,
                                     std::vector<Mapping> mappings) {
    // Larger than any UDP payload, so a call is not cut short.
    Bytes datagram(65536);
    while (true) {
        udp::endpoint peer;
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket->async_receive_from(asio::buffer(datagram), peer, use_ec(ec));
        if (ec == asio::error::operation_aborted) co_return;
        // An error here can stem from an earlier reply that a vanished client did not take, so the
        // loop carries on for the others.
        if (ec) continue;
        if (const auto reply = portmapper_reply({datagram.data(), n}, mappings)) {
            co_await socket->async_send_to(asio::buffer(reply->bytes()), peer, use_ec(ec));
        }
    }
}

// One reply message in the output queue of a link: its text and a line end
// (kept apart, so that a large reply is never copied to add one byte).
struct Message {
    std::string text;
    SimClock::time_point ready_at{};  // not to be read before the instrument's work ends
    // How many bytes earlier reads have fetched, counting the line end: it runs from 0 to size(),
    // so one message can be read in several pieces.
    std::size_t taken = 0;
    std::size_t size() const { return text.size() + 1; }
    // The `n` bytes from `taken` on.
    std::array<std::string_view, 2> bytes(std::size_t n) const {
        static constexpr std::string_view line_end = "\n";
        // With text "12.5", taken 3 and n 2, the pieces are "5" and "\n"; with taken 4 and n 1,
        // they are "" and "\n". The min keeps substr from throwing once the line end is taken as
        // well. The views point into `text`, so the message must outlive them.
        const std::string_view rest = std::string_view(text).substr(std::min(taken, text.size()));
        const std::size_t from_text = std::min(n, rest.size());
        const std::size_t from_end = taken > text.size() ? 0 : 1;
        return {rest.substr(0, from_text), line_end.substr(0, std::min(n - from_text, from_end))};
    }
};

// State of one VXI-11 link. `input` gathers device_write pieces until a message ends, and `output`
// queues the answers, oldest first, for device_read.
struct Link {
    std::string input;
    std::deque<Message> output;
    std::deque<std::string> held;  // messages taken while the instrument was stopped
};

// What the links of all connections to one instrument share.
struct Device {
    std::shared_ptr<SimInstrument> instrument;
    Vxi11ServerOptions options;
    // Counted across all connections, so an id alone names a link; the lock depends on that.
    std::int32_t next_link = 1;
    // Id of the link that holds the lock, possibly on another connection; empty while the device
    // is unlocked.
    std::optional<std::int32_t> lock_owner;
};

// Waits, as the flags and the lock time-out allow, until no other link holds the lock.
asio::awaitable<std::uint32_t> wait_for_lock(Device& device, std::int32_t link, std::uint32_t flags,
                                             std::uint32_t lock_timeout) {
    // Without FLAG_WAITLOCK the deadline is now, so a lock held elsewhere fails at the first look.
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(
                             (flags & FLAG_WAITLOCK) ? std::min(lock_timeout, MAX_WAIT_MS) : 0);
    // The lock is tested before the deadline: a free lock, or the link's own, succeeds even with a
    // time-out of 0. This only waits; a caller that wants the lock sets lock_owner itself, with no
    // co_await in between that would let another session in.
    while (device.lock_owner && *device.lock_owner != link) {
        if (std::chrono::steady_clock::now() >= give_up) co_return ERR_LOCKED_BY_ANOTHER_LINK;
        co_await pause(std::chrono::milliseconds(5));
    }
    co_return rpc::DEVICE_ERR_NONE;
}

// A message without an answer leaves the queue as it is. The ready time is read right after
// execute, with no suspension between, so that no other session's command comes in between.
void run_message(Device& device, Link& link, const std::string& message) {
    if (auto answer = device.instrument->execute(message)) {
        link.output.push_back({std::move(*answer), device.instrument->reply_ready_at()});
    }
}

// The messages a stopped instrument took, once it goes on.
void run_held(Device& device, Link& link) {
    // stopped() is asked before each message, so if one of them stops the instrument, the rest
    // stay held in order.
    while (!device.instrument->stopped() && !link.held.empty()) {
        const std::string message = std::move(link.held.front());
        link.held.pop_front();
        run_message(device, link, message);
    }
}

// Takes the gathered input as one complete message and strips all line ends at its tail, so "VOLT
// 1\r\n" runs as "VOLT 1". Input is emptied first, ready for the next write.
void execute_message(Device& device, Link& link) {
    std::string message = std::move(link.input);
    link.input.clear();
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    // Older held messages go first. If the instrument is still stopped, the new one joins the back
    // of the queue, which keeps the order of sending.
    run_held(device, link);
    if (device.instrument->stopped() || !link.held.empty()) {
        device.instrument->note_held();
        link.held.push_back(std::move(message));
        return;
    }
    run_message(device, link, message);
}

// Serves one connection strictly in order: the next call is not read before the current one is
// answered. A call that waits for a lock or a reply therefore delays only the calls behind it on
// this connection.
asio::awaitable<void> core_session(tcp::socket socket, std::shared_ptr<Device> device) {
    std::map<std::int32_t, Link> links;
    const Vxi11ServerOptions& options = device->options;
    while (auto record = co_await read_record(socket)) {
        // Calls are still read, so the client's sends succeed and it runs into its own time-out.
        if (options.silent) continue;
        try {
            rpc::XdrReader reader(*record);
            const auto call = rpc::parse_call(reader);
            if (const auto refused =
                    refusal(call, rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION)) {
                // A refused call does not end the connection; the client may try another version
                // on it.
                if (!co_await send_record(socket, refused->bytes())) break;
                continue;
            }
            rpc::XdrWriter reply = rpc::reply_header(call.xid);
            std::array<std::string_view, 2>
                data;  // device_read data, sent from the message in place
            Message* finished = nullptr;
            Link* from = nullptr;
            // The link of a call that names one; nullptr for an unknown id. Links
            // belong to this connection, whose calls run one at a time: while a
            // call waits, its link stays and no other call reaches it.
            auto find_link = [&](std::int32_t id) -> Link* {
                const auto it = links.find(id);
                return it == links.end() ? nullptr : &it->second;
            };
            switch (call.procedure) {
                case 0:  // NULL
                    break;
                case rpc::CREATE_LINK: {
                    // XDR arguments carry no tags, so unused ones must still be read to reach
                    // those behind them.
                    reader.i32();  // client id
                    const bool lock = reader.boolean();
                    const std::uint32_t lock_timeout = reader.u32();
                    reader.string();  // device name: every name reaches the one instrument
                    // Taken before the wait below can suspend, so two connections that create
                    // links at once get different ids. A failed attempt uses up its id.
                    const std::int32_t id = device->next_link++;
                    std::uint32_t error = rpc::DEVICE_ERR_NONE;
                    if (lock) {
                        // This call has no flags argument, so the flag is supplied here to make
                        // the client's lock time-out count.
                        error = co_await wait_for_lock(*device, id, FLAG_WAITLOCK, lock_timeout);
                        if (error == rpc::DEVICE_ERR_NONE) device->lock_owner = id;
                    }
                    // Creates the empty link only on success. The reply then gives the error, the
                    // link id, 0 as abort port and the largest write accepted.
                    if (error == rpc::DEVICE_ERR_NONE) links[id];
                    reply.u32(error).i32(error ? 0 : id).u32(0).u32(options.max_recv_size);
                    break;
                }
                case rpc::DEVICE_WRITE: {
                    const std::int32_t id = reader.i32();
                    reader.u32();  // io timeout: the instrument takes everything at once
                    const std::uint32_t lock_timeout = reader.u32();
                    const std::uint32_t flags = reader.u32();
                    const auto bytes = reader.opaque();
                    Link* link = find_link(id);
                    // The calls that name a link start from this error, and only a link that is
                    // found replaces it with the result of the lock wait.
                    std::uint32_t error = rpc::DEVICE_ERR_INVALID_LINK;
                    if (link) error = co_await wait_for_lock(*device, id, flags, lock_timeout);
                    if (error) {
                        reply.u32(error).u32(0);
                        break;
                    }
                    // One message may span several writes: "MEAS" without END followed by "?" with
                    // END runs as "MEAS?".
                    link->input.append(bytes.begin(), bytes.end());
                    // END ends a message, and so does a final line end, as instruments accept.
                    if ((flags & rpc::FLAG_END) || (!bytes.empty() && bytes.back() == '\n')) {
                        execute_message(*device, *link);
                    }
                    reply.u32(rpc::DEVICE_ERR_NONE).u32(static_cast<std::uint32_t>(bytes.size()));
                    break;
                }
                case rpc::DEVICE_READ: {
                    const std::int32_t id = reader.i32();
                    const std::uint32_t request = reader.u32();
                    const std::uint32_t io_timeout = reader.u32();
                    const std::uint32_t lock_timeout = reader.u32();
                    const std::uint32_t flags = reader.u32();
                    const auto term_char = static_cast<char>(reader.u32());
                    Link* link = find_link(id);
                    std::uint32_t error = rpc::DEVICE_ERR_INVALID_LINK;
                    if (link) error = co_await wait_for_lock(*device, id, flags, lock_timeout);
                    // Counted from after the lock wait, so a read can last for the lock time-out
                    // and the io time-out together, each capped at MAX_WAIT_MS.
                    const auto wait = std::chrono::milliseconds(std::min(io_timeout, MAX_WAIT_MS));
                    const auto give_up = SimClock::now() + wait;
                    const auto left = [&give_up] {
                        // Rounds up, so that 0.2 ms left waits 1 ms; rounded down to 0, the
                        // polling loop would spin until the deadline. Past the deadline the value
                        // is not positive and pause returns at once.
                        return std::chrono::ceil<std::chrono::milliseconds>(give_up -
                                                                            SimClock::now());
                    };
                    // A stopped instrument answers nothing: the read times out
                    // unless it goes on meanwhile.
                    while (!error && device->instrument->stopped() && SimClock::now() < give_up)
                        co_await pause(std::min<std::chrono::milliseconds>(STOPPED_POLL, left()));
                    // If the instrument went on during the wait, its held messages run now, and
                    // this same read can return their first answer.
                    if (!error) run_held(*device, *link);
                    if (!error && device->instrument->stopped()) {
                        error = rpc::DEVICE_ERR_IO_TIMEOUT;
                    } else if (!error && link->output.empty()) {
                        // Nothing to say: the device waits out the time-out, as a real one does.
                        co_await pause(left());
                        error = rpc::DEVICE_ERR_IO_TIMEOUT;
                    } else if (!error && link->output.front().ready_at > SimClock::now()) {
                        // A reply that waits for the instrument's work: until it is done
                        // or the read times out (the reply stays for the next read).
                        const auto work = std::chrono::duration_cast<std::chrono::milliseconds>(
                            link->output.front().ready_at - SimClock::now() +
                            std::chrono::microseconds(999));
                        // With 80 ms of work left and a 50 ms time-out, this waits 50 ms and
                        // reports a time-out; the next read then finds about 30 ms left.
                        co_await pause(std::min(work, left()));
                        if (link->output.front().ready_at > SimClock::now())
                            error = rpc::DEVICE_ERR_IO_TIMEOUT;
                    }
                    if (error) {
                        reply.u32(error).u32(0).u32(0);
                        break;
                    }
                    Message& message = link->output.front();
                    // The smallest of the requested size, what is left of the message and, if set,
                    // the configured cap. A read never crosses into the next message.
                    std::size_t n = std::min<std::size_t>(request, message.size() - message.taken);
                    if (options.max_read_chunk > 0)
                        n = std::min<std::size_t>(n, options.max_read_chunk);
                    std::uint32_t reason = 0;
                    if (flags & FLAG_TERMCHRSET) {
                        // Searches only the bytes this read would return and cuts after the first
                        // match. For text "1,2" and ',', n drops from 4 to 2 and the read gives
                        // "1,"; for '\n' the match lies in the second piece, at 3, and all 4 bytes
                        // go out with both CHR and END.
                        const auto pieces = message.bytes(n);
                        std::size_t at = pieces[0].find(term_char);
                        if (at == std::string_view::npos && pieces[1].find(term_char) == 0) {
                            at = pieces[0].size();
                        }
                        if (at != std::string_view::npos) {
                            n = at + 1;
                            reason |= rpc::REASON_CHR;
                        }
                    }
                    // Fetched again because n may have shrunk, and before `taken` moves on, since
                    // bytes() starts there.
                    data = message.bytes(n);
                    message.taken += n;
                    // END is reported only once the line end has been taken too. The message is
                    // just marked here, because `data` still points into it.
                    if (message.taken == message.size()) {
                        reason |= rpc::REASON_END;
                        finished = &message;
                        from = link;
                    }
                    // Compared with what the client asked for: a request of 10 cut to 4 by
                    // max_read_chunk has no reason bit unless another applies, which tells the
                    // client to read on. Several bits can be set together.
                    if (n == request) reason |= rpc::REASON_REQCNT;
                    // n doubles as the length word of the opaque; send_record adds the bytes and
                    // padding behind it.
                    reply.u32(rpc::DEVICE_ERR_NONE).u32(reason).u32(static_cast<std::uint32_t>(n));
                    break;
                }
                case DEVICE_READSTB:
                case DEVICE_TRIGGER:
                case DEVICE_CLEAR:
                case DEVICE_REMOTE:
                case DEVICE_LOCAL: {
                    // These five calls share one argument layout, in which the flags come before
                    // the time-outs, unlike in device_write and device_read. Remote and local do
                    // no more than check the link and the lock.
                    const std::int32_t id = reader.i32();
                    const std::uint32_t flags = reader.u32();
                    const std::uint32_t lock_timeout = reader.u32();
                    reader.u32();  // io timeout
                    Link* link = find_link(id);
                    std::uint32_t error = rpc::DEVICE_ERR_INVALID_LINK;
                    if (link) error = co_await wait_for_lock(*device, id, flags, lock_timeout);
                    if (!error && call.procedure == DEVICE_CLEAR) {
                        // Drops the half-written message, unread answers and held messages of this
                        // link; other links keep theirs.
                        link->input.clear();
                        link->output.clear();
                        link->held.clear();
                    }
                    if (!error && call.procedure == DEVICE_TRIGGER) {
                        // A trigger runs as an ordinary message, so a stopped instrument holds it
                        // like any other. It replaces a partly written message.
                        link->input = "*TRG";
                        execute_message(*device, *link);
                    }
                    reply.u32(error);
                    if (call.procedure == DEVICE_READSTB) {
                        // The status byte follows even after an error, then as 0, because the
                        // result has a fixed layout. Otherwise it is 0x10 while an answer is
                        // queued on this link.
                        reply.u32(!error && !link->output.empty() ? STB_MAV : 0);
                    }
                    break;
                }
                case DEVICE_LOCK: {
                    const std::int32_t id = reader.i32();
                    const std::uint32_t flags = reader.u32();
                    const std::uint32_t lock_timeout = reader.u32();
                    std::uint32_t error = rpc::DEVICE_ERR_INVALID_LINK;
                    if (find_link(id))
                        error = co_await wait_for_lock(*device, id, flags, lock_timeout);
                    // Locking again from the owning link succeeds and is not counted, so a single
                    // unlock releases it.
                    if (!error) device->lock_owner = id;
                    reply.u32(error);
                    break;
                }
                case DEVICE_UNLOCK: {
                    const std::int32_t id = reader.i32();
                    std::uint32_t error = rpc::DEVICE_ERR_INVALID_LINK;
                    if (find_link(id)) {
                        // An empty lock_owner equals no id, so unlocking fails both when nobody
                        // holds the lock and when another link does.
                        error = device->lock_owner == id ? rpc::DEVICE_ERR_NONE : ERR_NO_LOCK_HELD;
                    }
                    if (!error) device->lock_owner.reset();
                    reply.u32(error);
                    break;
                }
                case DEVICE_ENABLE_SRQ: {
                    const std::int32_t id = reader.i32();
                    // Accepted; with no interrupt channel there is nowhere to send a request.
                    reply.u32(find_link(id) ? rpc::DEVICE_ERR_NONE : rpc::DEVICE_ERR_INVALID_LINK);
                    break;
                }
                case DEVICE_DOCMD:
                    // The remaining arguments can stay unread, since the next call arrives in a
                    // record of its own.
                    reply
                        .u32(find_link(reader.i32()) ? ERR_NOT_SUPPORTED
                                                     : rpc::DEVICE_ERR_INVALID_LINK)
                        .u32(0);  // empty data_out
                    break;
                case CREATE_INTR_CHAN:
                    reply.u32(ERR_NOT_SUPPORTED);
                    break;
                case DESTROY_INTR_CHAN:
                    reply.u32(ERR_CHANNEL_NOT_ESTABLISHED);
                    break;
                case rpc::DESTROY_LINK: {
                    const std::int32_t id = reader.i32();
                    const bool known = links.erase(id) > 0;
                    // Otherwise the lock would stay with an id that no link has any more, and
                    // nobody could release it.
                    if (known && device->lock_owner == id) device->lock_owner.reset();
                    reply.u32(known ? rpc::DEVICE_ERR_NONE : rpc::DEVICE_ERR_INVALID_LINK);
                    break;
                }
                default:
                    reply = rpc::reply_header(call.xid, rpc::ACCEPT_PROC_UNAVAIL);
                    break;
            }
            const bool sent = co_await send_record(socket, reply.bytes(), data);
            // Only now may the message go, since the write read its text in place. It is removed
            // even if the send failed.
            if (finished) from->output.pop_front();
            // Leaves by break and not by co_return, so that the release of the lock after the loop
            // still runs.
            if (!sent) break;
        } catch (const instruments::visa::VisaError&) {
            break;  // garbage: drop the connection
        }
    }
    // A connection that goes away takes its links' lock with it.
    if (device->lock_owner && links.count(*device->lock_owner)) device->lock_owner.reset();
}

}  // namespace

std::uint16_t serve_tcp(asio::io_context& io, const std::string& host, std::uint16_t port,
                        std::function<asio::awaitable<void>(tcp::socket)> session) {
    tcp::acceptor acceptor = make_acceptor(io, host, port);
    // Must be read before the acceptor is moved into the loop. The port is already listening at
    // this point, so clients can connect as soon as the caller knows it.
    const std::uint16_t bound = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(session)), asio::detached);
    return bound;
}

std::uint16_t serve_socket(asio::io_context& io, std::shared_ptr<SimInstrument> instrument,
                           const std::string& host, std::uint16_t port,
                           SocketServerOptions options) {
    // The lambda is no coroutine itself: it passes copies to socket_session, whose frame keeps the
    // instrument alive for as long as the connection lasts.
    return serve_tcp(io, host, port, [instrument, options](tcp::socket s) {
        return socket_session(std::move(s), instrument, options);
    });
}

std::pair<std::uint16_t, std::uint16_t> serve_vxi11(asio::io_context& io,
                                                    std::shared_ptr<SimInstrument> instrument,
                                                    const std::string& host,
                                                    std::uint16_t portmapper_port,
                                                    Vxi11ServerOptions options) {
    // The system picks this port, and clients learn it from the portmapper. All sockets are bound
    // before a coroutine starts, so a failure throws with nothing left running.
    tcp::acceptor core = make_acceptor(io, host, 0);
    // The portmapper answers on TCP and UDP at the same port number; with
    // port 0, a TCP port whose UDP twin is taken is traded for another.
    std::optional<tcp::acceptor> portmapper;
    auto datagrams = std::make_shared<udp::socket>(io);
    for (int attempt = 0;; ++attempt) {
        // The new acceptor is made while the old one still holds its port, so with port 0 each
        // retry gets a different number.
        portmapper.emplace(make_acceptor(io, host, portmapper_port));
        const std::uint16_t port = portmapper->local_endpoint().port();
        boost::system::error_code ec;
        const udp::endpoint endpoint(asio::ip::make_address(host), port);
        datagrams->open(endpoint.protocol(), ec);
        if (!ec) datagrams->bind(endpoint, ec);
        if (!ec) break;
        // An open socket cannot be opened again, so it is closed before the next attempt.
        datagrams->close();
        // A port the caller chose cannot be traded, so its first failure is final. With port 0 the
        // loop gives up after 21 attempts, numbered 0 to 20.
        if (portmapper_port != 0 || attempt == 20) {
            throw boost::system::system_error(ec, "portmapper UDP port " + std::to_string(port));
        }
    }
    const std::uint16_t core_port = core.local_endpoint().port();
    const std::uint16_t pm_port = portmapper->local_endpoint().port();
    // The portmapper lists itself for both protocols but the core channel for TCP only, so asking
    // for the core program over UDP yields port 0.
    const std::vector<Mapping> mappings = {
        {rpc::PORTMAPPER_PROGRAM, rpc::PORTMAPPER_VERSION, rpc::IPPROTO_TCP_NUMBER, pm_port},
        {rpc::PORTMAPPER_PROGRAM, rpc::PORTMAPPER_VERSION, IPPROTO_UDP_NUMBER, pm_port},
        {rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, rpc::IPPROTO_TCP_NUMBER, core_port},
    };
    asio::co_spawn(io,
                   accept_loop(std::move(*portmapper),
                               [mappings](tcp::socket s) {
                                   return portmapper_session(std::move(s), mappings);
                               }),
                   asio::detached);
    asio::co_spawn(io, portmapper_udp(datagrams, mappings), asio::detached);
    // One Device for all core connections, which makes link ids unique and lets a lock on one
    // connection hold off the others.
    auto device = std::make_shared<Device>();
    device->instrument = std::move(instrument);
    device->options = options;
    asio::co_spawn(
        io,
        accept_loop(std::move(core),
                    [device](tcp::socket s) { return core_session(std::move(s), device); }),
        asio::detached);
    return {pm_port, core_port};
}

}  // namespace kesta::sim
