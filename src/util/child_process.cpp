#include "util/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

namespace kesta::util {

namespace {

// The pointers refer to the strings of argv, which must stay alive and unchanged until exec; the
// closing null ends the list for execve.
std::vector<char*> to_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void redirect_to_null(int fd) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, fd);
        // open returns the lowest free number, so null_fd equals fd when fd was closed before;
        // closing it then would undo the redirection.
        if (null_fd != fd) ::close(null_fd);
    }
}

// Waits for pid with a deadline; kills it (with its group when it leads
// one) when the deadline passes.
bool reap(pid_t pid, bool group, int& status, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Asked before the deadline is checked, so a child that has ended counts as ended even
        // when the time is up.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(group ? -pid : pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no
            // zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        ::usleep(5000);
    }
}

}  // namespace

void mark_descriptors_close_on_exec() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one descriptor at a time, up to the soft limit.
    rlimit limit{};
    const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                         : 1024;
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

std::optional<std::filesystem::path> find_on_path(const std::string& program,
                                                  const std::optional<std::string>& search_path) {
    // A name with a slash is a path already and is not searched for.
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = search_path ? std::string_view(*search_path)
                            : path      ? path
                                        : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // "/opt/bin::/usr/bin" gives "/opt/bin", an empty part and "/usr/bin"; the empty part is
        // skipped rather than read as the current directory.
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / program;
        std::error_code ec;
        // Folders can pass the X_OK test too, hence the check for a regular file.
        if (std::filesystem::is_regular_file(candidate, ec) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

namespace {

struct Spawned {
    pid_t pid = -1;
    int out_fd = -1;  // the read end of standard output when captured
};

// Forks and execs; absent when the program cannot be found, the working
// directory or standard input cannot be opened, or exec fails.
std::optional<Spawned> spawn(const std::vector<std::string>& argv, const ChildOptions& options,
                             bool capture) {
    if (argv.empty()) return std::nullopt;
    auto program = find_on_path(argv[0]);
    if (!program) return std::nullopt;

    int out_pipe[2] = {-1, -1};
    int exec_pipe[2];  // closed on exec; a byte means exec failed
    if (capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        if (capture) {
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
        }
        return std::nullopt;
    }
    auto args = to_argv(argv);
    std::string program_text = program->string();
    // Built before fork: the child of a threaded process may only call
    // async-signal-safe functions.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options.environment)
            if (entry.substr(0, name.size() + 1) == name + "=") replaced = true;
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : options.environment)
        env_text.push_back(name + "=" + value);
    auto envp = to_argv(env_text);
    const std::string input = options.stdin_file ? options.stdin_file->string() : "/dev/null";
    const std::string cwd = options.working_directory ? options.working_directory->string() : "";
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {out_pipe[0], out_pipe[1], exec_pipe[0], exec_pipe[1]})
            if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    if (pid == 0) {
        if (options.own_process_group) ::setpgid(0, 0);
        bool ok = true;
        if (options.end_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent may have died before the request took effect.
            if (::getppid() != parent) ::_exit(127);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ok = false;
        const int in_fd = ok ? ::open(input.c_str(), O_RDONLY) : -1;
        if (in_fd >= 0) {
            ::dup2(in_fd, STDIN_FILENO);
            if (in_fd != STDIN_FILENO) ::close(in_fd);
            if (options.output_to_stderr) {
                ::dup2(STDERR_FILENO, STDOUT_FILENO);
            } else if (options.pipe_output && capture) {
                ::dup2(out_pipe[1], STDOUT_FILENO);
                ::dup2(out_pipe[1], STDERR_FILENO);
            } else if (!options.inherit_output) {
                if (capture)
                    ::dup2(out_pipe[1], STDOUT_FILENO);
                else
                    redirect_to_null(STDOUT_FILENO);
                redirect_to_null(STDERR_FILENO);
            }
            // The child starts with standard input, output and error only.
            mark_descriptors_close_on_exec();
            ::execve(program_text.c_str(), args.data(), envp.data());
        }
        char failed = 1;
        [[maybe_unused]] auto n = ::write(exec_pipe[1], &failed, 1);
        ::_exit(127);
    }
    // Also set here, so a kill of the group cannot come before the child's own call.
    if (options.own_process_group) ::setpgid(pid, pid);
    if (capture) ::close(out_pipe[1]);
    ::close(exec_pipe[1]);
    char failed = 0;
    ssize_t n;
    while ((n = ::read(exec_pipe[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
    if (n == 1) {
        if (capture) ::close(out_pipe[0]);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }
    return Spawned{pid, capture ? out_pipe[0] : -1};
}

// An exit with status 3 gives 3; an end by SIGKILL gives -9.
int decoded_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    const bool capture =
        options.capture_output && !options.inherit_output && !options.output_to_stderr;
    auto spawned = spawn(argv, options, capture);
    if (!spawned) return result;
    const pid_t pid = spawned->pid;
    result.started = true;

    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[4096];
    while (capture) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{spawned->out_fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t got = ::read(spawned->out_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    if (capture) ::close(spawned->out_fd);
    int status = 0;
    if (!reap(pid, options.own_process_group, status, deadline)) {
        result.timed_out = true;
        return result;
    }
    if (options.own_process_group) ::kill(-pid, SIGKILL);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const ChildOptions& options) {
    auto spawned = spawn(argv, options, options.pipe_output);
    if (!spawned) return std::nullopt;
    return ChildProcess(spawned->pid, options.own_process_group, spawned->out_fd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      group_(other.group_),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (running()) {
            kill();
            wait_for(std::chrono::seconds(5));
        }
        if (output_fd_ >= 0) ::close(output_fd_);
        pid_ = std::exchange(other.pid_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        group_ = other.group_;
        exit_code_ = other.exit_code_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill();
        wait_for(std::chrono::seconds(5));
    }
    if (output_fd_ >= 0) ::close(output_fd_);
}

void ChildProcess::reap_if_ended() {
    // With exit_code_ set the id may already belong to another process, so it is not asked about
    // again.
    if (pid_ < 0 || exit_code_) return;
    siginfo_t info{};
    // Seen without reaping first: while the child is a zombie its id cannot
    // be reused, so its group can still be ended safely.
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (r < 0) {
        exit_code_ = -1;  // not our child any more
        return;
    }
    // While the child still runs, WNOHANG makes waitid succeed with si_pid at 0.
    if (info.si_pid != pid_) return;
    if (group_) ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = decoded_status(status);
}

bool ChildProcess::running() {
    reap_if_ended();
    return pid_ >= 0 && !exit_code_;
}

std::optional<int> ChildProcess::exit_code() {
    reap_if_ended();
    return exit_code_;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
    return true;
}

void ChildProcess::terminate() {
    if (running()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (running()) ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

bool start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    auto program = find_on_path(argv[0]);
    if (!program) return false;
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return false;
    auto args = to_argv(argv);
    std::string program_text = program->string();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(exec_pipe[0]);
        ::close(exec_pipe[1]);
        return false;
    }
    if (pid == 0) {
        // A grandchild runs the viewer, so the server never has to reap it.
        ::setsid();
        pid_t inner = ::fork();
        if (inner != 0) ::_exit(inner < 0 ? 127 : 0);
        redirect_to_null(STDIN_FILENO);
        redirect_to_null(STDOUT_FILENO);
        redirect_to_null(STDERR_FILENO);
        mark_descriptors_close_on_exec();
        ::execv(program_text.c_str(), args.data());
        char failed = 1;
        [[maybe_unused]] auto n = ::write(exec_pipe[1], &failed, 1);
        ::_exit(127);
    }
    ::close(exec_pipe[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char failed = 0;
    ssize_t n;
    while ((n = ::read(exec_pipe[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

}  // namespace kesta::util
