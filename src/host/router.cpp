#include "host/router.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "util/logger.hpp"

namespace kesta::host {

void Router::add(std::string method, std::string path, Handler handler) {
    routes_.push_back({{std::move(method), std::move(path), false}, std::move(handler)});
}

void Router::add_sync(std::string method, std::string path, SyncHandler handler) {
    add(std::move(method), std::move(path),
        [handler = std::move(handler)](const Request& r) -> asio::awaitable<Response> {
            co_return handler(r);
        });
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
    routes_.push_back({{std::move(method), std::move(prefix), true}, std::move(handler)});
}

void Router::add_prefix_sync(std::string method, std::string prefix, SyncHandler handler) {
    add_prefix(std::move(method), std::move(prefix),
               [handler = std::move(handler)](const Request& r) -> asio::awaitable<Response> {
                   co_return handler(r);
               });
}

std::vector<Router::RouteName> Router::routes() const {
    std::vector<RouteName> out;
    for (const auto& route : routes_)
        out.push_back(route.name);
    return out;
}

asio::awaitable<Response> Router::dispatch(Request request) const {
    const Route* found = nullptr;
    bool other_method = false;
    for (const auto& route : routes_) {
        const RouteName& name = route.name;
        bool match = name.prefix ? request.path.size() > name.path.size() &&
                                       request.path.compare(0, name.path.size(), name.path) == 0
                                 : request.path == name.path;
        if (!match) continue;
        if (name.method != request.method) {
            other_method = true;
            continue;
        }
        found = &route;
        break;
    }
    if (!found) {
        if (other_method)
            co_return Response::text("Method Not Allowed", "text/plain; charset=utf-8", 405);
        co_return Response::not_found();
    }
    if (found->name.prefix) request.route_tail = request.path.substr(found->name.path.size());
    std::string failure;
    std::optional<Response> refusal;
    try {
        co_return co_await found->handler(request);
    } catch (const BadRequest& e) {
        refusal = e.answer(message_text_);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (refusal) {
        util::warning("拒绝请求:", request.method, request.path, refusal->body);
        co_return std::move(*refusal);
    }
    util::error("路由处理异常:", request.method, request.path, failure);
    co_return Response::json({{"status", "error"}, {"message", failure}}, 500);
}

}  // namespace kesta::host
