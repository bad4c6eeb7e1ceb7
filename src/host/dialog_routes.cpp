/*
 * Registers two POST routes that let the page ask the station's desktop for a path. Each handler
 * reads its fields and checks that a dialog can be shown, all on the loop, then hands the blocking
 * dialog to offload and resumes with the answer. Cancelling is reported as an error status in the
 * JSON, apart from the reply for a station without dialogs.
 */
#include "host/dialog_routes.hpp"

#include <memory>

#include "config/config_store.hpp"
#include "config/run_settings.hpp"
#include "config/test_types.hpp"
#include "host/dialogs.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"

namespace kesta::host {

using asio::awaitable;

namespace {

// Not a cancel: the operator learns that typing the path is the way here.
Response dialog_unavailable(const DialogServices& services) {
    util::warning("没有图形显示或未安装 zenity, 无法打开文件对话框");
    return Response::json({{"status", "error"},
                           {"dialog_unavailable", true},
                           {"message", services.message("file_dialog_unavailable")}});
}

}  // namespace

// Both handlers share one copy of the services, which lives as long as either of them is
// registered.
void add_dialog_routes(Router& router, DialogServices s) {
    auto services = std::make_shared<DialogServices>(std::move(s));
    router.add("POST", "/browse_file", [services](const Request& r) -> awaitable<Response> {
        const util::Json body = json_object_body(r, true);
        const BodyFields fields(body);
        // The target decides first: the return loss field takes "s2p" even when is_dual_tone is
        // set. The configuration is consulted only for a dual-tone request, and everything else
        // stays "bin".
        std::string target = fields.text("target_input");
        bool dual_tone = fields.flag("is_dual_tone");
        std::string type = "bin";
        if (target == "offline-mdi_return_loss")
            type = "s2p";
        else if (dual_tone &&
                 config::run_settings_of(services->store->load_config()).linearity_test_method ==
                     config::SPECTRUM_ANALYZER_METHOD)
            type = "csv";
        if (!file_dialogs_available()) co_return dialog_unavailable(*services);
        // The type is captured by value because the closure runs off the loop.
        auto dialog = [type] { return browse_for_file(type); };
        std::string path = co_await util::offload(std::move(dialog));
        // An empty path stands for a cancel and for a fault of the dialog alike, so both get the
        // same message.
        if (path.empty())
            co_return Response::json(
                {{"status", "error"}, {"message", services->message("no_file_selected")}});
        co_return Response::json({{"status", "success"}, {"path", path}});
    });
    router.add("POST", "/browse_save_file", [services](const Request& r) -> awaitable<Response> {
        const util::Json body = json_object_body(r, true);
        const BodyFields fields(body);
        // A page that sends no format or name gets an HTML report called "report".
        std::string format = fields.text("format", "html");
        std::string name = fields.text("default_filename", "report");
        bool both = fields.flag("allow_both_formats");
        if (!file_dialogs_available()) co_return dialog_unavailable(*services);
        auto dialog = [format, name, both] { return browse_for_save_file(format, name, both); };
        auto path = co_await util::offload(std::move(dialog));
        // Here the cancel is an absent value, not an empty string as in the open dialog.
        if (!path)
            co_return Response::json(
                {{"status", "error"}, {"message", services->message("no_file_selected")}});
        co_return Response::json({{"status", "success"}, {"path", *path}});
    });
}

}  // namespace kesta::host
