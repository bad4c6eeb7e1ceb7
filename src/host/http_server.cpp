#include "host/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <unordered_map>

#include "host/origin_check.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using beast::error_code;

namespace {

using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

std::string address_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

Request to_request(const BeastRequest& req, const tcp::socket& socket, bool& path_ok) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(field.value());
    }
    r.body = req.body();
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) r.remote_address = address_text(remote);
    auto local = socket.local_endpoint(ec);
    if (!ec) r.local_address = address_text(local);
    path_ok = split_target(r);
    return r;
}

BeastResponse to_beast(Response resp, unsigned version, bool keep_alive) {
    BeastResponse res{static_cast<bhttp::status>(resp.status), version};
    res.set(bhttp::field::server, "kesta");
    res.set(bhttp::field::content_type, resp.content_type);
    for (auto& [name, value] : resp.headers)
        res.set(name, value);
    res.keep_alive(keep_alive);
    res.body() = std::move(resp.body);
    res.prepare_payload();
    return res;
}

Response forbidden() {
    return Response::json({{"status", "error"}, {"message", "Forbidden: cross-origin request"}},
                          403);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, const Router& router, UpgradeHook hook, HttpServerOptions options)
        : io(io),
          router(router),
          on_upgrade(std::move(hook)),
          options(std::move(options)),
          acceptor(io) {}

    asio::io_context& io;
    const Router& router;
    UpgradeHook on_upgrade;
    HttpServerOptions options;
    tcp::acceptor acceptor;
    bool stopped = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> closers;

    awaitable<void> accept_loop();
    awaitable<void> run_session(tcp::socket socket);
    awaitable<void> run_websocket(beast::tcp_stream stream, BeastRequest req,
                                  WebSocketDecision decision);
};

namespace {

// Owns the WebSocket stream; the protocol above talks to it through the peer.
struct WsConnection : std::enable_shared_from_this<WsConnection>, WebSocketPeer {
    explicit WsConnection(beast::tcp_stream stream) : ws(std::move(stream)) {}

    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> outgoing;
    bool writing = false;
    bool close_requested = false;
    bool closed = false;

    void send(std::string text) override {
        if (closed || close_requested) return;
        outgoing.push_back(std::move(text));
        start_writer();
    }
    void close() override {
        if (closed || close_requested) return;
        close_requested = true;
        start_writer();
    }
    void start_writer() {
        if (writing) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
    static awaitable<void> write_loop(std::shared_ptr<WsConnection> self) {
        error_code ec;
        while (!self->outgoing.empty() && !self->closed) {
            std::string text = std::move(self->outgoing.front());
            self->outgoing.pop_front();
            self->ws.text(true);
            co_await self->ws.async_write(asio::buffer(text),
                                          asio::redirect_error(use_awaitable, ec));
            if (ec) {
                self->closed = true;
                break;
            }
        }
        if (self->close_requested && !self->closed) {
            self->closed = true;
            co_await self->ws.async_close(websocket::close_code::normal,
                                          asio::redirect_error(use_awaitable, ec));
        }
        self->writing = false;
    }
};

}  // namespace

awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
        error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (stopped || ec == asio::error::operation_aborted) break;
            util::warning("接受连接失败:", ec.message());
            continue;
        }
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

awaitable<void> HttpServer::Impl::run_session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    std::uint64_t id = next_id++;
    closers[id] = [&stream] {
        error_code ignored;
        stream.socket().close(ignored);
    };
    struct Unregister {
        Impl* impl;
        std::uint64_t id;
        ~Unregister() { impl->closers.erase(id); }
    } unregister{this, id};

    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(options.body_limit);
        stream.expires_after(options.idle_timeout);
        error_code ec;
        co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
            auto res = to_beast(
                Response::json({{"status", "error"}, {"message", "Request body too large"}}, 413),
                11, false);
            stream.expires_after(options.request_timeout);
            co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            // The client is still sending its body; closing now would reset the
            // connection before it reads the answer. Read and drop, bounded.
            error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream.expires_after(std::chrono::seconds(2));
            std::vector<char> sink(64 * 1024);
            for (std::size_t drained = 0; drained < 4 * options.body_limit;) {
                drained += co_await stream.async_read_some(asio::buffer(sink),
                                                           asio::redirect_error(use_awaitable, ec));
                if (ec) break;
            }
            break;
        }
        if (ec) {
            if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                auto res = to_beast(Response::text("Bad Request", "text/plain", 400), 11, false);
                stream.expires_after(options.request_timeout);
                co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            }
            break;
        }
        BeastRequest req = parser.release();
        bool path_ok = true;
        Request request = to_request(req, stream.socket(), path_ok);

        if (websocket::is_upgrade(req)) {
            WebSocketDecision decision;
            if (!origin_allowed(request.header("origin"), request.local_address)) {
                decision.refusal = forbidden();
            } else if (on_upgrade) {
                decision = on_upgrade(request);
            } else {
                decision.refusal = Response::not_found();
            }
            if (!decision.refusal && decision.open) {
                stream.expires_never();
                closers.erase(id);
                co_await run_websocket(std::move(stream), std::move(req), std::move(decision));
                co_return;
            }
            auto res =
                to_beast(decision.refusal ? std::move(*decision.refusal) : Response::not_found(),
                         req.version(), false);
            stream.expires_after(options.request_timeout);
            co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            break;
        }

        Response response;
        if (!path_ok) {
            response = Response::not_found();
        } else if (request.method == "POST" &&
                   !origin_allowed(request.header("origin"), request.local_address)) {
            util::warning("拒绝跨源请求:", request.path, request.header("origin"));
            response = forbidden();
        } else {
            stream.expires_never();
            response = co_await router.dispatch(std::move(request));
        }
        if (stopped) break;
        bool keep_alive = req.keep_alive();
        auto res = to_beast(std::move(response), req.version(), keep_alive);
        stream.expires_after(options.request_timeout);
        co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        if (ec || !keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> HttpServer::Impl::run_websocket(beast::tcp_stream stream, BeastRequest req,
                                                WebSocketDecision decision) {
    auto self = shared_from_this();
    auto conn = std::make_shared<WsConnection>(std::move(stream));
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    conn->ws.read_message_max(decision.max_message);
    conn->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "kesta"); }));
    error_code ec;
    co_await conn->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;

    std::uint64_t id = next_id++;
    std::weak_ptr<WsConnection> weak = conn;
    closers[id] = [weak] {
        if (auto c = weak.lock()) {
            error_code ignored;
            c->closed = true;
            beast::get_lowest_layer(c->ws).socket().close(ignored);
        }
    };
    auto handler = decision.open(conn);
    beast::flat_buffer buffer;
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
        buffer.consume(buffer.size());
        handler->on_message(std::move(text));
    }
    conn->closed = true;
    closers.erase(id);
    if (handler) handler->on_close();
}

HttpServer::HttpServer(asio::io_context& io, const Router& router, UpgradeHook on_upgrade,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, router, std::move(on_upgrade), std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::listen(const std::string& address, unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

unsigned short HttpServer::port() const {
    error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void HttpServer::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    error_code ignored;
    impl_->acceptor.close(ignored);
    auto closers = impl_->closers;
    for (auto& [id, close] : closers)
        close();
}

}  // namespace kesta::host
