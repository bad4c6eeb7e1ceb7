/*
 * Runs the station as two child processes, a server and a window showing its page, and ends both
 * when the window closes, a step fails or a signal asks for it. The server tells its port through
 * a file in the program directory; the launcher polls that file, then polls the page over HTTP,
 * and opens the window once it answers 200. Failures and stop requests leave the sequence as
 * exceptions and meet in one clean-up. Signal handlers set a flag that the waiting loops poll.
 */
#include "host/launcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "config/constants.hpp"
#include "host/command_line.hpp"
#include "host/server_entry.hpp"
#include "util/http_probe.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A failure of the launch with the exit status it ends the process with.
struct LaunchError : std::runtime_error {
    // The status defaults to the general failure; start_window passes another one when there is
    // nothing to show the page with.
    LaunchError(const std::string& message, int status = LAUNCH_FAILED)
        : std::runtime_error(message), status(status) {}
    int status;
};

// Ends the launch without a failure (a signal asked for it).
struct Stopped {};

// Sleeps in short steps so a stop request is seen at once.
void pause_for(milliseconds duration, const std::function<bool()>& stop_requested) {
    const auto end = Clock::now() + duration;
    for (;;) {
        // Checked before the time, so even a zero pause notices a stop request.
        if (stop_requested()) throw Stopped{};
        const auto now = Clock::now();
        if (now >= end) return;
        // The last step is cut to what is left: a pause of 50 ms sleeps about 20, 20 and 10 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, milliseconds(20)));
    }
}

std::string shell_relative_path() {
    return (fs::path("electron") / "node_modules" / ".bin" / "electron").string();
}

fs::path port_file_of(const fs::path& program_dir) {
    return program_dir / std::string(config::PORT_FILE);
}

void remove_port_file(const fs::path& program_dir) {
    // The error_code overloads keep file system errors from throwing, which matters because this
    // also runs in the clean-up, outside any try block.
    std::error_code ec;
    const fs::path file = port_file_of(program_dir);
    if (fs::exists(file, ec) && !fs::remove(file, ec))
        util::warning("删除端口文件失败:", file, ec.message());
}

util::ChildProcess start_server(const LauncherOptions& options) {
    util::ChildOptions run;
    // Unless SERVER_PROGRAM_ENV names another program, the child runs this same executable, with
    // this variable added to its environment.
    run.environment = {{SERVER_CHILD_ENV, "1"}};
    run.working_directory = options.program_dir;
    run.inherit_output = true;
    run.end_with_parent = true;
    auto argv = server_command(options.server_program, options.lang);
    util::info("启动内部服务器进程:", options.server_program);
    auto server = util::ChildProcess::start(argv, run);
    if (!server) throw LaunchError("内部服务器进程无法启动: " + options.server_program.string());
    return std::move(*server);
}

int wait_for_port(const LauncherOptions& options, util::ChildProcess& server) {
    const fs::path file = port_file_of(options.program_dir);
    // The limit is a number of polls, so the longest wait is roughly port_polls times
    // port_poll_interval.
    for (int poll = 0; poll < options.timings.port_polls; ++poll) {
        if (options.stop_requested()) throw Stopped{};
        // A server that ended will never write its port: no need to wait 40 s.
        if (auto code = server.exit_code()) throw LaunchError(server_exit_message(*code));
        std::error_code ec;
        if (fs::exists(file, ec)) {
            // The file can be seen before its content is there. An unreadable, empty or malformed
            // file therefore means another poll, not a failure; an empty one is not even logged.
            if (auto text = util::read_text_file(file); !text) {
                util::warning("端口文件无法读取, 继续等待:", file);
            } else if (!util::trim(*text).empty()) {
                if (auto port = parse_port_file_text(*text)) return *port;
                util::warning("端口文件内容不是端口号, 继续等待:", std::string(util::trim(*text)));
            }
        }
        pause_for(options.timings.port_poll_interval, options.stop_requested);
    }
    throw LaunchError("无法读取端口文件，子进程可能启动失败。请检查日志了解详情。");
}

// The shell's command line: the shell and its application folder,
// electron/ of the installation (a package.json whose "main" it loads).
std::vector<std::string> shell_command(const fs::path& shell, const fs::path& program_dir) {
    return {shell.string(), (program_dir / "electron").string()};
}

// Without a shell the page opens in the system's chromium as an application
// window (no tabs, no address bar).
std::optional<fs::path> find_browser_command(const std::optional<std::string>& search_path) {
    for (const char* name : {"chromium", "chromium-browser"})
        if (auto found = util::find_on_path(name, search_path)) return found;
    return std::nullopt;
}

