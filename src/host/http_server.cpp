/*
 * Serves HTTP and WebSocket clients with one coroutine per connection on a shared io_context. The
 * accept loop starts a session for each socket; the session reads a request, lets the admission
 * hook judge it, and then either dispatches it to the router or hands the stream over to a
 * WebSocket. Live connections sit in one map with a closure that closes each, which serves both
 * eviction under load and stop. The map and the counters have no lock, so all of it must run on
 * one thread, the loop's.
 */
#include "host/http_server.hpp"

#include <fcntl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <deque>
#include <unordered_map>

#include "util/logger.hpp"
#include "util/safe_path.hpp"
#include "util/text.hpp"

namespace kesta::host {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

// An IPv4 client that reaches an IPv6 socket shows up as a mapped address. It is turned back into
// dotted form, so the same host reads the same on either kind of socket.
std::string address_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// An absolute-form target ("http://host:port/path") names its host itself,
// which then stands for the Host header; answers false for a malformed one.
bool take_absolute_form(Request& r) {
    constexpr std::string_view scheme = "http://";
    std::string_view target = r.target;
    // The usual target, a plain path, passes through unchanged and counts as well formed.
    if (target.size() < scheme.size() ||
        util::ascii_lower(target.substr(0, scheme.size())) != scheme)
        return true;
    target.remove_prefix(scheme.size());
    const auto end = target.find_first_of("/?");
    const std::string_view authority = target.substr(0, end);
    // User information before an "@" is refused, so the authority stored as the host is only a
    // name and an optional port.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    r.headers["host"] = std::string(authority);
    if (end == std::string_view::npos)
        r.target = "/";
    else
        r.target = (target[end] == '?' ? "/" : "") + std::string(target.substr(end));
    return true;
}

// Copies everything it needs, so the result does not depend on the Beast request afterwards.
// path_ok turns false for a malformed target, and the request is still returned for the caller to
// answer.
Request to_request(const BeastRequest& req, const tcp::socket& socket, bool& path_ok) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto [at, fresh] = r.headers.try_emplace(name, std::string(field.value()));
        // Cookies sent in several lines are one list; any other repeated
        // field keeps its last value, as before.
        if (!fresh)
            at->second = name == "cookie" ? at->second + "; " + std::string(field.value())
                                          : std::string(field.value());
    }
    r.body = req.body();
    error_code ec;
    // A peer that has already gone leaves the address empty instead of throwing.
    auto remote = socket.remote_endpoint(ec);
    if (!ec) r.remote_address = address_text(remote);
    auto local = socket.local_endpoint(ec);
    if (!ec) r.local_address = address_text(local);
    // Must follow the header loop: the host of an absolute target replaces the Host header stored
    // there. It also has to precede split_target, which expects a target reduced to path and
    // query.
    path_ok = take_absolute_form(r) && split_target(r);
    return r;
}

// HEAD answers the headers GET would, Content-Length included, and no body.
BeastResponse to_beast(Response resp, unsigned version, bool keep_alive, bool head,
                       const HttpServerOptions& options) {
    BeastResponse res{static_cast<bhttp::status>(resp.status), version};
    res.set(bhttp::field::server, "kesta");
    res.set(bhttp::field::content_type, resp.content_type);
    // insert adds a line where set would replace one, so a name that occurs twice, such as
    // Set-Cookie, is sent twice.
    for (auto& [name, value] : options.response_headers)
        res.insert(name, value);
    for (auto& [name, value] : resp.headers)
        res.insert(name, value);
    res.keep_alive(keep_alive);
    if (head) {
        // The length has to be taken from the body that is being left out, since prepare_payload
        // would see an empty one.
        res.content_length(resp.body.size());
    } else {
        res.body() = std::move(resp.body);
        res.prepare_payload();
    }
    return res;
}

// The limit is shown in whole KB, rounded down: 65536 bytes read as 64 KB.
Response too_large(std::size_t limit) {
    return Response::json(
        {{"status", "error"},
         {"message", "请求内容过大 (上限 " + std::to_string(limit / 1024) + " KB), 已拒绝"}},
        413);
}

// The path of a request target, for choosing its body limit before the body.
std::string target_path(std::string_view target) {
    // Works on a scratch request because only the request line and headers have arrived. A
    // malformed target yields an empty path.
    Request r;
    r.target = std::string(target);
    return take_absolute_form(r) && split_target(r) ? r.path : std::string{};
}

