/*
 * Builds the station's services as members of one object and wires them to the HTTP routes, the
 * Socket.IO server and one shared file writer. The constructor hands set_up_application to the
 * import stages; it fills the router and creates the HTTP server, which listen needs, since it
 * uses http_ unchecked. Route handlers and callbacks keep `this` or pointers to members, so the
 * object must outlive them.
 */
#include "host/station_app.hpp"

#include "config/config_values.hpp"
#include "config/constants.hpp"
#include "config/text_lookup.hpp"
#include "host/config_routes.hpp"
#include "host/dialog_routes.hpp"
#include "host/dialogs.hpp"
#include "host/file_routes.hpp"
#include "host/info_routes.hpp"
#include "host/instrument_routes.hpp"
#include "host/project_routes.hpp"
#include "host/result_routes.hpp"
#include "host/run_routes.hpp"
#include "host/socket_routes.hpp"
#include "host/startup_routes.hpp"
#include "host/station_settings_routes.hpp"
#include "startup/async_import_manager.hpp"
#include "util/logger.hpp"
#include "util/task_group.hpp"

namespace kesta::host {

namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// No other site may frame the station's page (a framed page's requests pass
// as its own, so a click there could reset the project), and the page runs
// only the station's own scripts.
const std::vector<std::pair<std::string, std::string>> PAGE_HEADERS{
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
     "img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
     "form-action 'self'; frame-ancestors 'none'"},
};

