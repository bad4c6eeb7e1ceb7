#include "host/run_routes.hpp"

#include <exception>
#include <string>

#include "host/implement.hpp"
#include "sequencer/text_values.hpp"
#include "util/logger.hpp"

namespace kesta::host {

using asio::awaitable;
using util::Json;

void add_run_routes(Router& router, RunServices services) {
    Implement* implement = services.implement;
    sequencer::TestManager* manager = &implement->test_manager();

    router.add("GET", "/load_run_data", [implement](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await implement->load_run_data_async());
    });
    router.add("POST", "/start_test", [manager](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await manager->start_test());
    });
    router.add("POST", "/start_test_with_overlap_check",
               [implement](const Request& r) -> awaitable<Response> {
                   const Json body = json_object_body(r, true);
                   const bool confirm_plan = BodyFields(body).flag("confirm_plan");
                   co_return Response::json(
                       co_await implement->start_test_with_overlap_check(confirm_plan));
               });
    router.add_sync("GET", "/get_test_plan",
                    [manager](const Request&) { return Response::json(manager->test_plan()); });
    router.add(
        "POST", "/start_test_with_choice", [implement](const Request& r) -> awaitable<Response> {
            const Json body = json_object_body(r, true);
            const BodyFields fields(body);
            const std::string choice = fields.text("choice");
            Json ids = fields.ids("overlapping_item_ids");
            co_return Response::json(co_await implement->start_test_with_choice(choice, ids));
        });
    router.add("POST", "/resume_test", [implement](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await implement->resume_test());
    });
    router.add("POST", "/stop_test", [manager](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await manager->stop_test());
    });
    router.add("POST", "/single_trigger", [manager](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await manager->single_trigger());
    });
    const auto save = [manager](bool retry) {
        try {
            return Response::json(retry ? manager->retry_step() : manager->save_waveform());
        } catch (const std::exception& e) {
            util::error("保存波形请求失败:", e.what());
            return Response::json({{"status", "error"},
                                   {"message", sequencer::as_text(manager->_get_text(
                                                   {"messages", "waveform_save_task_failed"},
                                                   {{"error", e.what()}}))}});
        }
    };
    router.add_sync("POST", "/save_waveform", [save](const Request&) { return save(false); });
    router.add_sync("POST", "/retry_step", [save](const Request&) { return save(true); });
    router.add("POST", "/api/open_calibration", [manager](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await manager->open_calibration());
    });
    router.add("POST", "/api/short_calibration", [manager](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await manager->short_calibration());
    });
    router.add("POST", "/api/load_calibration", [manager](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await manager->load_calibration());
    });
}

}  // namespace kesta::host
