/*
 * Runs blocking work through offload from coroutines on a single-threaded event loop. The work
 * must run on another thread while the loop goes on serving timers, and the coroutine must resume
 * on the loop thread with the result or the exception.
 */
#include "util/offload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>
#include <thread>

namespace kesta::util {

TEST(Offload, LoopKeepsRunningWhileWorkIsOffloaded) {
    asio::io_context loop;
    // Atomic because the loop thread sets it while the worker spins on it. The work cannot finish
    // before the timer coroutine has ticked five times, so an offload that ran inline would hang
    // here instead of failing an expectation.
    std::atomic<bool> release{false};
    int ticks_while_blocked = 0;
    int result = 0;
    std::thread::id loop_thread, work_thread, resumed_thread;

    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            loop_thread = std::this_thread::get_id();
            result = co_await offload([&] {
                work_thread = std::this_thread::get_id();
                while (!release)
                    std::this_thread::yield();
                return 42;
            });
            // Recorded after the await, to show that the coroutine came back to the loop and did
            // not continue on the worker.
            resumed_thread = std::this_thread::get_id();
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(loop);
            for (int i = 0; i < 5; ++i) {
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(asio::use_awaitable);
                ++ticks_while_blocked;
            }
            release = true;
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ticks_while_blocked, 5);
    EXPECT_NE(work_thread, loop_thread);
    EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(Offload, RethrowsOnTheLoopAndHandlesVoid) {
    asio::io_context loop;
    std::string caught;
    bool ran = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await offload([&] { ran = true; });
            try {
                // The return type must be spelled out: a body that only throws would be deduced as
                // void, which the call above already covers.
                co_await offload([]() -> int { throw std::runtime_error("instrument gone"); });
            } catch (const std::exception& e) {
                caught = e.what();
            }
        },
        asio::detached);
    loop.run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(caught, "instrument gone");
}

}  // namespace kesta::util
