#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesta::util {

struct ChildResult {
    bool started = false;    // false: the program could not be run at all
    bool timed_out = false;  // killed after the time-out
    int exit_status = -1;    // valid when started and not timed out and exited normally
    std::string output;      // standard output (standard error is discarded)
};

struct ChildOptions {
    static ChildOptions within(std::chrono::milliseconds timeout) {
        ChildOptions options;
        options.timeout = timeout;
        return options;
    }

    std::chrono::milliseconds timeout{5000};
    // Extra variables set in the child (name, value); the rest is inherited.
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard input from this file instead of /dev/null.
    std::optional<std::filesystem::path> stdin_file;
    // The child's working directory; this process's when absent. A folder
    // that cannot be entered means the program is not started.
    std::optional<std::filesystem::path> working_directory;
    // Off: standard output goes to /dev/null and the wait ends with the
    // program, even when helpers it left behind still hold the output open.
    bool capture_output = true;
    // On: standard output and error stay this process's (capture_output is
    // then ignored).
    bool inherit_output = false;
    // On: the child's standard output goes to this process's standard error,
    // its standard error stays this process's (a hook whose chatter must not
    // mix with a report on standard output). Wins over the two above.
    bool output_to_stderr = false;
    // ChildProcess only: standard output and error go to a pipe whose read
    // end take_output() hands over; its reader must keep reading it.
    bool pipe_output = false;
    // The child leads its own process group, which is killed when the child
    // ends or times out: a browser leaves helper processes behind.
    bool own_process_group = false;
    // The child gets SIGTERM when this process dies, however it dies, so a
    // killed launcher leaves no server behind.
    bool end_with_parent = false;
};

// Runs argv[0] (searched on PATH) with the argument vector, never through a
// shell, and waits for it up to the time-out; the child is killed then.
// Blocking: call it through offload from the loop.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A child left running, watched and ended by its process id. Standard
// output is discarded unless inherited; the time-out of the options does not
// apply. Not for the loop: the waits block.
class ChildProcess {
  public:
    // Starts argv[0] (searched on PATH); absent when it cannot be run.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             const ChildOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and reaped.
    ~ChildProcess();

    int pid() const { return pid_; }
    // The read end of the output pipe (pipe_output), once; -1 otherwise.
    // The caller owns it then.
    int take_output() { return std::exchange(output_fd_, -1); }
    // False once the child has ended (it is reaped then).
    bool running();
    // The exit status, or minus the number of the signal that ended it;
    // absent while it runs.
    std::optional<int> exit_code();
    // Waits up to `timeout`; true when the child has ended.
    bool wait_for(std::chrono::milliseconds timeout);
    // SIGTERM to the child.
    void terminate();
    // SIGKILL, to its whole group when it leads one.
    void kill();

  private:
    ChildProcess(int pid, bool group, int output_fd)
        : pid_(pid), output_fd_(output_fd), group_(group) {}
    void reap_if_ended();

    int pid_ = -1;
    int output_fd_ = -1;
    bool group_ = false;
    std::optional<int> exit_code_;
};

// Starts argv[0] detached (its own session and process group, standard
// streams on /dev/null) and does not wait for it. True when exec succeeded.
bool start_detached(const std::vector<std::string>& argv);

// Marks every descriptor from 3 up close-on-exec, those inherited at start
// included, so that no program started later holds one (a listening port
// kept by a viewer outlives the server). Async-signal-safe.
void mark_descriptors_close_on_exec();

// The program's full path when an executable of that name is on the
// colon-separated search path (the process's PATH when absent).
std::optional<std::filesystem::path> find_on_path(
    const std::string& program, const std::optional<std::string>& search_path = std::nullopt);

}  // namespace kesta::util