// The window's own browser profile, so it neither joins nor changes the
// operator's browser.
fs::path window_profile_dir(const fs::path& program_dir) {
    return program_dir / std::string(config::WINDOW_PROFILE_DIR);
}

// As root chromium needs --no-sandbox, or it refuses to start.
std::vector<std::string> app_window_command(const fs::path& browser, int port,
                                            const fs::path& profile_dir, bool as_root) {
    // The separate profile also matters for wait_for_window: with a profile already in use,
    // chromium hands the page to the running browser and exits at once, which would look like the
    // operator closing the window.
    std::vector<std::string> argv{browser.string(),
                                  "--app=http://localhost:" + std::to_string(port) + "/",
                                  "--user-data-dir=" + profile_dir.string(),
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--window-size=1366,800"};
    if (as_root) argv.push_back("--no-sandbox");
    return argv;
}

// A variable that is set but empty counts as no display.
bool display_from_environment() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// What shows the page: the desktop shell, or chromium in its place.
struct Window {
    std::string name;
    // Decides in wait_for_window whether a non-zero exit code is a failure.
    bool browser = false;
};

util::ChildOptions window_run(const LauncherOptions& options,
                              std::vector<std::pair<std::string, std::string>> environment) {
    util::ChildOptions run;
    run.environment = std::move(environment);
    run.working_directory = options.program_dir;
    run.capture_output = false;  // the window's output is discarded
    // Its helper processes go with it when it has to be killed.
    run.own_process_group = true;
    run.end_with_parent = true;
    return run;
}

Window start_shell(const LauncherOptions& options, const fs::path& command, int port,
                   std::optional<util::ChildProcess>& process) {
    const fs::path entry = options.program_dir / "electron" / "main.js";
    std::error_code ec;
    // Checked first so that a missing application ends the launch with a message naming the file.
    if (!fs::exists(entry, ec)) throw LaunchError("Electron 主文件不存在: " + entry.string());
    util::info("启动 Electron:", command, "端口", port);
    // Stored in the caller's variable, so the clean-up in run_main_program can reach the process
    // whatever happens next. The shell learns the port from SERVER_PORT, while the chromium window
    // gets it in its address.
    process =
        util::ChildProcess::start(shell_command(command, options.program_dir),
                                  window_run(options, {{"SERVER_PORT", std::to_string(port)}}));
    if (!process) throw LaunchError("Electron 无法启动: " + command.string());
    return {"Electron", false};
}

Window start_browser_window(const LauncherOptions& options, const fs::path& browser, int port,
                            std::optional<util::ChildProcess>& process) {
    const fs::path profile = window_profile_dir(options.program_dir);
    std::error_code ec;
    fs::create_directories(profile, ec);
    // A warning only: chromium is still started with this path.
    if (ec) util::warning("窗口配置目录无法创建:", profile, ec.message());
    const std::string note = "未安装 Electron, 改用 chromium 应用窗口: " + browser.string();
    util::info(note, "端口", port);
    std::cout << "kesta-station: " << note << "; 关闭窗口即结束工作站" << std::endl;
    process = util::ChildProcess::start(
        app_window_command(browser, port, profile, ::geteuid() == 0), window_run(options, {}));
    if (!process) throw LaunchError("chromium 无法启动: " + browser.string());
    return {"chromium 窗口", true};
}

Window start_window(const LauncherOptions& options, int port,
                    std::optional<util::ChildProcess>& process) {
    // An Electron command wins and is tried even without a display. Chromium is looked for only
    // when there is no Electron and a display is available; if neither is found, the launch ends
    // with its own exit status.
    if (auto shell = find_shell_command(options.program_dir, options.search_path))
        return start_shell(options, *shell, port, process);
    if (options.display_available)
        if (auto browser = find_browser_command(options.search_path))
            return start_browser_window(options, *browser, port, process);
    throw LaunchError(shell_missing_message(options.program_dir, options.display_available),
                      LAUNCH_SHELL_MISSING);
}

void wait_for_window(const LauncherOptions& options, util::ChildProcess& process,
                     const Window& window) {
    // Each wait lasts at most shell_poll, which bounds how late a stop request is noticed.
    while (!process.wait_for(options.timings.shell_poll))
        if (options.stop_requested()) throw Stopped{};
    // An exit code that cannot be told becomes -1, which counts as a failure for the chromium
    // window.
    const int code = process.exit_code().value_or(-1);
    util::info(window.name + " 已退出, 退出码", code);
    // A shell ends as it likes; chromium closed by its operator ends with 0.
    if (window.browser && code != 0)
        throw LaunchError(window.name + "异常结束 (退出码 " + std::to_string(code) + ")");
}

// Asks the child to end, then kills it; by its id only.
void end_child(std::optional<util::ChildProcess>& child, const std::string& name,
               milliseconds terminate_wait, milliseconds kill_wait) {
    // Exceptions end here, so trouble with the window cannot keep the server from being ended
    // after it. A child that was not started or has already ended needs nothing.
    try {
        if (!child || !child->running()) return;
        util::info("关闭" + name, child->pid());
        child->terminate();
        if (child->wait_for(terminate_wait)) return;
        util::warning(name + "未在时限内退出, 强制结束", child->pid());
        child->kill();
        if (!child->wait_for(kill_wait)) util::warning(name + "强制结束后仍未退出", child->pid());
    } catch (const std::exception& e) {
        util::error("关闭" + name + "失败:", e.what());
    }
}

}  // namespace

