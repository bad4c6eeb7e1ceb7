/*
 * Talks to a station in two ways: single HTTP requests with JSON answers, and a lasting WebSocket
 * connection that carries its Socket.IO pushes. Both resolve the address and connect in the same
 * manner, and report failures to connect as StationError. For pushes, open() performs the
 * handshake and starts read_pushes(), which runs detached and turns packets into events of the
 * caller's EventLog. The reader and the PushConnection share one State; its log pointer is cleared
 * on close, so the reader can outlive both the connection object and the log. Waiters on the log
 * are woken by each new event and by its closing.
 */
#include "kesta-run/station_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

#include "util/text.hpp"

namespace kesta::run {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Bounds the TCP connect of requests and of the push connection; the name lookup before it is not
// included.
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(30);
// Report.pdf with its pictures is the largest answer a run fetches.
constexpr std::uint64_t ANSWER_LIMIT = 512ull * 1024 * 1024;
constexpr const char* USER_AGENT = "kesta-run";

std::string host_header(const StationAddress& a) {
    return a.host + ":" + a.port;
}

std::string failure_text(const StationAddress& a, const boost::system::error_code& ec) {
    return "cannot reach the station at " + a.url + ": " + ec.message();
}

// The address is held by reference across the wait, so the caller must keep it alive until the
// lookup ends.
awaitable<tcp::resolver::results_type> resolve(const StationAddress& a) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto results =
        co_await resolver.async_resolve(a.host, a.port, asio::redirect_error(use_awaitable, ec));
    if (ec) throw StationError(failure_text(a, ec));
    co_return results;
}

}  // namespace

std::optional<StationAddress> parse_station_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;
    rest = rest.substr(0, slash);
    StationAddress a;
    std::size_t colon = rest.rfind(':');
    // An IPv6 host has colons of its own, so the port colon counts only right after the bracket:
    // "[::1]:8080" gives host "::1" and port "8080".
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = std::string(rest.substr(1, close - 1));
        colon =
            close + 1 < rest.size() && rest[close + 1] == ':' ? close + 1 : std::string_view::npos;
    } else {
        a.host = std::string(rest.substr(0, colon));
    }
    if (colon != std::string_view::npos) {
        a.port = std::string(rest.substr(colon + 1));
        // The order matters: at most five characters, all of them digits, are left when std::stoi
        // runs, so it can neither throw nor overflow.
        if (a.port.empty() || a.port.size() > 5 ||
            a.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(a.port) < 1 ||
            std::stoi(a.port) > 65535)
            return std::nullopt;
    }
    if (a.host.empty() || a.host.find_first_of("@/ ") != std::string::npos) return std::nullopt;
    // The brackets were taken off for the resolver, and the URL needs them back.
    const bool v6 = a.host.find(':') != std::string::npos;
    a.url = "http://" + (v6 ? "[" + a.host + "]" : a.host) + ":" + a.port;
    return a;
}

// Opens a new connection for each call. Any method other than POST is sent as GET, without the
// body. An HTTP error status is returned like any other answer; only a failed exchange throws.
awaitable<HttpAnswer> StationClient::request(std::string_view method, std::string_view target,
                                             std::string_view body) const {
    const auto endpoints = co_await resolve(address_);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The deadline covers the connect alone and has to be lifted afterwards, or it would cut off a
    // slow answer.
    stream.expires_after(CONNECT_TIMEOUT);
    co_await stream.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) throw StationError(failure_text(address_, ec));
    // A save or a calibration answers when its instrument is done: the
    // run's own time-out bounds the wait.
    stream.expires_never();

    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::string_body> req{method == "POST" ? http::verb::post : http::verb::get,
                                         std::string(target), 11};
    req.set(http::field::host, host_header(address_));
    req.set(http::field::user_agent, USER_AGENT);
    req.set(http::field::accept, "application/json");
    if (!token_.empty()) req.set("X-Kesta-Token", token_);
    if (method == "POST") {
        req.set(http::field::content_type, "application/json");
        req.body() = std::string(body);
    }
    // Sets the content length from the body, so it must come after the body is filled in and
    // before the write.
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::redirect_error(use_awaitable, ec));
    if (ec) throw StationError(failure_text(address_, ec));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is far smaller and would make a large report fail
    // with an error.
    parser.body_limit(ANSWER_LIMIT);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec)
        throw StationError("the station at " + address_.url + " gave no answer to " +
                           std::string(method) + " " + std::string(target) + ": " + ec.message());
    auto response = parser.release();
    // The answer is complete by now, so an error from the shutdown is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return HttpAnswer{static_cast<int>(response.result_int()), std::move(response.body())};
}

