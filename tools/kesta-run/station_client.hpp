#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::run {

namespace asio = boost::asio;

// Where a station answers: http://HOST[:PORT][/].
struct StationAddress {
    std::string host;
    std::string port = "80";
    std::string url;  // http://HOST:PORT, without a trailing slash
};
std::optional<StationAddress> parse_station_url(std::string_view url);

// The station cannot be reached, answers something that is no answer, or
// dropped the push connection.
struct StationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// HTTP to the station, one connection per request, with its token.
class StationClient {
  public:
    StationClient(StationAddress address, std::string token)
        : address_(std::move(address)), token_(std::move(token)) {}

    const StationAddress& address() const { return address_; }
    const std::string& token() const { return token_; }

    // Every text must outlive the call. (Arguments of a co_await are
    // views or named objects: g++ 12 copies a temporary that lives across a
    // co_await bitwise into the coroutine frame, which breaks short strings.)
    asio::awaitable<HttpAnswer> request(std::string_view method, std::string_view target,
                                        std::string_view body = {}) const;
    // The answer's JSON, whatever its HTTP status; StationError when the
    // answer is no JSON (with the status and the start of the body).
    asio::awaitable<util::Json> get_json(std::string_view target) const;
    asio::awaitable<util::Json> post_json(std::string_view target, const util::Json& body) const;

  private:
    StationAddress address_;
    std::string token_;
};

struct Event {
    std::string name;
    util::Json payload;
};

// Every event the station pushed, in order, for a reader that waits for the
// next one that matters from a mark on. Loop only.
class EventLog {
  public:
    explicit EventLog(asio::any_io_executor executor)
        : bell_(executor, asio::steady_timer::time_point::max()) {}

    void add(Event event);
    // No more events will come; waiters hear `reason`.
    void close(std::string reason);
    bool closed() const { return !closed_.empty(); }
    std::size_t size() const { return events_.size(); }
    const Event& at(std::size_t i) const { return events_.at(i); }

    // The index of the first event from `from` on that `match` accepts,
    // once it has come. StationError when the log closes before.
    template <typename Match>
    asio::awaitable<std::size_t> next(std::size_t from, Match match) {
        for (;;) {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (match(events_[i])) co_return i;
            from = std::max(from, events_.size());
            if (!closed_.empty()) throw StationError(closed_);
            // The bell never rings by itself: add and close cancel its wait.
            boost::system::error_code ec;
            co_await bell_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

  private:
    std::vector<Event> events_;
    std::string closed_;
    asio::steady_timer bell_;
};

// The station's pushes: Socket.IO v5 over Engine.IO v4 over one WebSocket.
// It answers the heartbeat and records every event in the log (the result
// lists of test_results_updated without their payload), where the connection
// also appears as an event "connect" and its end closes the log.
class PushConnection {
  public:
    // Resolves once the station has taken the Socket.IO connection.
    static asio::awaitable<std::shared_ptr<PushConnection>> open(const StationClient& station,
                                                                 EventLog& log);
    ~PushConnection();
    void close();

    struct State;

  private:
    explicit PushConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace kesta::run
