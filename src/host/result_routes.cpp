/*
 * Registers the HTTP routes for test results: reading and deleting them, offline analysis, report
 * settings, saving and viewing reports, and opening the scope's control page. Handlers check the
 * body with BodyFields, then hand the work to the cache, store, sequencer or report functions and
 * wrap the outcome as JSON. They share one ResultServices object through a shared_ptr. Opening a
 * viewer and writing a report block, so both run through offload while the handler's coroutine
 * waits; cache and store are used outside those worker calls.
 */
#include "host/result_routes.hpp"

#include <optional>
#include <regex>

#include "config/constants.hpp"
#include "host/project_transfer.hpp"
#include "reports/html_report.hpp"
#include "reports/report_manager.hpp"
#include "sequencer/report_flow.hpp"
#include "sequencer/result_deletion.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"

namespace kesta::host {

namespace fs = std::filesystem;
using util::Json;

// Builds the control page address, or returns "" when the text is neither an IPv4 address nor a
// host name. Colons, slashes and spaces match neither pattern, so a port or a path cannot slip
// into the result.
std::string scope_control_url(const std::string& address) {
    static const std::regex ipv4(
        R"(^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)");
    // A label is one character, up to 61 more and a closing one, so 63 at most, and it neither
    // starts nor ends with a hyphen. The lookahead limits the whole name to 253.
    static const std::regex host(
        R"(^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)");
    // Digits and dots only must be a valid IPv4 address, not a host name.
    bool numeric = address.find_first_not_of("0123456789.") == std::string::npos;
    bool valid = numeric ? std::regex_match(address, ipv4) : std::regex_match(address, host);
    if (!valid) return "";
    return "http://" + address + "/control.html";
}

namespace {

// Fills one placeholder: the name "error" replaces each "{error}" in the text by the value.
std::string with(std::string text, const std::string& name, const std::string& value) {
    return reports::replace_all(std::move(text), "{" + name + "}", value);
}

Json answer(const std::string& status, const std::string& message) {
    return Json{{"status", status}, {"message", message}};
}

// Opening a viewer may first probe the installed browsers (seconds each).
asio::awaitable<bool> open_off_loop(const ResultServices& services, std::string target) {
    // A station without an opener gives the same false as a failed opening, so callers need only
    // one error answer.
    if (!services.open_path) co_return false;
    // The opener is copied and the target moved into the lambda, so the worker depends on neither
    // the services object nor the caller's string.
    auto open = [opener = services.open_path, target = std::move(target)] {
        return opener(target);
    };
    co_return co_await util::offload(std::move(open));
}

}  // namespace

// The services are moved to the heap once and each handler captures a share, so they outlive this
// call for as long as a handler exists.
void add_result_routes(Router& router, ResultServices s) {
    auto services = std::make_shared<ResultServices>(std::move(s));

    router.add_sync("GET", "/get_test_results", [services](const Request&) {
        return Response::json(services->cache->get_test_results());
    });

    router.add("POST", "/delete_test_items",
               [services](const Request& r) -> asio::awaitable<Response> {
                   // A blank body counts as {}, which makes the id list empty instead of refusing
                   // the request.
                   const Json body = json_object_body(r, true);
                   Json ids = BodyFields(body).ids("test_item_ids");
                   // The lock is asked after the fields are read and right before the deletion
                   // starts, with no suspension in between. A malformed body is therefore refused
                   // as such even while the project is locked.
                   refuse_if_project_locked(services->project_lock, services->message);
                   co_return Response::json(co_await sequencer::delete_test_items(
                       *services->store, *services->cache, ids, services->converters));
               });

    router.add("POST", "/delete_test_trials",
               [services](const Request& r) -> asio::awaitable<Response> {
                   const Json body = json_object_body(r, true);
                   const BodyFields fields(body);
                   std::vector<long long> indices = fields.integers("trial_indices");
                   Json id = fields.id("test_item_id");
                   // Same order as for whole items: fields first, then the lock, then the
                   // deletion.
                   refuse_if_project_locked(services->project_lock, services->message);
                   co_return Response::json(co_await sequencer::delete_test_trials(
                       *services->store, *services->cache, id, indices, services->converters));
               });

    router.add("POST", "/start_offline_analysis",
               [services](const Request&) -> asio::awaitable<Response> {
                   co_return Response::json(co_await services->offline->start_offline_analysis());
               });

    router.add("POST", "/start_offline_analysis_with_choice",
               [services](const Request& r) -> asio::awaitable<Response> {
                   const Json body = json_object_body(r, true);
                   const BodyFields fields(body);
                   std::string choice = fields.text("choice");
                   // Both fields may be missing; the analysis then receives an empty choice or an
                   // empty id array.
                   Json ids = fields.ids("overlapping_item_ids");
                   co_return Response::json(
                       co_await services->offline->start_offline_analysis_with_choice(choice, ids));
               });

    router.add_sync("GET", "/get_report_settings", [services](const Request&) {
        return Response::json(
            reports::load_report_settings(services->store->path_of(config::REPORT_SETTINGS_FILE)));
    });

    router.add_sync("POST", "/save_report_settings", [services](const Request& r) {
        // Unlike the deletion routes, a blank body is refused here, so it cannot replace the
        // stored settings with an empty object.
        const Json settings = json_object_body(r);
        const BodyFields fields(settings);
        // These reads only check types and discard the values. The whole object is saved
        // afterwards, including keys not checked here, so a wrong type must throw before the save.
        for (const char* key : {"format", "comment"})
            fields.optional_text(key);
        fields.path("path");
        reports::save_report_settings(settings,
                                      services->store->path_of(config::REPORT_SETTINGS_FILE));
        return Response::json(answer("success", services->message("report_settings_saved")));
    });

    // Faults while finding or opening the report are caught and answered as a JSON error holding
    // the exception's text, instead of leaving the handler.
    router.add("POST", "/api/view_report", [services](const Request&) -> asio::awaitable<Response> {
        try {
            fs::path report = services->store->path_of(config::REPORT_HTML_FILE);
            if (!fs::exists(report))
                co_return Response::json(answer("error", services->message("report_not_found")));
            // The viewer gets an absolute path, so the opening does not depend on the working
            // directory of whatever program is started.
            std::string path = fs::absolute(report).string();
            if (!co_await open_off_loop(*services, path))
                co_return Response::json(answer("error", services->message("linux_open_failed")));
            co_return Response::json(answer(
                "success", with(services->message("opening_report_file"), "report_file", path)));
        } catch (const std::exception& e) {
            co_return Response::json(
                answer("error", with(services->message("view_report_error"), "error", e.what())));
        }
    });

    router.add(
        "POST", "/api/save_report", [services](const Request& r) -> asio::awaitable<Response> {
            const Json body = json_object_body(r, true);
            const BodyFields fields(body);
            std::string format = fields.text("format", "html");
            std::string path = fields.path("path");
            Json selection = fields.object("selected_data");
            // Everything the worker needs is gathered here before the offload, so rendering and
            // writing use these values and not the cache or the store.
            struct Work {
                std::string format, path;
                Json items;
                bool empty;
                reports::ReportContext context;
            };
            Work work{format, path,
                      reports::collect_selection_items(services->cache->get_all_cached_results(),
                                                       services->store->load_items(), selection),
                      !selection.is_object() || selection.empty(),
                      sequencer::make_report_context(*services->store, services->converters)};
            // The worker gets plain pointers. `work` lives in the coroutine frame, which stays in
            // place while the await is pending, and the base directory belongs to the shared
            // services.
            const Work* w = &work;
            const fs::path* base_dir = &services->store->base_dir();
            auto out = co_await util::offload([w, base_dir] {
                // The note is made only when a path was given, before the write begins, and being
                // local to the worker it is removed only after save_report_logic has returned or
                // thrown.
                std::optional<OutsideWriteNote> note;
                if (!w->path.empty())
                    note.emplace(*base_dir, reports::report_target_path(w->format, w->path));
                return reports::save_report_logic(w->format, w->path, w->items, w->empty,
                                                  w->context);
            });
            // Anchors are applied back on the coroutine after the write. The cache is asked again
            // because the handler was suspended meanwhile and other handlers may have run.
            reports::apply_report_anchors(services->cache->get_all_cached_results(), out.anchors);
            co_return Response::json(out.answer);
        });

    router.add(
        "POST", "/api/open_scope", [services](const Request& r) -> asio::awaitable<Response> {
            // The body is read outside the try, so a BadRequest leaves the handler as a refusal
            // and is not turned into a scope error.
            const Json body = json_object_body(r, true);
            const std::string address = BodyFields(body).text("scope_ip");
            try {
                if (address.empty())
                    co_return Response::json(
                        answer("error", services->message("scope_ip_required")));
                std::string url = scope_control_url(address);
                // The address is checked before the opener sees it; only a URL built by
                // scope_control_url is passed on.
                if (url.empty())
                    co_return Response::json(answer("error", with(services->message("scope_error"),
                                                                  "error", "invalid address")));
                if (!co_await open_off_loop(*services, url))
                    co_return Response::json(answer(
                        "error", with(services->message("scope_interface_failed"), "error", url)));
                co_return Response::json(
                    answer("success",
                           with(services->message("opening_scope_interface"), "scope_url", url)));
            } catch (const std::exception& e) {
                co_return Response::json(
                    answer("error", with(services->message("scope_error"), "error", e.what())));
            }
        });

    // A fault still answers has_results, as false, so the page can read that field in both cases.
    router.add_sync("GET", "/api/check_startup_results", [services](const Request&) {
        try {
            return Response::json(
                Json{{"status", "success"},
                     {"has_results", services->startup->has_test_results_data()}});
        } catch (const std::exception& e) {
            return Response::json(
                Json{{"status", "error"}, {"has_results", false}, {"message", e.what()}});
        }
    });
}

}  // namespace kesta::host