namespace {

// The status is not judged here: an error answer that carries JSON is passed on to the caller.
// Only a body that does not parse, an empty one included, throws.
util::Json json_of(const HttpAnswer& answer, const std::string& what) {
    util::Json json = util::Json::parse(answer.body, nullptr, false);
    if (json.is_discarded()) {
        // Quotes at most 120 bytes and flattens line breaks, so that an HTML error page still
        // makes a message of one line.
        std::string start = answer.body.substr(0, 120);
        for (char& c : start)
            if (c == '\n' || c == '\r') c = ' ';
        throw StationError(what + " answered HTTP " + std::to_string(answer.status) +
                           " without JSON: " + start);
    }
    return json;
}

}  // namespace

awaitable<util::Json> StationClient::get_json(std::string_view target) const {
    const HttpAnswer answer = co_await request("GET", target);
    co_return json_of(answer, "GET " + std::string(target));
}

awaitable<util::Json> StationClient::post_json(std::string_view target,
                                               const util::Json& body) const {
    // request() takes the body as a view, so the text must live in this coroutine until the answer
    // is there.
    const std::string text = body.dump();
    const HttpAnswer answer = co_await request("POST", target, text);
    co_return json_of(answer, "POST " + std::string(target));
}

// The event is stored before the bell rings, so that a woken waiter finds it.
void EventLog::add(Event event) {
    events_.push_back(std::move(event));
    bell_.cancel();
}

void EventLog::close(std::string reason) {
    // The first reason stays. The text also serves as the closed flag, which is why an empty
    // reason is replaced below.
    if (!closed_.empty()) return;
    closed_ = reason.empty() ? "the push connection ended" : std::move(reason);
    bell_.cancel();
}

struct PushConnection::State {
    explicit State(asio::any_io_executor executor) : ws(executor) {}
    websocket::stream<beast::tcp_stream> ws;
    EventLog* log = nullptr;  // cleared by close: the log may go first
};