// Asio opens sockets without the flag; no program the station starts may
// keep its port or a client's connection.
void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Covers the limit of the process, that of the whole system, and a kernel short of buffers or
// memory. All three may pass once something is freed.
bool out_of_descriptors(const error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
           ec.value() == ENOMEM;
}

}  // namespace

// Held by shared_ptr because the coroutines outlive the calls that start them; each one keeps its
// own reference. The router is only referenced and must outlive the last session.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, const Router& router, UpgradeHook hook, HttpServerOptions options)
        : io(io),
          router(router),
          on_upgrade(std::move(hook)),
          options(std::move(options)),
          acceptor(io) {}

    struct Connection {
        std::function<void()> close;
        bool websocket = false;
        bool waiting = true;  // for its next request, nothing of it in hand
        Clock::time_point since = Clock::now();
    };

    asio::io_context& io;
    const Router& router;
    UpgradeHook on_upgrade;
    HttpServerOptions options;
    tcp::acceptor acceptor;
    bool stopped = false;
    // Ids are handed out upwards and not reused, so a late erase cannot hit a newer connection.
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, Connection> connections;
    // Kept apart from the size of the map, since a session is counted at its accept but enters the
    // map only when it first runs.
    std::size_t http_count = 0;
    std::size_t websocket_count = 0;
    Clock::time_point last_refusal_log{};
    Clock::time_point last_denial_log{};
    std::size_t denials_unlogged = 0;

    // Forgets a connection when its coroutine ends, and takes it off its count.
    struct Registration {
        // Holds a plain pointer, so it must be destroyed before the coroutine's own reference to
        // Impl. A null count means that the connection has already been taken off it.
        Impl* impl;
        std::uint64_t id;
        std::size_t* count;
        ~Registration() {
            impl->connections.erase(id);
            if (count) --*count;
        }
    };

    awaitable<void> accept_loop();
    awaitable<void> run_session(tcp::socket socket);
    awaitable<void> run_websocket(beast::tcp_stream stream, BeastRequest req,
                                  WebSocketDecision decision);

    // Restarts the clock on each change, so a keep-alive connection is ranked by its latest wait
    // and not by its age.
    void set_waiting(std::uint64_t id, bool waiting) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        it->second.waiting = waiting;
        it->second.since = Clock::now();
    }
    // Closes the HTTP connection that has waited longest for a request.
    bool evict_longest_waiting() {
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it)
            if (!it->second.websocket && it->second.waiting &&
                (oldest == connections.end() || it->second.since < oldest->second.since))
                oldest = it;
        // With every HTTP connection busy on a request there is nothing to evict, and the caller
        // has to refuse the newcomer.
        if (oldest == connections.end()) return false;
        // Its session ends at its next resumption; it is never picked twice.
        oldest->second.waiting = false;
        // A copy, so the closure stays valid whatever happens to its map entry. http_count is not
        // lowered here; that happens when the session ends.
        auto close = oldest->second.close;
        close();
        return true;
    }
    // One line a second at most: a host that keeps knocking must not fill the disk.
    void log_denial(const Request& request, int status) {
        // Of five refusals within one second the first is logged and four are counted; the next
        // one logged after that second reports the four.
        auto now = Clock::now();
        if (now - last_denial_log < std::chrono::seconds(1)) {
            ++denials_unlogged;
            return;
        }
        last_denial_log = now;
        util::warning("拒绝请求:", request.remote_address, request.method, request.path, status,
                      denials_unlogged ? "(此前另有 " + std::to_string(denials_unlogged) + " 次)"
                                       : std::string{});
        denials_unlogged = 0;
    }
    // One timer serves all the reasons, so a message of one kind can hold back another for ten
    // seconds.
    void log_pressure(const char* what) {
        auto now = Clock::now();
        if (now - last_refusal_log < std::chrono::seconds(10)) return;
        last_refusal_log = now;
        util::warning(what, "HTTP 连接", http_count, "WebSocket", websocket_count);
    }
};

