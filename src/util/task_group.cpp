/*
 * Runs detached coroutines on a loop, logs how they end, and lets an owner cancel a group and wait
 * for it. TaskGroup::spawn records a task before starting it; its completion handler logs the end
 * and calls finished(), which wakes the coroutines parked in wait_all() once the list is empty.
 * cancel_all() only requests the end: a task stays listed until its coroutine has finished.
 */
#include "util/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "util/logger.hpp"

namespace kesta::util {

namespace asio = boost::asio;

namespace {

// The completion of a task's root: a fault is logged, a cancellation is not.
void log_end(const std::string& name, const std::exception_ptr& failure) {
    if (!failure) return;
    // TaskCancelled is itself a std::exception, so its handler must stay first; placed later, a
    // cancelled task would be logged as an error.
    try {
        std::rethrow_exception(failure);
    } catch (const TaskCancelled&) {
        util::info("任务已取消:", name);
    } catch (const std::exception& e) {
        util::error("后台任务失败:", name, e.what());
    } catch (...) {
        util::error("后台任务失败:", name, "未知异常");
    }
}

}  // namespace

void CancelState::cancel() {
    cancelled_ = true;
    for (auto* timer : waits_)
        timer->cancel();
}

asio::awaitable<void> CancelState::sleep(std::chrono::steady_clock::duration duration) {
    check();
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    waits_.insert(&timer);
    boost::system::error_code ec;
    // The error code is redirected so that a cancelled timer does not throw system_error; the
    // check() below raises TaskCancelled instead, also when the timer had expired just before
    // cancel().
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waits_.erase(&timer);
    check();
}

void spawn(const asio::any_io_executor& loop, std::string name, asio::awaitable<void> task) {
    asio::co_spawn(loop, std::move(task),
                   [name = std::move(name)](std::exception_ptr e) { log_end(name, e); });
}

void TaskGroup::spawn(const asio::any_io_executor& loop, std::string name,
                      asio::awaitable<void> task, std::shared_ptr<CancelState> cancel) {
    const std::uint64_t id = next_id_++;
    running_.push_back({id, cancel ? std::move(cancel) : std::make_shared<CancelState>()});
    asio::co_spawn(loop, std::move(task),
                   [this, alive = std::weak_ptr<bool>(alive_), id,
                    name = std::move(name)](std::exception_ptr e) {
                       log_end(name, e);
                       // The handler may run after the group is gone, so `this` is touched only
                       // while alive_ still exists.
                       if (!alive.expired()) finished(id);
                   });
}

void TaskGroup::cancel_all() {
    for (auto& task : running_)
        task.cancel->cancel();
}

void TaskGroup::finished(std::uint64_t id) {
    std::erase_if(running_, [id](const Running& r) { return r.id == id; });
    if (!running_.empty()) return;
    for (auto& waiter : waiters_)
        waiter->cancel();
    waiters_.clear();
}

asio::awaitable<void> TaskGroup::wait_all() {
    // Checked again after waking, as a task may be spawned before this coroutine resumes. The
    // timer is only a signal: set to the maximum time, it waits for finished() to cancel it.
    while (!running_.empty()) {
        auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                           asio::steady_timer::time_point::max());
        waiters_.push_back(waiter);
        boost::system::error_code ec;
        co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace kesta::util
