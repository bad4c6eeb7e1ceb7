#include "host/server_entry.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "analysis/plot/chart.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/numeric_settings.hpp"
#include "host/command_line.hpp"
#include "host/data_directory.hpp"
#include "host/port_choice.hpp"
#include "host/project_files.hpp"
#include "host/project_transfer.hpp"
#include "host/station_app.hpp"
#include "util/child_process.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

using config::KESTA_OS_MODE;

int configured_port(config::ConfigStore& store, int fallback) {
    return static_cast<int>(config::numeric_setting(store, "server_port", fallback));
}

// Only a positive number replaces the fallback: "250" gives 250 ms, while "0", "-5" or an unset
// variable leaves the default.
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

// Every connection is a descriptor; the usual soft limit of 1024 is far below
// what the kernel allows this process.
void raise_open_file_limit() {
    // rlim_cur is the soft limit, which a process may raise up to the hard limit rlim_max without
    // privileges. A failure is only logged, as the server can run with fewer connections.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        util::warning("无法提高文件描述符上限:", std::strerror(errno));
}

// What both entries do before the station reads its project: the descriptor
// limit raised, a reload cut short finished, and the data directory made
// ready, damaged files kept aside, so that none is read damaged.
std::vector<startup::SetAsideFile> prepare_installation(const fs::path& base,
                                                        const std::optional<std::string>& lang) {
    raise_open_file_limit();
    recover_interrupted_reload(base);
    config::ConfigStore store(base);
    return ensure_data_directory(store, lang, KESTA_OS_MODE).set_aside;
}

// Loopback unless the operator opens the station: --listen, else the
// resources setting listen_address.
std::string listen_address(config::ConfigStore& store, const std::optional<std::string>& option) {
    if (option) return *option;
    auto setting = store.get_resources_config_value("listen_address", "");
    if (setting.is_string() && !setting.get<std::string>().empty()) {
        // The setting has to be a numeric address. A name such as "localhost" does not parse, so
        // it is logged and loopback is used; an address from the command line is passed on without
        // this check.
        boost::system::error_code ec;
        asio::ip::make_address(setting.get<std::string>(), ec);
        if (!ec) return setting.get<std::string>();
        util::error("listen_address 设置无效, 仅本机可访问:", setting.get<std::string>());
    }
    return "127.0.0.1";
}

AccessPolicy access_policy(config::ConfigStore& store, const std::string& address) {
    AccessPolicy policy;
    policy.listen_address = address;
    try {
        // A failure here leaves the token empty and the start goes on, so the station can still be
        // used on its own machine.
        policy.token = ensure_station_token(store.base_dir());
    } catch (const std::exception& e) {
        util::error("无法读取或生成工作站令牌, 其他主机将无法访问:", e.what());
    }
    auto names = store.get_resources_config_value("station_host_names", util::Json::array());
    if (names.is_array())
        for (const auto& name : names)
            if (name.is_string())
                policy.host_names.push_back(util::ascii_lower(name.get<std::string>()));
    // The size passed is one less than the buffer, so the last zero byte ends the name even if
    // gethostname cuts it off. The machine's own name is added last, and announce relies on that
    // order.
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) == 0 && own[0] != '\0')
        policy.host_names.push_back(util::ascii_lower(own));
    return policy;
}

// An address of this machine that another host can reach: IPv4 first (a
// wildcard IPv6 socket takes IPv4 too), then a global IPv6 address.
std::optional<asio::ip::address> reachable_address(bool v6_allowed) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<asio::ip::address> v4, v6;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family == AF_INET && !v4) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            v4 = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6 && !v6 && v6_allowed) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
            const asio::ip::address_v6 address(bytes);
            if (!address.is_link_local() && !address.is_loopback()) v6 = address;
        }
    }
    ::freeifaddrs(list);
    return v4 ? v4 : v6;
}

// How a URL names the address the station listens on: a wildcard by an
// address of this machine that others reach, IPv6 literals in brackets.
std::string url_host(const AccessPolicy& policy) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(policy.listen_address, ec);
    if (ec) return policy.listen_address;
    if (address.is_unspecified()) {
        if (auto reachable = reachable_address(address.is_v6())) {
            address = *reachable;
        } else {
            return policy.host_names.empty() ? "127.0.0.1" : policy.host_names.back();
        }
    }
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// The address to give the operator: with the token when other hosts may come.
void announce(const AccessPolicy& policy, int port) {
    const bool open = !is_loopback_address(policy.listen_address);
    const std::string url = "http://" + url_host(policy) + ":" + std::to_string(port) + "/";
    if (open) {
        std::cout << "工作站已开放网络访问, 其他主机请使用: " << url << "?token=" << policy.token
                  << std::endl;
        util::info("工作站已开放网络访问:", url, "(令牌见 project/config/station_token.txt)");
    } else {
        std::cout << "工作站仅本机可访问: http://127.0.0.1:" << port << "/" << std::endl;
        util::info("工作站仅本机可访问, 端口", port);
    }
}

