#include "host/socket_routes.hpp"

#include <exception>
#include <memory>
#include <string>

#include "host/access_policy.hpp"
#include "host/implement.hpp"
#include "host/socketio/server.hpp"
#include "sequencer/offline_analysis.hpp"
#include "util/logger.hpp"
#include "util/task_group.hpp"

namespace kesta::host {

using asio::awaitable;

namespace {

// The same record as /load_run_data, sent once the shown step's set-up is out.
awaitable<void> push_snapshot(std::shared_ptr<SocketServices> services, std::string client) {
    // The services and the client id are taken by value, because the caller's references may be
    // gone when this coroutine resumes.
    util::Json snapshot = co_await services->implement->load_run_data_async();
    services->sio->emit_to(client, "ui_status_update", snapshot);
}

void send_snapshot(const std::shared_ptr<SocketServices>& services, const std::string& client) {
    util::spawn(services->loop, "发送界面状态", push_snapshot(services, client));
}

// A failure is answered to every page here, so nothing reaches the task's root.
awaitable<void> run_start_analysis(std::shared_ptr<SocketServices> services) {
    util::Json result;
    std::string failure;
    // The catch only stores the text; the error is logged and sent after it, and the early return
    // keeps "completed" from following an error.
    try {
        result = co_await services->offline->start_offline_analysis();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        util::error("离线分析失败:", failure);
        services->sio->emit_all("analysis_progress",
                                {{"status", "error"}, {"message", "分析失败: " + failure}});
        co_return;
    }
    services->sio->emit_all("analysis_progress",
                            {{"status", "completed"}, {"message", "分析完成"}, {"result", result}});
}

}  // namespace

void add_socket_routes(Router& router, SocketServices s) {
    auto services = std::make_shared<SocketServices>(std::move(s));
    socketio::SocketIoServer& sio = *services->sio;
    auto polling = [services](const Request& r) -> awaitable<Response> {
        if (auto refusal = cross_site_socket_refusal(r)) co_return std::move(*refusal);
        co_return co_await services->sio->engine().handle_polling(r);
    };
    router.add("GET", "/socket.io/", polling);
    router.add("POST", "/socket.io/", polling);

    sio.on_connect([services](const std::string& client) {
        util::info("页面已连接:", client);
        send_snapshot(services, client);
    });
    sio.on_disconnect([](const std::string& client, const std::string& reason) {
        util::info("页面已断开:", client, reason);
    });
    sio.on("request_ui_status",
           [services](const std::string& client, const util::Json&,
                      const socketio::SocketIoServer::Ack&) { send_snapshot(services, client); });
    sio.on("start_analysis", [services](const std::string& client, const util::Json&,
                                        const socketio::SocketIoServer::Ack&) {
        try {
            services->sio->emit_to(client, "analysis_progress",
                                   {{"status", "started"}, {"message", "开始分析..."}});
            util::spawn(services->loop, "离线分析", run_start_analysis(services));
        } catch (const std::exception& e) {
            services->sio->emit_to(
                client, "analysis_progress",
                {{"status", "error"}, {"message", std::string("启动分析失败: ") + e.what()}});
        }
    });
}

}  // namespace kesta::host