std::vector<ShellCandidate> shell_candidates(const fs::path& program_dir) {
    // The order is the preference: the installation's own Electron, then one on the search path.
    // An empty path marks an entry to be looked up by its name.
    return {{program_dir / shell_relative_path(), ""}, {fs::path(), "electron"}};
}

std::optional<fs::path> find_shell_command(const fs::path& program_dir,
                                           const std::optional<std::string>& search_path) {
    for (const auto& candidate : shell_candidates(program_dir)) {
        std::error_code ec;
        if (!candidate.path.empty()) {
            if (fs::exists(candidate.path, ec)) return candidate.path;
        } else if (auto found = util::find_on_path(candidate.search_name, search_path)) {
            return found;
        }
    }
    return std::nullopt;
}

std::string shell_missing_message(const fs::path& program_dir, bool display) {
    const fs::path local = program_dir / shell_relative_path();
    // The wording follows what start_window did: with a display chromium was searched for as well,
    // without one it was not.
    return "Electron 未安装: 未找到 " + local.string() + "，搜索路径 PATH 上也没有 electron" +
           (display ? "，也没有可代替它的 chromium。"
                    : "；没有图形显示 (DISPLAY 未设置)，也无法用 chromium 打开窗口。") +
           "请在 " + (program_dir / "electron").string() +
           " 中运行 npm install (需要能下载 Electron)，或把 electron 放到 PATH 上。";
}

std::optional<int> parse_port_file_text(std::string_view text) {
    const auto trimmed = util::trim(text);
    // Signs are refused before the number is parsed, so "+8080" is no port although its digits are
    // in range. The range check then refuses 0 and 65536.
    if (trimmed.empty() || trimmed.front() == '+' || trimmed.front() == '-') return std::nullopt;
    auto port = parse_int(trimmed);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return port;
}

std::vector<std::string> server_command(const fs::path& server_program,
                                        const std::optional<std::string>& lang) {
    std::vector<std::string> argv{server_program.string()};
    // Without a language the option is left out, and the choice stays with the server.
    if (lang) {
        argv.push_back("--lang");
        argv.push_back(*lang);
    }
    return argv;
}

std::string server_exit_message(int exit_code) {
    return "内部服务器进程启动失败 (退出码 " + std::to_string(exit_code) + ")";
}

// Returns on the first 200 and throws in the other cases. abandon may be empty; it gives up the
// wait by returning a reason or by throwing an exception of its own, which passes through
// unchanged.
void wait_for_server(int port, milliseconds timeout, const LauncherTimings& timings,
                     const std::function<std::optional<std::string>()>& abandon) {
    const auto end = Clock::now() + timeout;
    const auto sleep_until_or_end = [&](milliseconds pause) {
        // Cut to the deadline, so a pause near the end does not lengthen the whole wait.
        const auto wake = std::min(Clock::now() + pause, end);
        while (Clock::now() < wake) {
            if (abandon)
                if (auto why = abandon()) throw std::runtime_error(*why);
            std::this_thread::sleep_for(
                std::min<Clock::duration>(wake - Clock::now(), milliseconds(20)));
        }
    };
    for (;;) {
        if (abandon)
            if (auto why = abandon()) throw std::runtime_error(*why);
        // A probe gets no more than the time left: with a probe timeout of 2000 ms and 300 ms to
        // go, it gets 300 ms.
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        const auto answer =
            util::http_get_status("localhost", port, "/", std::min(timings.probe_timeout, left));
        if (answer.status == 200) {
            util::info("服务器已就绪, 端口", port);
            return;
        }
        if (answer.status) {
            // Answered but not ready yet: try again soon, without hammering it.
            util::debug("服务器应答状态", *answer.status, ", 重试");
            sleep_until_or_end(timings.retry_pause);
        } else {
            util::info("等待服务器应答:", answer.error);
            sleep_until_or_end(timings.probe_pause);
        }
        // Tested after the probe and its pause, so at least one probe is made however short the
        // timeout is.
        if (Clock::now() >= end) throw std::runtime_error("服务器启动超时！检查端口或依赖。");
    }
}

