#include "host/station_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/constants.hpp"
#include "config/text_lookup.hpp"
#include "host/dialogs.hpp"
#include "host/page_template.hpp"
#include "host/project_files.hpp"
#include "host/project_routes.hpp"
#include "host/result_routes.hpp"
#include "host/routes_config.hpp"
#include "host/routes_instruments.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"
#include "util/safe_path.hpp"

namespace kesta::host {

namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// A text of the sequencer's loaded test definition file in `language`;
// absent when missing. The loaded copy spares a file read per request.
std::optional<std::string> ui_text(const util::Json& texts, const config::KeyPath& path,
                                   const std::string& language) {
    config::TextLookupOptions options;
    options.language = language;
    auto text = config::get_text(texts, path, options);
    if (config::is_missing_text(text) || !text.is_string()) return std::nullopt;
    return text.get<std::string>();
}

// A path below dir made of safe components only ("vendor/app.js").
std::optional<fs::path> safe_join_relative(const fs::path& dir, std::string_view tail) {
    fs::path out = dir;
    while (!tail.empty()) {
        auto slash = tail.find('/');
        auto joined = util::safe_join(out, tail.substr(0, slash));
        if (!joined) return std::nullopt;
        out = *joined;
        tail = slash == std::string_view::npos ? std::string_view{} : tail.substr(slash + 1);
        if (slash != std::string_view::npos && tail.empty()) return std::nullopt;
    }
    return out;
}

Response serve_from(const fs::path& dir, const Request& request) {
    auto path = util::safe_join(dir, request.route_tail);
    if (!path) return Response::not_found();
    return Response::file_within(dir, *path);
}

// The socket.io-client package: beside the installation, else beside the
// program (a build tree under the repository).
std::optional<fs::path> socket_io_client_dir(const fs::path& base_dir) {
    std::vector<fs::path> roots{base_dir};
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
            roots.push_back(p);
    }
    for (const auto& root : roots) {
        fs::path dist = root / "node_modules" / "socket.io-client" / "dist";
        if (fs::is_directory(dist, ec)) return dist;
    }
    return std::nullopt;
}

results::CacheOptions cache_options(config::ConfigStore& store) {
    results::CacheOptions options;
    options.file = store.path_of(config::TEST_RESULTS_CACHE_FILE);
    options.image_dir = store.path_of(config::PROJECT_REPORT_DATA_DIR);
    options.report_dict_path = [&store] { return store.get_report_dict_path(); };
    options.cache_save_mode = [&store] {
        const auto& config = store.load_config();
        auto mode = config.find("cache_save_mode");
        return mode != config.end() && mode->is_string() ? mode->get<std::string>()
                                                         : std::string("latest");
    };
    return options;
}

}  // namespace

StationApp::StationApp(asio::io_context& io, StationOptions options, StationHooks hooks)
    : io_(io),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      store_(options_.base_dir),
      startup_(options_.base_dir),
      cache_(cache_options(store_)),
      processor_(store_),
      offline_(store_, cache_, processor_),
      implement_(store_),
      sio_(io.get_executor(), options_.engine),
      shutdown_timer_(io) {
    // Missing project files are restored before the result cache reads its file.
    try {
        startup_.initialize_application();
    } catch (const std::exception& e) {
        util::error("启动初始化失败:", e.what());
    }
    cache_.reload();
    add_file_routes();
    add_info_routes();
    add_dialog_routes();
    add_socket_routes();
    add_instrument_routes(router_, store_);
    add_config_routes(router_, store_, implement_);
    add_result_routes();
    ProjectServices project;
    project.store = &store_;
    project.cache = &cache_;
    project.texts = [this]() -> const util::Json& { return implement_.test_manager().texts(); };
    add_project_routes(router_, std::move(project));
    implement_.set_result_cache(&cache_);
    HttpServerOptions http = options_.http;
    if (!http.body_limit_for) http.body_limit_for = body_limit_for;
    if (!http.admit) http.admit = [this](const Request& r) { return admit(access_, r); };
    http_ = std::make_unique<HttpServer>(
        io_, router_, [this](const Request& r) { return sio_.engine().handle_upgrade(r); },
        std::move(http));
}

StationApp::~StationApp() {
    stop();
}

void StationApp::listen(const std::string& address, unsigned short port) {
    implement_.set_executor(io_.get_executor());
    implement_.set_push_endpoint(&sio_);
    cache_.set_push_endpoint(&sio_);
    offline_.set_push_endpoint(&sio_);
    http_->listen(address, port);
    access_.listen_address = address;
    access_.port = http_->port();
}

