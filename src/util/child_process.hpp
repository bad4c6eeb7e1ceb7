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
    // Off: standard output goes to /dev/null and the wait ends with the
    // program, even when helpers it left behind still hold the output open.
    bool capture_output = true;
    // The child leads its own process group, which is killed when the child
    // ends or times out: a browser leaves helper processes behind.
    bool own_process_group = false;
};

// Runs argv[0] (searched on PATH) with the argument vector, never through a
// shell, and waits for it up to the time-out; the child is killed then.
// Blocking: call it through offload from the loop.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Starts argv[0] detached (its own session and process group, standard
// streams on /dev/null) and does not wait for it. True when exec succeeded.
bool start_detached(const std::vector<std::string>& argv);

// The program's full path when an executable of that name is on the
// colon-separated search path (the process's PATH when absent).
std::optional<std::filesystem::path> find_on_path(
    const std::string& program, const std::optional<std::string>& search_path = std::nullopt);

}  // namespace kesta::util
