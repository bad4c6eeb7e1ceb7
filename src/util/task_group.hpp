#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesta::util {

// Thrown at a checkpoint of a task whose cancellation was requested; the
// task's root takes it as a quiet end.
class TaskCancelled : public std::runtime_error {
  public:
    TaskCancelled() : std::runtime_error("task cancelled") {}
};

// Cooperative cancellation of one task on the loop. Asio 1.74 cannot cancel
// a coroutine from outside, so the task checks at each wait and after each
// call that may take long: a wait made through sleep() ends at once on
// cancel(), and check() throws TaskCancelled from then on.
class CancelState {
  public:
    bool cancelled() const { return cancelled_; }
    void cancel();
    void check() const {
        if (cancelled_) throw TaskCancelled();
    }
    // Throws TaskCancelled when cancelled before or during the wait.
    boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

  private:
    bool cancelled_ = false;
    std::set<boost::asio::steady_timer*> waits_;
};

// Starts `task` on `loop` detached. An exception that ends it is caught and
// logged at its root with `name`; a TaskCancelled end is not a fault.
void spawn(const boost::asio::any_io_executor& loop, std::string name,
           boost::asio::awaitable<void> task);

// The tasks that must end before their owner moves on (a stop awaits the
// running save). Used on the loop only; the group must outlive its tasks.
class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // As util::spawn, and counted until it ends. `cancel` is the state the
    // task checks; cancel_all() requests it.
    void spawn(const boost::asio::any_io_executor& loop, std::string name,
               boost::asio::awaitable<void> task, std::shared_ptr<CancelState> cancel);

    std::size_t size() const { return running_.size(); }
    bool empty() const { return running_.empty(); }
    void cancel_all();
    // Returns once no task of the group runs (at once when none does).
    boost::asio::awaitable<void> wait_all();

  private:
    void finished(std::uint64_t id);

    struct Running {
        std::uint64_t id;
        std::shared_ptr<CancelState> cancel;
    };
    std::vector<Running> running_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
    std::uint64_t next_id_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kesta::util
