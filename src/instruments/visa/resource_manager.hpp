#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "instruments/visa/session.hpp"

namespace kesta::instruments::visa {

struct ResourceManagerOptions {
    std::uint16_t portmapper_port = 111;
};

// Opens sessions from resource strings. Sessions do not depend on the
// manager that opened them: closing it leaves them usable.
class ResourceManager {
  public:
    explicit ResourceManager(ResourceManagerOptions options = {}) : options_(options) {}

    // Blocks for at most `timeout` (also the session's first time-out);
    // throws VisaError for a bad resource string or a failed connect.
    std::shared_ptr<Session> open_resource(std::string_view resource,
                                           std::chrono::milliseconds timeout);
    void close() { closed_ = true; }
    bool is_closed() const { return closed_; }

  private:
    ResourceManagerOptions options_;
    std::atomic<bool> closed_{false};
};

}  // namespace kesta::instruments::visa
