#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>

namespace kesta::util {

// A lock for the coroutines of one loop: a second holder waits (in order)
// without blocking the thread. Not for use across threads.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        void release() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is free. A wait cancelled from outside throws
    // boost::system::system_error (operation_aborted) and takes nothing.
    boost::asio::awaitable<Guard> lock();
    bool locked() const { return locked_; }
    std::size_t waiting() const { return waiters_.size(); }

  private:
    struct Waiter {
        Waiter(AsyncMutex& mutex, const boost::asio::any_io_executor& executor)
            : owner(mutex), timer(executor) {}
        // Granted but never resumed (its task was destroyed): pass the lock on.
        ~Waiter() {
            if (granted && !claimed) owner.unlock();
        }
        AsyncMutex& owner;
        boost::asio::steady_timer timer;
        bool granted = false;
        bool claimed = false;
    };
    void unlock();

    bool locked_ = false;
    // Weak: a waiter whose coroutine was destroyed is skipped.
    std::deque<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace kesta::util