namespace {

// Owns the WebSocket stream; the protocol above talks to it through the peer.
struct WsConnection : std::enable_shared_from_this<WsConnection>, WebSocketPeer {
    // send, close and drop only change state and start the writer, so a handler can call them
    // without waiting. The running write loop holds a reference and keeps the connection alive
    // until it has finished.
    WsConnection(beast::tcp_stream stream, std::size_t max_queued)
        : ws(std::move(stream)), max_queued(max_queued) {}

    websocket::stream<beast::tcp_stream> ws;
    std::size_t max_queued;
    std::deque<std::string> outgoing;
    // Includes the message being written, which has left the queue but is not yet sent.
    std::size_t queued_bytes = 0;
    bool writing = false;
    bool close_requested = false;
    bool closed = false;

    void send(std::string text) override {
        if (closed || close_requested) return;
        // Counted before the test, so the message that would pass the limit is not queued. With a
        // limit of 1000 and 900 waiting, a text of 200 drops the client.
        queued_bytes += text.size();
        if (queued_bytes > max_queued) {
            // A client that does not read would grow the server without end.
            util::warning("WebSocket 客户端未读取数据, 待发送超过", max_queued, "字节, 已断开");
            drop();
            return;
        }
        outgoing.push_back(std::move(text));
        start_writer();
    }
    // The orderly end: messages already queued still go out, then the close frame, while later
    // sends are ignored.
    void close() override {
        if (closed || close_requested) return;
        close_requested = true;
        start_writer();
    }
    // The abrupt end: closing the socket makes a pending read or write fail, which ends their
    // loops.
    void drop() {
        closed = true;
        outgoing.clear();
        queued_bytes = 0;
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
    void start_writer() {
        // Beast allows one write at a time on a stream. The running loop picks up whatever is
        // added meanwhile.
        if (writing) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
    static awaitable<void> write_loop(std::shared_ptr<WsConnection> self) {
        error_code ec;
        while (!self->outgoing.empty() && !self->closed) {
            // Moved into the coroutine because the buffer must stay valid until the write
            // completes, while the queue may be cleared by drop.
            std::string text = std::move(self->outgoing.front());
            self->outgoing.pop_front();
            self->ws.text(true);
            co_await self->ws.async_write(asio::buffer(text),
                                          asio::redirect_error(use_awaitable, ec));
            // drop may have set the sum to zero during the write; the minimum keeps the unsigned
            // value from wrapping. With 0 left and a text of 500, 0 is subtracted.
            self->queued_bytes -= std::min(self->queued_bytes, text.size());
            if (ec) {
                self->closed = true;
                break;
            }
        }
        // Reached with an empty queue, so the close frame follows the last message. closed is set
        // before the wait so that nothing sent meanwhile is queued.
        if (self->close_requested && !self->closed) {
            self->closed = true;
            co_await self->ws.async_close(websocket::close_code::normal,
                                          asio::redirect_error(use_awaitable, ec));
        }
        // Without a close there is no wait between the last look at the queue and this line, so a
        // message cannot slip in unnoticed.
        self->writing = false;
    }
};

}  // namespace

awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(io);
    while (!stopped) {
        error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // stop closes the acceptor, which completes the pending accept with this error.
            if (stopped || ec == asio::error::operation_aborted) break;
            // Out of descriptors the pending connection stays queued and the
            // accept fails again at once: free one and wait instead of spinning.
            if (out_of_descriptors(ec)) {
                log_pressure("文件描述符已用尽, 关闭等待最久的连接:");
                evict_longest_waiting();
            } else {
                util::warning("接受连接失败:", ec.message());
            }
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        close_on_exec(socket.native_handle());
        // At the limit a newcomer displaces an idle connection, and it is turned away only when
        // none is idle. The evicted session is still counted until it resumes, so the count may
        // briefly pass the limit.
        if (http_count >= options.max_connections && !evict_longest_waiting()) {
            log_pressure("连接数已达上限, 拒绝新连接:");
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Counted from the accept, before the session first runs.
        ++http_count;
        // An exception from a session ends only that connection; it is logged here and does not
        // reach the loop.
        asio::co_spawn(io, self->run_session(std::move(socket)), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                util::error("HTTP 会话异常:", ex.what());
            } catch (...) {
            }
        });
    }
}

