/*
 * Lets text commands over TCP, or a running station, steer the simulated lab. A control session
 * cuts the byte stream into lines, hands each to the lab and writes back its reply. The follow
 * loop instead fetches two JSON documents from the station each round and passes them to the lab
 * together. Both are coroutines that keep a reference to the lab, so the lab must outlive the
 * io_context running them.
 */
#include "kesta-sim/lab_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

#include "kesta-sim/sim_servers.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t MAX_LINE = 64 * 1024;
constexpr std::size_t MAX_ANSWER = 16 * 1024 * 1024;

asio::awaitable<void> control_session(tcp::socket socket, SimLab& lab) {
    // Holds bytes across reads, because TCP may split a command or deliver several at once.
    std::string pending;
    char chunk[4096];
    while (true) {
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        pending.append(chunk, n);
        std::size_t newline;
        // Answers the complete lines in order. The next command runs only after the previous reply
        // is written, so a client may send several without waiting.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Every line gets its reply, a blank one too: a client waits for it.
            const std::string reply = lab.control(line) + "\n";
            co_await asio::async_write(socket, asio::buffer(reply),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
        // Complete lines are already removed, so only an unfinished one counts here. The limit
        // stops a client that sends no newline from growing the buffer forever.
        if (pending.size() > MAX_LINE) {
            const std::string reply = "ERR line too long\n";
            co_await asio::async_write(socket, asio::buffer(reply),
                                       asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
    }
}

// The body of an HTTP/1.1 answer with its chunked transfer coding undone.
std::optional<std::string> http_body(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters, so this bound keeps the status code at positions 9 to 11
    // inside the header.
    if (end == std::string::npos || end < 12 || answer.rfind("HTTP/1.", 0) != 0)
        return std::nullopt;
    if (answer.compare(9, 3, "200") != 0) return std::nullopt;
    const std::string headers = util::ascii_lower(answer.substr(0, end));
    std::string body = answer.substr(end + 4);
    if (headers.find("transfer-encoding: chunked") == std::string::npos) return body;
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) return std::nullopt;
        // Sizes are hexadecimal, and from_chars stops at a ';', which skips chunk extensions. For
        // "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3 and the next
        // size line is at 1 + 2 + 5 + 2 = 10, where the zero ends the loop.
        std::size_t size = 0;
        const std::string digits = body.substr(at, line_end - at);
        const auto [p, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (ec != std::errc()) return std::nullopt;
        if (size == 0) break;
        out += body.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    return out;
}

asio::awaitable<void> follow_loop(SimLab& lab, StationUrl station,
                                  std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        std::optional<util::Json> run_data = co_await http_get_json(station, "/load_run_data");
        std::optional<util::Json> config = co_await http_get_json(station, "/get_config");
        // The lab is updated only with both documents; if either fails, it keeps its present state
        // until a later round.
        if (run_data && config) lab.follow(*run_data, *config);
        // Counted from the end of the requests, so rounds never overlap, however slow the station
        // is.
        timer.expires_after(period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace

std::uint16_t serve_control(asio::io_context& io, SimLab& lab, const std::string& host,
                            std::uint16_t port) {
    return serve_tcp(io, host, port,
                     [&lab](tcp::socket s) { return control_session(std::move(s), lab); });
}

std::optional<StationUrl> parse_station_url(const std::string& url) {
    const std::string prefix = "http://";
    if (url.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = url.substr(prefix.size());
    // Drops a path: "bench:8080/ui" becomes "bench:8080". Without a slash, find gives npos and the
    // whole text stays.
    rest = rest.substr(0, rest.find('/'));
    StationUrl s;
    const std::size_t colon = rest.rfind(':');
    s.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        const auto port = parse_number(rest.substr(colon + 1));
        // The range is tested before the cast to int, and the last comparison refuses a fraction
        // such as 80.5.
        if (!port || *port < 1 || *port > 65535 || *port != static_cast<int>(*port))
            return std::nullopt;
        s.port = static_cast<std::uint16_t>(*port);
    }
    if (s.host.empty()) return std::nullopt;
    return s;
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<std::optional<util::Json>> http_get_json(StationUrl station, std::string path) {
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(
        station.host, std::to_string(station.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    // "Connection: close" lets the read loop below take the end of the stream as the end of the
    // answer, without a content length.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + station.host + ":" +
                                std::to_string(station.port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::string answer;
    char chunk[8192];
    while (answer.size() < MAX_ANSWER) {
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        answer.append(chunk, n);
        if (ec) break;
    }
    const auto body = http_body(answer);
    if (!body) co_return std::nullopt;
    // The false argument turns parse errors into a discarded value instead of an exception.
    auto json = util::Json::parse(*body, nullptr, false);
    if (json.is_discarded()) co_return std::nullopt;
    co_return json;
}

void follow_station(asio::io_context& io, SimLab& lab, StationUrl station,
                    std::chrono::milliseconds period) {
    asio::co_spawn(io, follow_loop(lab, std::move(station), period), asio::detached);
}

}  // namespace kesta::sim