void terminate_electron_process(std::optional<util::ChildProcess>& shell,
                                const LauncherTimings& timings) {
    // Ends the chromium window too, since it is kept in the same variable as the shell.
    end_child(shell, "Electron 进程", timings.shell_terminate_wait, timings.shell_kill_wait);
}

void terminate_process(std::optional<util::ChildProcess>& server, const LauncherTimings& timings) {
    end_child(server, "内部服务器进程", timings.server_terminate_wait, timings.server_kill_wait);
}

int run_main_program(const LauncherOptions& options) {
    // Declared outside the try so that the clean-up below sees whichever children were started
    // before a failure.
    std::optional<util::ChildProcess> server;
    std::optional<util::ChildProcess> shell;
    int status = LAUNCH_OK;
    try {
        // A port file left by an earlier run would name a port nobody serves
        // (or someone else's server) until the new child replaces it.
        remove_port_file(options.program_dir);
        server = start_server(options);
        // Gives a server that fails straight away time to end, so that its exit code is reported
        // before any polling starts.
        pause_for(options.timings.start_check, options.stop_requested);
        if (auto code = server->exit_code()) throw LaunchError(server_exit_message(*code));
        const int port = wait_for_port(options, *server);
        util::info("服务器端口:", port);
        wait_for_server(port, options.timings.server_timeout, options.timings,
                        [&]() -> std::optional<std::string> {
                            // Throwing here leaves wait_for_server at once and reaches the Stopped
                            // handler, so a requested stop is not logged as a failure. A returned
                            // reason arrives as a plain runtime_error and gives LAUNCH_FAILED.
                            if (options.stop_requested()) throw Stopped{};
                            if (auto code = server->exit_code()) return server_exit_message(*code);
                            return std::nullopt;
                        });
        std::cout << "服务器已就绪: http://localhost:" << port << "/" << std::endl;
        const Window window = start_window(options, port, shell);
        wait_for_window(options, *shell, window);
    } catch (const Stopped&) {
        util::info("收到停止请求, 关闭程序");
    } catch (const LaunchError& e) {
        util::error(std::string("主进程异常: ") + e.what());
        std::cerr << "kesta-station: " << e.what() << std::endl;
        status = e.status;
    } catch (const std::exception& e) {
        util::error(std::string("主进程异常: ") + e.what());
        std::cerr << "kesta-station: " << e.what() << std::endl;
        status = LAUNCH_FAILED;
    }
    // The window goes first, so its page is not left open without a server; the port file goes
    // last, after the server that it names.
    terminate_electron_process(shell, options.timings);
    terminate_process(server, options.timings);
    remove_port_file(options.program_dir);
    util::info("程序退出");
    return status;
}

namespace {

// A signal handler can do little more than set a flag of this type; volatile makes the polling
// loops read it afresh.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signal) {
    stop_signal = signal;
}

fs::path own_executable() {
    std::error_code ec;
    // The link is Linux's name for the running program, so the result does not depend on how
    // argv[0] was written.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

}  // namespace

int run_launcher(int argc, char** argv) {
    const auto args = read_station_command_line(argc, argv);
    // Set when the command line already settles the outcome; nothing has been started by then.
    if (args.exit_status) return *args.exit_status;
    // The braces zero sa_flags, so SA_RESTART is off and a signal can cut a blocking system call
    // short.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LauncherOptions options;
    // The launcher takes the directory it is started from as the installation: the port file, the
    // electron folder and the window profile are all looked for there.
    options.program_dir = fs::current_path();
    const char* program = std::getenv(SERVER_PROGRAM_ENV);
    // An empty variable counts as unset. A relative path is made absolute against the current
    // directory.
    options.server_program =
        program && *program ? fs::absolute(fs::path(program)) : own_executable();
    options.lang = args.lang;
    options.display_available = display_from_environment();
    options.stop_requested = [] { return stop_signal != 0; };
    util::info("启动器启动, 程序目录", options.program_dir);
    int status = run_main_program(options);
    // Follows the shell convention for an end by signal and replaces the status of the run: SIGINT
    // (2) gives 130, SIGTERM (15) gives 143.
    if (stop_signal != 0) status = 128 + stop_signal;
    return status;
}

}  // namespace kesta::host