// Runs the loop until /shutdown, SIGINT or SIGTERM.
void serve(asio::io_context& io, StationApp& app, const std::string& address, int port) {
    // Listening comes before the announcement, so no address is shown to the operator until listen
    // has returned.
    app.listen(address, static_cast<unsigned short>(port));
    announce(app.access_policy(), port);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        // The wait also completes with an error when it is cancelled, which must not count as a
        // stop signal.
        if (ec) return;
        util::info("收到信号", signal, ", 服务器停止");
        // The app is stopped while the loop still exists; io.stop() then makes run() return, and
        // the entry goes on to its clean-up.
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
    // _Exit flushes no stdio buffers and runs no static destructors or atexit handlers, so pending
    // output has to be written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Offloaded work (an open dialog) must not hold the exit.
    std::_Exit(status);
}

}  // namespace

int run_main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    util::mark_descriptors_close_on_exec();
    auto args = parse_command_line(argc, argv, true, false);
    if (args.help) {
        std::cout << "usage: kesta-server [-h] [--port PORT] [--listen ADDRESS]\n\n"
                     "10GBase-T Ethernet Test Server\n\n"
                     "options:\n  -h, --help        show this help message and exit\n"
                     "  --port PORT       指定服务器端口\n"
                     "  --listen ADDRESS  监听地址 (默认 127.0.0.1 仅本机; 其他主机需携带令牌)\n";
        return 0;
    }
    if (!args.error.empty()) {
        std::cerr
            << "usage: kesta-server [-h] [--port PORT] [--listen ADDRESS]\nkesta-server: error: "
            << args.error << "\n";
        return 2;
    }
    const fs::path base = fs::current_path();
    int status = 0;
    // Sets the chart library's environment while this is the only thread.
    analysis::plot::prepare_charts();
    try {
        std::vector<startup::SetAsideFile> set_aside = prepare_installation(base, std::nullopt);
        asio::io_context io(1);
        StationApp app(io, station_options(base, false), shutdown_hooks(io));
        app.set_set_aside_files(std::move(set_aside));
        config::check_numeric_settings(app.store());
        int first = args.port && *args.port != 0
                        ? *args.port
                        : configured_port(app.store(), config::DEFAULT_SERVER_PORT_STANDALONE);
        auto port = choose_port(first);
        if (!port) throw std::runtime_error("无法找到可用端口");
        fs::create_directories(base / "project" / "config");
        util::write_text_file_atomic(port_file(base), std::to_string(*port));
        util::info("服务器启动, 端口", *port);
        const std::string address = listen_address(app.store(), args.listen);
        app.set_access_policy(access_policy(app.store(), address));
        serve(io, app, address, *port);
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
    util::mark_descriptors_close_on_exec();
    const auto args = read_station_command_line(argc, argv);
    if (args.exit_status) return *args.exit_status;
    const fs::path base = fs::current_path();
    analysis::plot::prepare_charts();
    try {
        std::vector<startup::SetAsideFile> set_aside = prepare_installation(base, args.lang);
        asio::io_context io(1);
        StationApp app(io, station_options(base, true), shutdown_hooks(io));
        app.set_set_aside_files(std::move(set_aside));
        config::check_numeric_settings(app.store());
        int first = configured_port(app.store(), config::DEFAULT_SERVER_PORT_CHILD);
        auto port = choose_port(first);
        if (!port)
            throw std::runtime_error("无法找到可用端口，配置端口 " + std::to_string(first) +
                                     " 被占用且无替代端口可用");
        std::error_code ec;
        if (fs::exists(port_file(base), ec) && !fs::remove(port_file(base), ec))
            util::warning("删除旧端口文件失败:", ec.message());
        util::write_text_file_atomic(port_file(base), std::to_string(*port));
        util::info("服务器启动, 端口", *port);
        const std::string address = listen_address(app.store(), std::nullopt);
        app.set_access_policy(access_policy(app.store(), address));
        serve(io, app, address, *port);
    } catch (const std::exception& e) {
        util::error(std::string("内部服务器异常: ") + e.what());
    }
    finish(0);
}

}  // namespace kesta::host
