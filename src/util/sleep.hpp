#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace kesta::util {

// The cooperative sleep: a timer on the calling coroutine's executor, so the
// loop serves others meanwhile. A zero or negative duration still yields once.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace kesta::util