void StationApp::stop() {
    shutdown_timer_.cancel();
    sio_.disconnect_all();
    if (http_) http_->stop();
}

std::string StationApp::language() {
    return implement_.test_manager().language();
}

std::string StationApp::message(const std::string& key) {
    auto text = ui_text(implement_.test_manager().texts(), {"messages", key}, language());
    return text ? *text : "[" + key + "]";
}

void StationApp::add_file_routes() {
    const fs::path resources = options_.base_dir / "Resources";
    router_.add_sync("GET", "/", [this, resources](const Request&) {
        auto page = util::read_text_file(resources / "index.html");
        if (!page) return Response::not_found();
        return Response::text(
            render_page_template(*page, store_.load_config(), options_.kesta_os_mode),
            "text/html; charset=utf-8");
    });
    for (const char* folder : {"images", "EULA", "Help"}) {
        router_.add_prefix_sync(
            "GET", std::string("/Resources/") + folder + "/",
            [dir = resources / folder](const Request& r) { return serve_from(dir, r); });
    }
    // Page scripts and styles may sit in subfolders; each part is checked.
    for (const char* folder : {"js", "css"}) {
        auto handler = [dir = resources / folder](const Request& r) {
            auto path = safe_join_relative(dir, r.route_tail);
            return path ? Response::file_within(dir, *path) : Response::not_found();
        };
        router_.add_prefix_sync("GET", std::string("/Resources/") + folder + "/", handler);
        router_.add_prefix_sync("GET", std::string("/") + folder + "/", handler);
    }
    router_.add_sync("GET", "/Resources/ui_texts.json", [resources](const Request&) {
        Response r = Response::file(resources / "ui_texts.json");
        r.headers = {{"Cache-Control", "no-cache, no-store, must-revalidate"},
                     {"Pragma", "no-cache"},
                     {"Expires", "0"}};
        return r;
    });
    router_.add_prefix_sync("GET", "/data/", [this](const Request& r) {
        const fs::path base = options_.base_dir;
        for (const fs::path& dir :
             {base / "project" / "report" / "data", base / "project" / "waveform"}) {
            auto path = util::safe_join(dir, r.route_tail);
            if (!path) return Response::not_found();
            std::error_code ec;
            if (fs::is_regular_file(*path, ec)) return Response::file_within(dir, *path);
        }
        std::error_code ec;
        if (fs::is_directory(base / "data", ec)) return serve_from(base / "data", r);
        return Response::not_found();
    });
    router_.add_prefix_sync("GET", "/socket.io/", [this](const Request& r) {
        if (r.route_tail != "socket.io.js" && r.route_tail != "socket.io.js.map" &&
            r.route_tail != "socket.io.min.js" && r.route_tail != "socket.io.min.js.map")
            return Response::not_found();
        auto dist = socket_io_client_dir(options_.base_dir);
        if (!dist) return Response::not_found();
        return Response::file_within(*dist, *dist / r.route_tail);
    });
}

void StationApp::add_info_routes() {
    router_.add_sync("GET", "/api/get_version", [](const Request&) {
        return Response::json({{"status", "success"}, {"version", config::VERSION}});
    });
    router_.add_sync("GET", "/api/get_dialog_title", [this](const Request&) {
        std::string lang = language();
        auto info = ui_text(implement_.test_manager().texts(), {"dialog_title", "info"}, lang);
        auto error = ui_text(implement_.test_manager().texts(), {"dialog_title", "error"}, lang);
        if (!info || !error)
            return Response::json(
                {{"status", "error"}, {"titles", {{"info", "提示"}, {"error", "错误"}}}});
        return Response::json(
            {{"status", "success"}, {"titles", {{"info", *info}, {"error", *error}}}});
    });
    router_.add_sync("GET", "/api/get_dialog_buttons", [this](const Request&) {
        std::string lang = language();
        static const std::vector<std::pair<std::string, std::string>> fallback{
            {"confirm", "确定"}, {"cancel", "取消"}, {"ok", "确定"}, {"yes", "是"}, {"no", "否"}};
        util::Json buttons = util::Json::object();
        bool complete = true;
        for (const auto& [key, text] : fallback) {
            auto found = ui_text(implement_.test_manager().texts(), {"dialog_buttons", key}, lang);
            if (!found) complete = false;
            buttons[key] = found ? *found : text;
        }
        if (!complete) {
            buttons = util::Json::object();
            for (const auto& [key, text] : fallback)
                buttons[key] = text;
        }
        return Response::json({{"status", complete ? "success" : "error"}, {"buttons", buttons}});
    });
    router_.add_sync("POST", "/shutdown", [this](const Request&) {
        sio_.emit_all("app_shutdown", {{"message", "应用程序正在关闭..."}});
        util::info("收到关闭请求, 1 秒后退出");
        shutdown_timer_.expires_after(std::chrono::seconds(1));
        shutdown_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            if (hooks_.shutdown) hooks_.shutdown();
        });
        return Response::json(
            {{"status", "success"}, {"message", message("server_shutting_down")}});
    });
}

