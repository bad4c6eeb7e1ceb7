/*
 * Spawns a program in its own process group and polls until it exits or its time runs out; a
 * second function finds programs in a search path. Results go into ChildOutcome: started stays
 * false if nothing was spawned, and exit_code stays -1 unless a normal exit was seen.
 */
#include "reports/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace kesta::reports {

ChildOutcome run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::optional<std::filesystem::path>& stdin_file) {
    ChildOutcome out;
    if (argv.empty()) return out;
    // These pointers borrow the strings of argv, which must stay unchanged until the spawn; the
    // closing null ends the list.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string input = stdin_file ? stdin_file->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is why kill(-pid) reaches its
    // helpers.
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return out;
    out.started = true;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return out;
        // SIGKILL cannot be caught, so the blocking waitpid that follows only reaps the child.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            out.timed_out = true;
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A browser leaves helpers behind in its group; end them with it.
    ::kill(-pid, SIGKILL);
    // A child ended by a signal keeps exit_code -1.
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

std::optional<std::filesystem::path> find_executable(const std::string& name,
                                                     const std::string& search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string dir = search_path.substr(start, end - start);
        // Empty entries are skipped: "/a::/b" tries /a, then /b.
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace kesta::reports
