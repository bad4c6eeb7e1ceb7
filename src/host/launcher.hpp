#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.hpp"

namespace kesta::host {

// Process exit statuses of the launcher.
inline constexpr int LAUNCH_OK = 0;
inline constexpr int LAUNCH_FAILED = 1;
// Everything but the window worked (no desktop shell, no chromium to stand
// in for it, or no display): a script may fall back to the server alone and
// print its address.
inline constexpr int LAUNCH_SHELL_MISSING = 3;

// Picks another server program for the child (a wrapper or another build);
// the launcher's own executable when unset.
inline constexpr const char* SERVER_PROGRAM_ENV = "KESTA_SERVER_PROGRAM";

struct LauncherTimings {
    std::chrono::milliseconds start_check{2000};  // before asking whether the server died
    std::chrono::milliseconds port_poll_interval{100};
    int port_polls = 400;
    std::chrono::milliseconds server_timeout{60000};  // of wait_for_server
    std::chrono::milliseconds probe_timeout{2000};    // of one GET /
    std::chrono::milliseconds probe_pause{2000};      // after a connection failure
    std::chrono::milliseconds retry_pause{100};       // after an answer other than 200
    std::chrono::milliseconds shell_poll{100};
    std::chrono::milliseconds shell_terminate_wait{3000}, shell_kill_wait{2000};
    std::chrono::milliseconds server_terminate_wait{5000}, server_kill_wait{2000};
};

struct LauncherOptions {
    // The installation directory: it holds Resources/ and electron/, and the
    // server child and the shell run in it.
    std::filesystem::path program_dir;
    std::filesystem::path server_program;
    std::optional<std::string> lang;
    // Searched for `electron` and `chromium`; the process's PATH when absent.
    std::optional<std::string> search_path;
    // Whether a window can be shown at all; without a shell, chromium is
    // tried only then.
    bool display_available = false;
    LauncherTimings timings;
    // Asked at every wait; true ends the launch and goes to the clean-up.
    std::function<bool()> stop_requested = [] { return false; };
};

// The places the desktop shell is looked for, first found wins: the
// installation's own copy (npm install in electron/), then the search path.
// Packaged and unpackaged builds look alike on this system.
struct ShellCandidate {
    std::filesystem::path path;  // under the installation; empty for the search path
    std::string search_name;     // the name looked up on the search path
};
std::vector<ShellCandidate> shell_candidates(const std::filesystem::path& program_dir);

// The command of the first candidate that exists; absent when none does.
std::optional<std::filesystem::path> find_shell_command(
    const std::filesystem::path& program_dir, const std::optional<std::string>& search_path);

// Why no window could be opened: what was looked for and how to get it.
std::string shell_missing_message(const std::filesystem::path& program_dir, bool display);

// The port in the port file's text: trimmed decimal digits, 1..65535.
std::optional<int> parse_port_file_text(std::string_view text);

// The server child's argument vector: the program, and --lang when given.
std::vector<std::string> server_command(const std::filesystem::path& server_program,
                                        const std::optional<std::string>& lang);

std::string server_exit_message(int exit_code);

// Polls GET / on localhost:port until it answers 200. Throws
// std::runtime_error after the time-out, or with `abandon`'s message when
// that answers one (the server died, a stop was asked).
void wait_for_server(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                     const LauncherTimings& timings = {},
                     const std::function<std::optional<std::string>()>& abandon = {});

// Each asks the process to end, waits, then kills it and waits again;
// nothing for an absent or ended process. The server's case logs a warning
// when even the kill did not end it.
void terminate_electron_process(std::optional<util::ChildProcess>& shell,
                                const LauncherTimings& timings = {});
void terminate_process(std::optional<util::ChildProcess>& server,
                       const LauncherTimings& timings = {});

// Starts the server child, waits for its port and first page, runs the
// desktop shell (or a chromium application window) until it closes, then
// ends both and removes the port file. Answers the process exit status.
int run_main_program(const LauncherOptions& options);

// kesta-station without the child marker: reads --lang, ends on SIGINT,
// SIGTERM or SIGHUP through the clean-up.
int run_launcher(int argc, char** argv);

}  // namespace kesta::host