void StationApp::add_dialog_routes() {
    router_.add("POST", "/browse_file", [this](const Request& r) -> awaitable<Response> {
        const util::Json body = json_object_body(r, true);
        const BodyFields fields(body);
        std::string target = fields.text("target_input");
        bool dual_tone = fields.flag("is_dual_tone");
        std::string type = "bin";
        if (target == "offline-mdi_return_loss")
            type = "s2p";
        else if (dual_tone &&
                 store_.load_config().value("linearity_test_method", "") == "spectrum_analyzer")
            type = "csv";
        auto dialog = [type] { return browse_for_file(type); };
        std::string path = co_await util::offload(std::move(dialog));
        if (path.empty())
            co_return Response::json(
                {{"status", "error"}, {"message", message("no_file_selected")}});
        co_return Response::json({{"status", "success"}, {"path", path}});
    });
    router_.add("POST", "/browse_save_file", [this](const Request& r) -> awaitable<Response> {
        const util::Json body = json_object_body(r, true);
        const BodyFields fields(body);
        std::string format = fields.text("format", "html");
        std::string name = fields.text("default_filename", "report");
        bool both = fields.flag("allow_both_formats");
        auto dialog = [format, name, both] { return browse_for_save_file(format, name, both); };
        auto path = co_await util::offload(std::move(dialog));
        if (!path)
            co_return Response::json(
                {{"status", "error"}, {"message", message("no_file_selected")}});
        co_return Response::json({{"status", "success"}, {"path", *path}});
    });
}

void StationApp::add_socket_routes() {
    auto polling = [this](const Request& r) -> awaitable<Response> {
        co_return co_await sio_.engine().handle_polling(r);
    };
    router_.add("GET", "/socket.io/", polling);
    router_.add("GET", "/load_run_data", [this](const Request&) -> awaitable<Response> {
        co_return Response::json(co_await implement_.load_run_data_async());
    });
    router_.add("POST", "/socket.io/", polling);

    sio_.on_connect([this](const std::string& client) {
        util::info("页面已连接:", client);
        send_snapshot(client);
    });
    sio_.on_disconnect([](const std::string& client, const std::string& reason) {
        util::info("页面已断开:", client, reason);
    });
    sio_.on("request_ui_status",
            [this](const std::string& client, const util::Json&,
                   const socketio::SocketIoServer::Ack&) { send_snapshot(client); });
}

void StationApp::add_result_routes() {
    ResultServices services;
    services.store = &store_;
    services.cache = &cache_;
    services.offline = &offline_;
    services.startup = &startup_;
    services.message = [this](const std::string& key) { return message(key); };
    services.open_path = [](const std::string& target) { return open_file_in_linux(target); };
    host::add_result_routes(router_, std::move(services));

    sio_.on("start_analysis", [this](const std::string& client, const util::Json&,
                                     const socketio::SocketIoServer::Ack&) {
        try {
            sio_.emit_to(client, "analysis_progress",
                         {{"status", "started"}, {"message", "开始分析..."}});
            asio::co_spawn(io_, run_start_analysis(), [this](std::exception_ptr e) {
                if (!e) return;
                std::string what = "unknown";
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    what = ex.what();
                } catch (...) {
                }
                util::error("离线分析失败:", what);
                sio_.emit_all("analysis_progress",
                              {{"status", "error"}, {"message", "分析失败: " + what}});
            });
        } catch (const std::exception& e) {
            sio_.emit_to(
                client, "analysis_progress",
                {{"status", "error"}, {"message", std::string("启动分析失败: ") + e.what()}});
        }
    });
}

awaitable<void> StationApp::run_start_analysis() {
    util::Json result = co_await offline_.start_offline_analysis();
    sio_.emit_all("analysis_progress",
                  {{"status", "completed"}, {"message", "分析完成"}, {"result", result}});
}

awaitable<void> StationApp::push_snapshot(std::string client) {
    util::Json snapshot = co_await implement_.load_run_data_async();
    sio_.emit_to(client, "ui_status_update", snapshot);
}

// The same record as /load_run_data, sent once the shown step's set-up is out.
void StationApp::send_snapshot(const std::string& client) {
    asio::co_spawn(io_, push_snapshot(client), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            util::error("发送界面状态失败:", ex.what());
        }
    });
}

}  // namespace kesta::host