// The two callbacks ask the store at each call instead of fixing a value here, and hold it by
// reference, so it must outlive the cache.
results::CacheOptions cache_options(config::ConfigStore& store) {
    results::CacheOptions options;
    options.file = store.path_of(config::TEST_RESULTS_CACHE_FILE);
    options.image_dir = store.path_of(config::PROJECT_REPORT_DATA_DIR);
    options.capture_dir = store.path_of(config::PROJECT_WAVEFORM_DIR);
    options.report_dict_path = [&store] { return store.get_report_dict_path(); };
    options.cache_save_mode = [&store] {
        return config::text_value(store.load_config(), "cache_save_mode", "latest");
    };
    return options;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// options_ must be declared before store_, and store_, cache_, processor_ and implement_ before
// offline_, which is built from all four.
StationApp::StationApp(asio::io_context& io, StationOptions options, StationHooks hooks)
    : io_(io),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      writer_(io.get_executor()),
      store_(options_.base_dir),
      startup_(options_.base_dir),
      cache_(cache_options(store_)),
      processor_(store_),
      implement_(store_),
      offline_(store_, cache_, processor_, implement_.test_manager().run_state(),
               implement_.test_manager().overlap_choice()),
      sio_(io.get_executor(), options_.engine),
      shutdown_timer_(io) {
    auto& imports =
        startup::async_import_manager(options_.server_child ? startup::ProcessKind::server_child
                                                            : startup::ProcessKind::main_process);
    processor_.set_import_status(
        [&imports](std::string_view name) { return imports.is_import_complete(name); });
    // One of the two foreground stages runs it, by the kind of process.
    store_.set_writer(&writer_);
    // Store and cache share one writer, so the wait in shut_down_after_writes covers the files of
    // both.
    cache_.set_writer(&writer_);
    const auto set_up = [this] { set_up_application(); };
    imports.load_main_sync(set_up);
    imports.load_main_async();
    imports.load_sub_sync(set_up);
    imports.load_sub_async();
}

void StationApp::set_up_application() {
    // Missing project files are restored before the result cache reads its file.
    try {
        startup_.initialize_application();
    } catch (const std::exception& e) {
        // The failure is only logged: the cache, the routes and the HTTP server are still set up
        // after it.
        util::error("启动初始化失败:", e.what());
    }
    cache_.reload();
    add_routes();
    implement_.set_result_cache(&cache_);
    HttpServerOptions http = options_.http;
    if (!http.body_limit_for) http.body_limit_for = body_limit_for;
    // access_ is read at each request, so the check sees the address and port that listen fills in
    // later.
    if (!http.admit) http.admit = [this](const Request& r) { return admit(access_, r); };
    // Headers given by the caller replace the whole default set; the two are not merged.
    if (http.response_headers.empty()) http.response_headers = PAGE_HEADERS;
    sequencer::ResultHandOff hand_off;
    hand_off.cache = &cache_;
    hand_off.runner_factory = [this](const std::string& language, const util::Json& offline) {
        return results::dispatch_runner(processor_, offline, language);
    };
    // An unattended station (a simulated lab run from the command line)
    // opens no window at the end of a test.
    if (store_.get_resources_config_value("open_report_after_test", true) != util::Json(false))
        hand_off.open_report = [](const std::string& path) { return open_file_in_linux(path); };
    // open_report stays unset only when the setting equals false; any other value opens the
    // report.
    implement_.test_manager().set_result_hand_off(std::move(hand_off));
    http_ = std::make_unique<HttpServer>(
        io_, router_,
        [this](const Request& r) {
            // A request refused here never reaches the engine, so it takes up no session.
            WebSocketDecision refused;
            refused.refusal = cross_site_socket_refusal(r);
            return refused.refusal ? refused : sio_.engine().handle_upgrade(r);
        },
        std::move(http));
}

StationApp::~StationApp() {
    stop();
}

// The executor and push endpoints are set before the port opens, so the first request already
// finds them.
void StationApp::listen(const std::string& address, unsigned short port) {
    implement_.set_executor(io_.get_executor());
    implement_.set_push_endpoint(&sio_);
    cache_.set_push_endpoint(&sio_);
    offline_.set_push_endpoint(&sio_);
    http_->listen(address, port);
    access_.listen_address = address;
    // Asked from the server instead of copied from the argument, because with port 0 the system
    // picks the number.
    access_.port = http_->port();
}

// Cancelling ends a pending shutdown wait with an error, on which its handler returns without
// using the app. The destructor calls this again after an explicit stop, and http_ is null if
// set-up never ran.
void StationApp::stop() {
    shutdown_timer_.cancel();
    sio_.disconnect_all();
    if (http_) http_->stop();
}

// The coroutine frame copies the pointer but does not keep the app alive, so the app must last
// until the writer is idle. Without a shutdown hook nothing follows the wait.
asio::awaitable<void> StationApp::shut_down_after_writes(StationApp* app) {
    co_await app->writer_.idle();
    if (app->hooks_.shutdown) app->hooks_.shutdown();
}

std::string StationApp::language() {
    return implement_.test_manager().language();
}

// Parameters that are not an object count as none. A key without a text comes back in brackets, so
// "saved" would show as "[saved]".
std::string StationApp::message(const std::string& key, const util::Json& params) {
    config::TextLookupOptions options;
    options.language = language();
    options.parameters = params.is_object() ? params : util::Json::object();
    auto text = config::get_text(implement_.test_manager().texts(), {"messages", key}, options);
    return config::text_or(text, "[" + key + "]");
}

void StationApp::add_routes() {
    // `this->` is needed because the local variable hides the method of the same name.
    auto message = [this](const std::string& key) { return this->message(key); };
    router_.set_message_text([this](const std::string& key, const util::Json& params) {
        return this->message(key, params);
    });
    add_file_routes(router_, {options_.base_dir, &store_, options_.kesta_os_mode});
    InfoServices info;
    // The written return type keeps this a reference; a deduced one would copy the whole text
    // table at each call.
    info.texts = [this]() -> const util::Json& { return implement_.test_manager().texts(); };
    info.language = [this] { return language(); };
    info.message = message;
    info.push = &sio_;
    info.schedule_shutdown = [this] {
        // A new expiry cancels the earlier wait, so a second request 0.6 s after the first moves
        // the shutdown to 1.6 s.
        shutdown_timer_.expires_after(std::chrono::seconds(1));
        shutdown_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            util::spawn(io_.get_executor(), "关闭服务器", shut_down_after_writes(this));
        });
    };
    add_info_routes(router_, std::move(info));
    add_startup_routes(router_, &set_aside_files_);
    add_dialog_routes(router_, {&store_, message});
    add_socket_routes(router_, {&sio_, &implement_, &offline_, io_.get_executor()});
    add_run_routes(router_, {&implement_});
    add_instrument_routes(router_, {&store_});
    add_station_settings_routes(router_, store_, message);
    add_config_routes(router_, {&store_, &implement_, message});
    ResultServices results;
    results.store = &store_;
    results.cache = &cache_;
    results.offline = &offline_;
    results.startup = &startup_;
    results.message = message;
    results.open_path = [](const std::string& target) { return open_file_in_linux(target); };
    // Result and project routes get the same callback, so both ask the test manager for its
    // project lock when they need it.
    const ProjectLock lock = [this] { return implement_.test_manager().project_lock(); };
    results.project_lock = lock;
    add_result_routes(router_, std::move(results));
    ProjectServices project;
    project.store = &store_;
    project.cache = &cache_;
    project.texts = [this]() -> const util::Json& { return implement_.test_manager().texts(); };
    project.on_project_reloaded = [this] { rebuild_test_queue(); };
    project.project_lock = lock;
    add_project_routes(router_, std::move(project));
}

// Runs when the project routes report a reload. A std::exception ends here in the log, so it does
// not fail the request that reloaded the project.
void StationApp::rebuild_test_queue() {
    try {
        implement_.test_manager().prepare_test_items();
    } catch (const std::exception& e) {
        util::error("重建测试队列失败:", e.what());
    }
}

}  // namespace kesta::host
