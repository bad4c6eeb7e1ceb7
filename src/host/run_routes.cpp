#include "host/run_routes.hpp"

#include "host/implement.hpp"

namespace kesta::host {

using asio::awaitable;

void add_run_routes(Router& router, RunServices services) {
    Implement* implement = services.implement;
    router.add("GET", "/load_run_data", [implement](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await implement->load_run_data_async());
    });
}

}  // namespace kesta::host
