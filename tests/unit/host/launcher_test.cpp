/*
 * Checks how the launcher finds its shell program, reads a port file, builds the server's command,
 * waits for the server and ends child processes. The search runs on files in a temporary folder,
 * the wait on loopback servers with prepared HTTP statuses, and the ending on real child
 * processes. Short timings keep the waits that have to run out brief.
 */
#include "host/launcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/unit/loopback_server.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void make_executable(const fs::path& file) {
    fs::create_directories(file.parent_path());
    util::write_text_file_atomic(file, "#!/bin/sh\nexit 0\n");
    // The owner's execute bit is set after the write, as the file has to exist by then.
    fs::permissions(file, fs::perms::owner_all);
}

TEST(Launcher, ShellFromTheInstallationFirstThenTheSearchPath) {
    TempDir dir;
    const fs::path program = dir.path() / "install";
    const fs::path local = program / "electron" / "node_modules" / ".bin" / "electron";
    const fs::path on_path = dir.path() / "bin" / "electron";
    // The first folder of the search path is never created, so the search has to go on past it to
    // reach bin.
    const std::string search =
        (dir.path() / "empty").string() + ":" + on_path.parent_path().string();

    auto candidates = shell_candidates(program);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].path, local);
    EXPECT_EQ(candidates[1].search_name, "electron");

    // The three calls show the precedence: nothing exists, then only the program on the search
    // path, then both, where the installed one wins.
    EXPECT_EQ(find_shell_command(program, search), std::nullopt);
    make_executable(on_path);
    EXPECT_EQ(find_shell_command(program, search), on_path);
    make_executable(local);
    EXPECT_EQ(find_shell_command(program, search), local);

    for (bool display : {true, false}) {
        const auto message = shell_missing_message(program, display);
        EXPECT_NE(message.find(local.string()), std::string::npos);
        EXPECT_NE(message.find("npm install"), std::string::npos);
        EXPECT_NE(message.find((program / "electron").string()), std::string::npos);
        EXPECT_NE(message.find("chromium"), std::string::npos);
        // Without a display, that is the reason no window could be opened.
        EXPECT_EQ(message.find("DISPLAY") != std::string::npos, !display) << message;
    }
}

TEST(Launcher, PortFileTextIsTrimmedDigitsOfAPort) {
    // A port is 1 to 65535 in plain digits, with surrounding white space dropped. A sign, a letter
    // or a blank between digits rules out the whole text, so "50x0" is not read as 50.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"5000", 5000},          {" 5001\n", 5001},           {"65535", 65535},
        {"", std::nullopt},      {"  \n", std::nullopt},      {"0", std::nullopt},
        {"65536", std::nullopt}, {"+5000", std::nullopt},     {"-1", std::nullopt},
        {"50x0", std::nullopt},  {"5000 5001", std::nullopt},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(parse_port_file_text(text), port) << '"' << text << '"';
}

TEST(Launcher, ServerChildCommandCarriesOnlyTheLanguage) {
    EXPECT_EQ(server_command("/opt/k/kesta-station", std::nullopt),
              std::vector<std::string>{"/opt/k/kesta-station"});
    EXPECT_EQ(server_command("/opt/k/kesta-station", "en"),
              (std::vector<std::string>{"/opt/k/kesta-station", "--lang", "en"}));
    EXPECT_EQ(server_exit_message(3), "内部服务器进程启动失败 (退出码 3)");
}

LoopbackServer status_server(std::vector<int> statuses) {
    std::vector<std::string> answers;
    for (int status : statuses)
        answers.push_back(LoopbackServer::http_status(status));
    return LoopbackServer(answers);
}

LauncherTimings quick_timings() {
    LauncherTimings t;
    t.probe_timeout = 200ms;
    t.probe_pause = 50ms;
    t.retry_pause = 10ms;
    return t;
}

TEST(Launcher, WaitForServerRetriesOtherAnswersUntil200) {
    LoopbackServer server = status_server({503, 404, 200});
    EXPECT_NO_THROW(wait_for_server(server.port(), 5s, quick_timings()));
    // Each status takes a connection of its own: 503 and 404 are retried, and the 200 ends the
    // wait.
    EXPECT_EQ(server.connections(), 3);
}

TEST(Launcher, WaitForServerFailsAfterItsTimeOutOrWhenAbandoned) {
    // The server ends with the block and leaves a port number that was just in use and has no
    // listener now, so connecting fails.
    int closed_port;
    {
        LoopbackServer gone = status_server({200});
        closed_port = gone.port();
    }
    try {
        wait_for_server(closed_port, 300ms, quick_timings());
        FAIL() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "服务器启动超时！检查端口或依赖。");
    }
    // Here something does listen but never answers 200, which has to end in the same time-out
    // message as a closed port.
    LoopbackServer never_ready = status_server({500});
    try {
        wait_for_server(never_ready.port(), 300ms, quick_timings());
        FAIL() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "服务器启动超时！检查端口或依赖。");
    }
    int asked = 0;
    try {
        // The callback is asked again and again during the wait. Nothing returned means go on; a
        // text abandons the wait and becomes the message of the exception. Here that happens on
        // the third call, so the 10 s need not pass.
        wait_for_server(closed_port, 10s, quick_timings(), [&]() -> std::optional<std::string> {
            if (++asked < 3) return std::nullopt;
            return server_exit_message(1);
        });
        FAIL() << "not abandoned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), server_exit_message(1));
    }
}

TEST(Launcher, TerminationAsksFirstThenKills) {
    LauncherTimings t;
    t.server_terminate_wait = t.shell_terminate_wait = 300ms;
    t.server_kill_wait = t.shell_kill_wait = 2s;
    // An empty optional stands for a process that was not started, and both functions have to
    // accept it.
    std::optional<util::ChildProcess> absent;
    terminate_process(absent, t);
    terminate_electron_process(absent, t);

    for (auto end : {&terminate_process, &terminate_electron_process}) {
        std::optional<util::ChildProcess> polite = util::ChildProcess::start({"sleep", "30"});
        ASSERT_TRUE(polite);
        end(polite, t);
        // A child ended by a signal reports the negated signal number, so SIGTERM, which is 15,
        // reads as -15.
        EXPECT_EQ(polite->exit_code(), -SIGTERM);
        end(polite, t);  // already ended: nothing happens

        TempDir dir;
        const fs::path ready = dir.path() / "ready";
        std::optional<util::ChildProcess> stubborn = util::ChildProcess::start(
            {"sh", "-c", "trap '' TERM; : > " + ready.string() + "; while :; do sleep 0.05; done"});
        ASSERT_TRUE(stubborn);
        // The shell creates the ready file only after its trap is set. Without this wait a SIGTERM
        // could come before the trap and end the child at once, giving -SIGTERM. At most 500
        // rounds of 10 ms, about 5 s, are spent here.
        for (int i = 0; i < 500 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(10ms);
        end(stubborn, t);
        EXPECT_EQ(stubborn->exit_code(), -SIGKILL);
    }
}

}  // namespace
}  // namespace kesta::host
