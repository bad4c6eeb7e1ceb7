/*
 * Lets several coroutines compete for one AsyncMutex and judges the result by the log they write.
 * Each one takes the lock, logs its name with a plus, sleeps on a timer and logs a minus, so
 * overlapping holders would mix their entries.
 */
#include "util/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace kesta::util {
namespace {

namespace asio = boost::asio;

// The mutex and the log are references and must outlive the coroutine's frame, while the name is
// copied into it.
asio::awaitable<void> hold_for(AsyncMutex& mutex, std::vector<std::string>& log, std::string name,
                               std::chrono::milliseconds duration) {
    // The guard lives in the coroutine frame, so the lock stays held across the timer wait below.
    AsyncMutex::Guard guard = co_await mutex.lock();
    log.push_back(name + "+");
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    log.push_back(name + "-");
}

TEST(AsyncMutex, HoldersTakeTurnsInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> log;
    for (const char* name : {"a", "b", "c"})
        asio::co_spawn(io, hold_for(mutex, log, name, std::chrono::milliseconds(5)),
                       asio::detached);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    EXPECT_FALSE(mutex.locked());
}

// A waiter whose task ends while it waits (stop, shutdown) must not keep the
// lock from the next one.
TEST(AsyncMutex, AnAbandonedWaiterIsSkipped) {
    std::vector<std::string> log;
    AsyncMutex mutex;
    {
        asio::io_context io;
        asio::co_spawn(io, hold_for(mutex, log, "a", std::chrono::milliseconds(50)),
                       asio::detached);
        asio::co_spawn(io, hold_for(mutex, log, "b", std::chrono::milliseconds(1)), asio::detached);
        // After 10 ms a is still inside its 50 ms hold and b is queued behind it.
        io.run_for(std::chrono::milliseconds(10));
        EXPECT_EQ(mutex.waiting(), 1u);
        // Destroying the context destroys both frames: a's guard releases
        // the lock, b's waiter is gone.
    }
    EXPECT_FALSE(mutex.locked());
    asio::io_context io;
    asio::co_spawn(io, hold_for(mutex, log, "c", std::chrono::milliseconds(1)), asio::detached);
    io.run();
    // Only the last entry matters, since a's plus is still in the log.
    EXPECT_EQ(log.back(), "c-");
}

}  // namespace
}  // namespace kesta::util
