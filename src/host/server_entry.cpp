#include "host/server_entry.hpp"

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "analysis/plot/chart.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "host/command_line.hpp"
#include "host/data_directory.hpp"
#include "host/port_choice.hpp"
#include "host/project_transfer.hpp"
#include "host/station_app.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

using config::KESTA_OS_MODE;

int configured_port(const fs::path& base, int fallback) {
    auto config = util::read_json_file(base / "Resources" / "config.json");
    if (!config || !config->is_object() || !config->contains("server_port")) return fallback;
    const auto& v = (*config)["server_port"];
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) return parse_int(v.get<std::string>()).value_or(fallback);
    return fallback;
}

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    auto value = parse_int(text);
    return value && *value > 0 ? std::chrono::milliseconds(*value) : fallback;
}

StationOptions station_options(const fs::path& base, bool server_child) {
    StationOptions options;
    options.server_child = server_child;
    options.base_dir = base;
    options.kesta_os_mode = KESTA_OS_MODE;
    // Diagnostic knobs for the heartbeat (the tests shorten it).
    options.engine.ping_interval = env_ms("KESTA_PING_INTERVAL_MS", options.engine.ping_interval);
    options.engine.ping_timeout = env_ms("KESTA_PING_TIMEOUT_MS", options.engine.ping_timeout);
    return options;
}

fs::path port_file(const fs::path& base) {
    return base / std::string(config::PORT_FILE);
}

// Runs the loop until /shutdown, SIGINT or SIGTERM.
void serve(asio::io_context& io, StationApp& app, int port) {
    app.listen("0.0.0.0", static_cast<unsigned short>(port));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        util::info("收到信号", signal, ", 服务器停止");
        app.stop();
        io.stop();
    });
    io.run();
}

// /shutdown ends the loop; the entry then removes the port file and exits 0.
StationHooks shutdown_hooks(asio::io_context& io) {
    StationHooks hooks;
    hooks.shutdown = [&io] { io.stop(); };
    return hooks;
}

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Offloaded work (an open dialog) must not hold the exit.
    std::_Exit(status);
}

}  // namespace

int run_main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    auto args = parse_command_line(argc, argv, true, false);
    if (args.help) {
        std::cout << "usage: kesta-server [-h] [--port PORT]\n\n10GBase-T Ethernet Test Server\n\n"
                     "options:\n  -h, --help   show this help message and exit\n"
                     "  --port PORT  指定服务器端口\n";
        return 0;
    }
    if (!args.error.empty()) {
        std::cerr << "usage: kesta-server [-h] [--port PORT]\nkesta-server: error: " << args.error
                  << "\n";
        return 2;
    }
    const fs::path base = fs::current_path();
    int status = 0;
    // Sets the chart library's environment while this is the only thread.
    analysis::plot::prepare_charts();
    try {
        recover_interrupted_reload(base);
        asio::io_context io(1);
        StationApp app(io, station_options(base, false), shutdown_hooks(io));
        int first = args.port && *args.port != 0
                        ? *args.port
                        : configured_port(base, config::DEFAULT_SERVER_PORT_STANDALONE);
        auto port = choose_port(first);
        if (!port) throw std::runtime_error("无法找到可用端口");
        ensure_data_directory(app.store(), std::nullopt, KESTA_OS_MODE);
        fs::create_directories(base / "project" / "config");
        util::write_text_file_atomic(port_file(base), std::to_string(*port));
        util::info("服务器启动, 端口", *port);
        serve(io, app, *port);
    } catch (const std::exception& e) {
        util::error("服务器启动失败:", e.what());
        std::cerr << "服务器启动失败: " << e.what() << "\n";
        status = 1;
    }
    std::error_code ec;
    fs::remove(port_file(base), ec);
    util::info("服务器已停止");
    finish(status);
}

int run_server(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto args = read_station_command_line(argc, argv);
    if (args.exit_status) return *args.exit_status;
    const fs::path base = fs::current_path();
    analysis::plot::prepare_charts();
    try {
        recover_interrupted_reload(base);
        {
            config::ConfigStore store(base);
            ensure_data_directory(store, args.lang, KESTA_OS_MODE);
        }
        asio::io_context io(1);
        StationApp app(io, station_options(base, true), shutdown_hooks(io));
        int first = configured_port(base, config::DEFAULT_SERVER_PORT_CHILD);
        auto port = choose_port(first);
        if (!port)
            throw std::runtime_error("无法找到可用端口，配置端口 " + std::to_string(first) +
                                     " 被占用且无替代端口可用");
        std::error_code ec;
        if (fs::exists(port_file(base), ec) && !fs::remove(port_file(base), ec))
            util::warning("删除旧端口文件失败:", ec.message());
        util::write_text_file_atomic(port_file(base), std::to_string(*port));
        util::info("服务器启动, 端口", *port);
        serve(io, app, *port);
    } catch (const std::exception& e) {
        util::error(std::string("内部服务器异常: ") + e.what());
    }
    finish(0);
}

}  // namespace kesta::host
