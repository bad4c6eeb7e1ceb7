#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kesta::reports {

struct ChildOutcome {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
};

// Runs argv[0] (a full path) with an argument vector, never a shell; stdin
// from `stdin_file` or /dev/null, output discarded. The child gets its own
// process group, which is killed when the time-out passes. Blocking: call
// it off the loop.
ChildOutcome run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::optional<std::filesystem::path>& stdin_file = std::nullopt);

// The executable `name` in the colon-separated `search_path`, if any.
std::optional<std::filesystem::path> find_executable(const std::string& name,
                                                     const std::string& search_path);

}  // namespace kesta::reports
