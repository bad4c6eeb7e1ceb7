#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kesta::util {

struct HttpProbeResult {
    std::optional<int> status;  // the answer's status code; absent when none came
    std::string error;          // why no answer came
};

// One blocking HTTP/1.1 GET of `path` on host:port, every address of the
// host tried in turn; the time-out covers the whole request. Only the
// status line is read. For processes without a loop (the launcher).
HttpProbeResult http_get_status(const std::string& host, int port, const std::string& path,
                                std::chrono::milliseconds timeout);

}  // namespace kesta::util