// Handles the requests of one connection in turn until an error, a refusal, a close without
// keep-alive or an upgrade.
awaitable<void> HttpServer::Impl::run_session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    std::uint64_t id = next_id++;
    // The closure refers to the stream in this coroutine's frame, so its entry must leave the map
    // before the stream is destroyed or moved.
    connections[id].close = [&stream] {
        error_code ignored;
        stream.socket().close(ignored);
    };
    // Declared after the stream and therefore destroyed before it, which removes the closure in
    // time.
    Registration unregister{this, id, &http_count};

    // Outlives the single request: bytes of a following request that arrived with this one are
    // kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(options.body_limit);
        set_waiting(id, true);
        // One deadline for the header and the body: a client that trickles
        // either is cut off.
        stream.expires_after(options.request_timeout);
        error_code ec;
        std::size_t limit = options.body_limit;
        co_await bhttp::async_read_header(stream, buffer, parser,
                                          asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            const auto& header = parser.get();
            if (options.body_limit_for) {
                const auto method = header.method_string();
                const auto target = header.target();
                // The hook can lower the general limit but not raise it: with 1 MB in general, an
                // answer of 64 KB gives 64 KB and one of 5 MB leaves 1 MB.
                limit = std::min(
                    limit, options.body_limit_for(std::string_view(method.data(), method.size()),
                                                  target_path({target.data(), target.size()})));
            }
            // A declared length is refused before any more of the body is read. A chunked body
            // declares none, so there the parser's own limit stops it while reading.
            if (parser.content_length() && *parser.content_length() > limit) {
                ec = bhttp::error::body_limit;
            } else {
                parser.body_limit(limit);
                co_await bhttp::async_read(stream, buffer, parser,
                                           asio::redirect_error(use_awaitable, ec));
            }
        }
        if (ec == bhttp::error::body_limit) {
            set_waiting(id, false);
            auto res = to_beast(too_large(limit), 11, false, false, options);
            stream.expires_after(options.write_timeout);
            co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            // The client is still sending its body; closing now would reset the
            // connection before it reads the answer. Read and drop, bounded.
            error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream.expires_after(std::chrono::seconds(2));
            std::vector<char> sink(64 * 1024);
            // Ends at four times the body limit, at the deadline set above, or when the client
            // closes, whichever comes first. The deadline covers the whole loop, as it is not
            // renewed.
            for (std::size_t drained = 0; drained < 4 * options.body_limit;) {
                drained += co_await stream.async_read_some(asio::buffer(sink),
                                                           asio::redirect_error(use_awaitable, ec));
                if (ec) break;
            }
            break;
        }
        if (ec) {
            // Only text that does not parse as HTTP is answered. A client that left, a timeout or
            // a socket error gets no reply.
            if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                auto res = to_beast(Response::text("Bad Request", "text/plain", 400), 11, false,
                                    false, options);
                stream.expires_after(options.write_timeout);
                co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            }
            break;
        }
        // From here until the answer is written the connection cannot be chosen for eviction.
        set_waiting(id, false);
        BeastRequest req = parser.release();
        bool path_ok = true;
        Request request = to_request(req, stream.socket(), path_ok);
        const bool head = req.method() == bhttp::verb::head;
        // Admission and routing see a GET, so routes need no HEAD of their own; the flag kept
        // above removes the body at the end.
        if (head) request.method = "GET";

        Admission admission;
        // Two Host fields leave open which one names the server.
        if (req.count(bhttp::field::host) > 1)
            admission.refusal = Response::json(
                {{"status", "error"}, {"message", "Bad Request: more than one Host header"}}, 400);
        else if (options.admit)
            admission = options.admit(request);
        // Comes before both the upgrade and the router, so a refused request reaches neither. A
        // refusal with a status below 400, such as a redirect, is sent but not logged as a denial.
        if (admission.refusal) {
            if (admission.refusal->status >= 400) log_denial(request, admission.refusal->status);
            auto res = to_beast(std::move(*admission.refusal), req.version(), false, head, options);
            stream.expires_after(options.write_timeout);
            co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            break;
        }

        if (websocket::is_upgrade(req)) {
            WebSocketDecision decision;
            // Tested before the hook is asked, so a full server does not start a handler.
            if (websocket_count >= options.max_websockets) {
                log_pressure("WebSocket 连接数已达上限:");
                decision.refusal = Response::json(
                    {{"status", "error"}, {"message", "Too many WebSocket connections"}}, 503);
            } else if (on_upgrade) {
                decision = on_upgrade(request);
            } else {
                decision.refusal = Response::not_found();
            }
            if (!decision.refusal && decision.open) {
                // The WebSocket stream brings its own timeouts, and the deadline of the TCP stream
                // must not run beside them.
                stream.expires_never();
                // The stream is about to be moved, so its closure has to go first. The count is
                // lowered here and its pointer cleared, or Registration would lower it a second
                // time.
                connections.erase(id);
                --http_count;
                unregister.count = nullptr;
                co_await run_websocket(std::move(stream), std::move(req), std::move(decision));
                co_return;
            }
            auto res =
                to_beast(decision.refusal ? std::move(*decision.refusal) : Response::not_found(),
                         req.version(), false, false, options);
            stream.expires_after(options.write_timeout);
            co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            break;
        }

        Response response;
        if (!path_ok) {
            response = Response::not_found();
        } else {
            // A handler may take as long as it needs, for example while a file dialog is open; the
            // deadline returns with the write.
            stream.expires_never();
            response = co_await router.dispatch(std::move(request));
        }
        // After stop the socket is already closed, so the answer is discarded.
        if (stopped) break;
        for (auto& header : admission.headers)
            response.headers.push_back(std::move(header));
        bool keep_alive = req.keep_alive();
        auto res = to_beast(std::move(response), req.version(), keep_alive, head, options);
        stream.expires_after(options.write_timeout);
        co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        if (ec || !keep_alive) break;
    }
    // Ends the sending side in order; the socket itself closes with the stream.
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> HttpServer::Impl::run_websocket(beast::tcp_stream stream, BeastRequest req,
                                                WebSocketDecision decision) {
    auto self = shared_from_this();
    // Shared because the protocol handler receives it as its peer and the write loop holds it too.
    auto conn = std::make_shared<WsConnection>(std::move(stream), decision.max_queued);
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    conn->ws.read_message_max(decision.max_message);
    conn->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "kesta"); }));
    error_code ec;
    co_await conn->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;

    std::uint64_t id = next_id++;
    // The map holds only a weak reference, so an entry does not keep a finished connection alive.
    std::weak_ptr<WsConnection> weak = conn;
    auto& entry = connections[id];
    entry.websocket = true;
    entry.waiting = false;
    entry.close = [weak] {
        if (auto c = weak.lock()) c->drop();
    };
    ++websocket_count;
    Registration unregister{this, id, &websocket_count};

    auto handler = decision.open(conn);
    beast::flat_buffer buffer;
    // Without a handler the loop is skipped and the connection ends at once.
    while (handler) {
        co_await conn->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        if (!conn->ws.got_text()) {
            // Binary frames are not part of what we speak: drop the client.
            conn->close();
            buffer.consume(buffer.size());
            continue;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        // Emptied before the handler runs, as the next read appends to whatever is left.
        buffer.consume(buffer.size());
        handler->on_message(std::move(text));
    }
    // Set before on_close, so anything the handler still sends from there is ignored.
    conn->closed = true;
    if (handler) handler->on_close();
}

HttpServer::HttpServer(asio::io_context& io, const Router& router, UpgradeHook on_upgrade,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, router, std::move(on_upgrade), std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
}

// Throws on an address that does not parse or a port that cannot be bound. Address reuse has to be
// set before bind, so that a restart is not held up by old connections still winding down.
void HttpServer::listen(const std::string& address, unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor.open(ep.protocol());
    close_on_exec(impl_->acceptor.native_handle());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

// Asks the socket, so after listening on port 0 it gives the port the system chose. It answers 0
// when not listening.
unsigned short HttpServer::port() const {
    error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t HttpServer::connection_count() const {
    return impl_->connections.size();
}

// A second call does nothing, so the destructor may follow an explicit stop. The flag is set
// before anything is closed, so that coroutines see it when they resume; the io_context has to
// keep running for them to finish.
void HttpServer::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    error_code ignored;
    impl_->acceptor.close(ignored);
    // The closures are collected first, so closing a connection cannot disturb the walk over the
    // map.
    std::vector<std::function<void()>> closers;
    for (auto& [id, connection] : impl_->connections)
        closers.push_back(connection.close);
    for (auto& close : closers)
        close();
}

}  // namespace kesta::host
