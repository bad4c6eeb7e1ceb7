#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "host/http_message.hpp"
#include "host/request_checks.hpp"

namespace kesta::host {

namespace asio = boost::asio;

// The route table: plain functions from request to answer. It knows nothing
// of sockets; the HTTP session code knows nothing of the station.
class Router {
  public:
    using Handler = std::function<asio::awaitable<Response>(const Request&)>;
    using SyncHandler = std::function<Response(const Request&)>;

    void add(std::string method, std::string path, Handler handler);
    void add_sync(std::string method, std::string path, SyncHandler handler);
    // Matches every path below prefix (which ends in "/"); the rest of the
    // path is handed over in Request::route_tail.
    void add_prefix(std::string method, std::string prefix, Handler handler);
    void add_prefix_sync(std::string method, std::string prefix, SyncHandler handler);

    // Never throws: a BadRequest becomes its own answer (400 naming the
    // field), any other exception of a handler a JSON error with 500, an
    // unknown path 404, a known path with another method 405.
    asio::awaitable<Response> dispatch(Request request) const;
    // Where refusals with a message key get their text (the page's language).
    void set_message_text(MessageText text) { message_text_ = std::move(text); }

    // What is registered, in registration order: the API documentation is
    // checked against it.
    struct RouteName {
        std::string method;
        std::string path;
        bool prefix = false;
    };
    std::vector<RouteName> routes() const;

  private:
    struct Route {
        RouteName name;
        Handler handler;
    };
    std::vector<Route> routes_;
    MessageText message_text_;
};

}  // namespace kesta::host