namespace {

// Server packets only: "<engine type><socket type>[/nsp,][ack id][json]".
// The station's own packet reader caps the size of what a page may send;
// what the station sends (a whole result list) is not bound by that.
struct SocketMessage {
    // The second character of the packet; the caller has already taken off the engine type.
    char type = 0;
    util::Json data;
};

// For `2/lab,17["x",1]` the type is '2', the namespace goes up to the comma, 17 is dropped as the
// ack id and data is ["x",1]. A packet without JSON has null data; malformed JSON gives nullopt.
std::optional<SocketMessage> socket_message(std::string_view text) {
    if (text.empty()) return std::nullopt;
    SocketMessage m{text[0], nullptr};
    std::string_view rest = text.substr(1);
    if (!rest.empty() && rest.front() == '/') {
        const std::size_t comma = rest.find(',');
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9')
        rest.remove_prefix(1);
    if (!rest.empty()) {
        m.data = util::Json::parse(rest, nullptr, false);
        if (m.data.is_discarded()) return std::nullopt;
    }
    return m;
}

// The text is not copied, so it must outlive the wait. Only read_pushes() calls this, one send
// after the other, as a WebSocket stream allows just one write at a time.
awaitable<void> send(websocket::stream<beast::tcp_stream>& ws, std::string_view text) {
    co_await ws.async_write(asio::buffer(text), use_awaitable);
}

// Runs until the connection ends, and answers the handshake and the pings itself. It holds a share
// of the state, so the stream stays valid while a read is pending.
awaitable<void> read_pushes(std::shared_ptr<PushConnection::State> state) {
    std::string reason;
    try {
        for (;;) {
            beast::flat_buffer buffer;
            co_await state->ws.async_read(buffer, use_awaitable);
            const std::string text = beast::buffers_to_string(buffer.data());
            // Checked anew for each message, because close() can clear the log while the read is
            // waiting.
            if (text.empty() || !state->log) continue;
            const char engine = text[0];
            const std::string_view data = std::string_view(text).substr(1);
            if (engine == '0') {
                // The handshake names the heartbeat: silence longer than a
                // ping interval and its time-out means the station is gone.
                const util::Json open = util::Json::parse(data, nullptr, false);
                // With a pingInterval of 25000 and a pingTimeout of 20000 the connection may be
                // silent for 45 seconds. Without a positive interval the suggested idle time-out
                // stays. WebSocket pings of our own are off, as the station's Socket.IO pings
                // already show that it is alive.
                websocket::stream_base::timeout timeout =
                    websocket::stream_base::timeout::suggested(beast::role_type::client);
                if (open.is_object() && open.value("pingInterval", 0) > 0)
                    timeout.idle_timeout = std::chrono::milliseconds(
                        open.value("pingInterval", 0) + open.value("pingTimeout", 20000));
                timeout.keep_alive_pings = false;
                state->ws.set_option(timeout);
                // Message type 4 with Socket.IO type 0 asks to join the default namespace. The
                // station's reply becomes the "connect" event that open() waits for.
                co_await send(state->ws, "40");
            } else if (engine == '2') {
                // A pong returns the ping's payload: "2abc" is answered with "3abc".
                const std::string pong = "3" + std::string(data);
                co_await send(state->ws, pong);
            } else if (engine == '1') {
                reason = "the station closed the push connection";
                break;
            } else if (engine == '4') {
                const auto message = socket_message(data);
                if (!message) continue;
                if (message->type == '0') {
                    state->log->add({"connect", message->data});
                } else if (message->type == '2' && message->data.is_array() &&
                           !message->data.empty() && message->data[0].is_string()) {
                    // An event is an array of its name and its arguments, of which only the first
                    // is kept. test_results_updated is still logged, with a null payload, so it
                    // can be waited for.
                    std::string name = message->data[0].get<std::string>();
                    // The whole result list comes with every stored trial; a
                    // long run would hold it thousands of times. It is read
                    // once, at the end.
                    util::Json payload = message->data.size() > 1 && name != "test_results_updated"
                                             ? std::move(message->data[1])
                                             : util::Json();
                    state->log->add({std::move(name), std::move(payload)});
                } else if (message->type == '1') {
                    reason = "the station ended the push connection";
                    break;
                } else if (message->type == '4') {
                    reason = "the station refused the push connection: " +
                             (message->data.is_object() ? message->data.value("message", "")
                                                        : message->data.dump());
                    break;
                }
            }
        }
    } catch (const boost::system::system_error& e) {
        reason = "lost the push connection to the station: " + e.code().message();
    }
    // Closing the log wakes whoever waits on it. After PushConnection::close() the pointer is null
    // and the reader ends silently.
    if (state->log) state->log->close(reason);
}

}  // namespace

// Returns once the station has confirmed the Socket.IO connect, not merely the WebSocket
// handshake. The log must stay alive until the connection is closed.
awaitable<std::shared_ptr<PushConnection>> PushConnection::open(const StationClient& station,
                                                                EventLog& log) {
    const StationAddress& a = station.address();
    auto state = std::make_shared<State>(co_await asio::this_coro::executor);
    const auto endpoints = co_await resolve(a);
    boost::system::error_code ec;
    // The TCP layer's own timer guards the connect only. It is switched off before the WebSocket
    // stream's time-outs take over, since the two must not run together.
    auto& lowest = beast::get_lowest_layer(state->ws);
    lowest.expires_after(CONNECT_TIMEOUT);
    co_await lowest.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) throw StationError(failure_text(a, ec));
    lowest.expires_never();
    state->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    const std::string token = station.token();
    // Adds the headers to the upgrade request, so it has to be set before the handshake.
    state->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        req.set(http::field::user_agent, USER_AGENT);
        if (!token.empty()) req.set("X-Kesta-Token", token);
    }));
    state->ws.text(true);
    // A result list of many items and trials is one message.
    state->ws.read_message_max(256 * 1024 * 1024);
    const std::string host = host_header(a);
    // Asks for Engine.IO protocol 4 directly over WebSocket, without the usual start by HTTP
    // polling.
    const std::string target = "/socket.io/?EIO=4&transport=websocket";
    co_await state->ws.async_handshake(host, target, asio::redirect_error(use_awaitable, ec));
    if (ec)
        throw StationError("the station at " + a.url +
                           " refused the push connection: " + ec.message());
    state->log = &log;
    // Taken before the reader starts, so that a "connect" left in the log by an earlier connection
    // is not mistaken for this one.
    const std::size_t mark = log.size();
    asio::co_spawn(co_await asio::this_coro::executor, read_pushes(state), asio::detached);
    co_await log.next(mark, [](const Event& e) { return e.name == "connect"; });
    co_return std::shared_ptr<PushConnection>(new PushConnection(state));
}

PushConnection::~PushConnection() {
    close();
}

void PushConnection::close() {
    if (!state_) return;
    // The pointer is cleared before the socket closes: the pending read then fails, and the reader
    // finds no log to write to. A repeated call does no harm, and the close error is dropped.
    state_->log = nullptr;
    boost::system::error_code ec;
    beast::get_lowest_layer(state_->ws).socket().close(ec);
}

}  // namespace kesta::run
