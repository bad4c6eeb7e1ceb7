/*
 * Hands the lock from one coroutine to the next in arrival order. lock takes a free mutex at once;
 * otherwise it queues a waiter and suspends on a timer that serves as the wake-up signal. unlock,
 * called by the guard, marks the first live waiter as granted and cancels its timer.
 */
#include "util/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kesta::util {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    const auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(*this, executor);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A handover and an outside cancel both end the wait early, so `granted` tells them apart.
    if (waiter->granted) {
        waiter->claimed = true;
        co_return Guard(this);
    }
    // Woken by someone else's cancel: leave the queue untouched otherwise.
    std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == waiter; });
    throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
    while (!waiters_.empty()) {
        std::shared_ptr<Waiter> next = waiters_.front().lock();
        waiters_.pop_front();
        if (!next) continue;
        next->granted = true;  // the lock passes straight to it
        next->timer.cancel();
        return;
    }
    // Reached with no live waiter left; during a handover locked_ stays true, so a newcomer cannot
    // slip in first.
    locked_ = false;
}

}  // namespace kesta::util
