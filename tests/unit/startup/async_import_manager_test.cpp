/*
 * Runs the manager's three preparation steps under the test's control and watches its completion
 * flags from outside. Gated holds each step at a promise, so a test can look at the flags between
 * steps, and eventually() polls because a flag may rise a little after its step is released. Other
 * tests let a step throw, compare the two kinds of process, and run the manager with its default
 * preparers.
 */
#include "startup/async_import_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesta::startup {
namespace {

using namespace std::chrono_literals;

// Preparers that record their order and each wait for the test's go.
struct Gated {
    // The promises must be declared before the gates, since members are initialized in declaration
    // order and each gate takes its future from its promise.
    std::promise<void> go[3];
    std::shared_future<void> gate[3] = {go[0].get_future().share(), go[1].get_future().share(),
                                        go[2].get_future().share()};
    std::mutex mutex;
    std::vector<std::string> order;

    // The step keeps a pointer to this object, so a Gated has to outlive the manager that runs it;
    // declaring it first in the test ensures that.
    std::function<void()> step(int i, const char* name) {
        return [this, i, name] {
            gate[i].wait();
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    }
    FacilityPreparers preparers() {
        return {step(0, "tabular"), step(1, "signal"), step(2, "plotting")};
    }
};

// Polls every 10 ms for about five seconds, then checks a last time, so a slow machine delays a
// pass but does not fail it.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(AsyncImportManager, FlagsBecomeTrueInOrderBehindAStartThatReturnsAtOnce) {
    Gated gated;
    AsyncImportManager manager(ProcessKind::server_child, gated.preparers());
    // Returns while every step still waits.
    manager.start_async_imports();
    EXPECT_FALSE(manager.wait_until_prepared(20ms));
    const char* names[] = {"tabular", "signal", "plotting"};
    for (int i = 0; i < 3; ++i) {
        // Before gate i opens, exactly the earlier steps are complete: at i = 1 tabular is true
        // while signal and plotting are still false.
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(manager.is_import_complete(names[j]), j < i) << names[j] << " at step " << i;
        gated.go[i].set_value();
        EXPECT_TRUE(eventually([&] { return manager.is_import_complete(names[i]); }));
    }
    EXPECT_TRUE(manager.wait_until_prepared(5s));
    EXPECT_EQ(gated.order, (std::vector<std::string>{"tabular", "signal", "plotting"}));
    // A name outside the three steps is answered with false, even after everything has finished.
    EXPECT_FALSE(manager.is_import_complete("pandas"));
}

TEST(AsyncImportManager, AFailureEndsTheSequenceButPlottingIsSetAnyway) {
    std::atomic<int> plotting_runs{0};
    const auto fail = [] { throw std::runtime_error("missing"); };
    const auto count = [&] { ++plotting_runs; };

    AsyncImportManager signal_fails(ProcessKind::server_child, {[] {}, fail, count});
    signal_fails.start_async_imports();
    // The wait also succeeds after a failure: it reports that the sequence has ended, and only the
    // flags tell which steps worked.
    ASSERT_TRUE(signal_fails.wait_until_prepared(5s));
    EXPECT_TRUE(signal_fails.is_import_complete("tabular"));
    EXPECT_FALSE(signal_fails.is_import_complete("signal"));
    EXPECT_FALSE(signal_fails.is_import_complete("plotting"));
    EXPECT_EQ(plotting_runs, 0);

    AsyncImportManager plotting_fails(ProcessKind::server_child, {[] {}, [] {}, fail});
    plotting_fails.start_async_imports();
    ASSERT_TRUE(plotting_fails.wait_until_prepared(5s));
    // The last step throws here and its flag still becomes true, unlike the flag of the failing
    // signal step above.
    for (const char* name : {"tabular", "signal", "plotting"})
        EXPECT_TRUE(plotting_fails.is_import_complete(name)) << name;
}

TEST(AsyncImportManager, StagesRunOnlyInTheirKindOfProcess) {
    struct Case {
        ProcessKind kind;
        int main_runs, sub_runs, preparations;
    };
    for (const Case& c :
         {Case{ProcessKind::main_process, 1, 0, 0}, Case{ProcessKind::server_child, 0, 2, 1}}) {
        std::atomic<int> preparations{0};
        // Only the first step counts, so the counter shows how many times the whole sequence was
        // started.
        AsyncImportManager manager(c.kind, {[&] { ++preparations; }, [] {}, [] {}});
        int main_runs = 0, sub_runs = 0;
        manager.load_main_sync([&] { ++main_runs; });
        manager.load_main_async();
        // The child's set-up runs at each call; its preparation starts once.
        manager.load_sub_sync([&] { ++sub_runs; });
        manager.load_sub_sync([&] { ++sub_runs; });
        manager.load_sub_async();
        EXPECT_EQ(main_runs, c.main_runs);
        EXPECT_EQ(sub_runs, c.sub_runs);
        // Where no preparation is expected the wait can only time out, so it is kept to 50 ms.
        EXPECT_EQ(manager.wait_until_prepared(c.preparations ? 5s : 50ms), c.preparations == 1);
        EXPECT_EQ(preparations, c.preparations);
        for (const char* name : {"tabular", "signal", "plotting"})
            EXPECT_EQ(manager.is_import_complete(name), c.preparations == 1) << name;
    }
}

TEST(AsyncImportManager, TheRealFacilitiesGetReady) {
    AsyncImportManager manager(ProcessKind::server_child);
    manager.start_async_imports();
    ASSERT_TRUE(manager.wait_until_prepared(60s));
    for (const char* name : {"tabular", "signal", "plotting"})
        EXPECT_TRUE(manager.is_import_complete(name)) << name;
}

}  // namespace
}  // namespace kesta::startup
