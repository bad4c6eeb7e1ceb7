/*
 * Runs small coroutines in a TaskGroup on one io_context and reads from a shared log how far they
 * got. Cancelling only marks a CancelState; the task notices at its sleep and leaves by an
 * exception, and wait_all() resumes once the group's tasks have ended. Further tests cover a task
 * that throws, an empty group and a state cancelled before its task starts.
 */
#include "util/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace kesta::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> wait_then_log(std::shared_ptr<CancelState> cancel,
                                    std::vector<std::string>& log, std::string name,
                                    std::chrono::milliseconds duration) {
    log.push_back(name + " waits");
    co_await cancel->sleep(duration);
    // Reached only when the sleep ran its full time, so a missing "done" line proves that
    // cancellation cut the wait short.
    log.push_back(name + " done");
}

asio::awaitable<void> failing() {
    // The co_await makes this a coroutine. Without it the throw would happen in the call itself,
    // before the group had a task to guard.
    co_await asio::this_coro::executor;
    throw std::runtime_error("boom");
}

TEST(TaskGroup, StopCancelsAtTheNextWaitAndAwaitsTheEnd) {
    asio::io_context io;
    TaskGroup group;
    std::vector<std::string> log;
    auto cancel = std::make_shared<CancelState>();
    group.spawn(io.get_executor(), "long", wait_then_log(cancel, log, "long", 10s), cancel);
    // The task counts from the moment it is spawned, before the loop has run any of it.
    EXPECT_EQ(group.size(), 1u);

    // The closure is a named local because the coroutine reads its captures through it until
    // io.run() returns.
    auto stop = [&]() -> asio::awaitable<void> {
        group.cancel_all();
        co_await group.wait_all();
        log.push_back("stopped");
    };
    asio::co_spawn(io, stop(), asio::detached);
    io.run();
    // Nothing of the task ran after its wait; the stopper resumed after it ended.
    EXPECT_EQ(log, (std::vector<std::string>{"long waits", "stopped"}));
    EXPECT_TRUE(group.empty());
}

TEST(TaskGroup, AFaultingTaskIsCaughtAtItsRootAndLeavesTheGroup) {
    asio::io_context io;
    TaskGroup group;
    std::vector<std::string> log;
    // A null cancel state is accepted for a task that cannot be cancelled.
    group.spawn(io.get_executor(), "failing", failing(), nullptr);
    auto cancel = std::make_shared<CancelState>();
    group.spawn(io.get_executor(), "short", wait_then_log(cancel, log, "short", 5ms), cancel);
    bool waited = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await group.wait_all();
        waited = true;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(waited);
    EXPECT_TRUE(group.empty());
    // The short task finished its wait, so the fault of its neighbour did not cancel it.
    EXPECT_EQ(log.back(), "short done");
}

TEST(TaskGroup, WaitOnAnEmptyGroupReturnsAtOnce) {
    asio::io_context io;
    TaskGroup group;
    bool waited = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await group.wait_all();
        waited = true;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.run();
    EXPECT_TRUE(waited);
}

TEST(CancelState, ACancelledStateRefusesTheNextWait) {
    asio::io_context io;
    auto cancel = std::make_shared<CancelState>();
    cancel->cancel();
    std::vector<std::string> log;
    spawn(io.get_executor(), "cancelled", wait_then_log(cancel, log, "late", 1s));
    EXPECT_NO_THROW(io.run());
    // The task starts and logs its first line even so: cancellation is seen at the wait, not at
    // the spawn.
    EXPECT_EQ(log, (std::vector<std::string>{"late waits"}));
    EXPECT_THROW(cancel->check(), TaskCancelled);
}

}  // namespace
}  // namespace kesta::util
