/*
 * Runs common Unix programs through run_child and start_detached to check arguments, exit status,
 * time limit, failed starts and added environment variables.
 */
#include "util/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kesta::util {

TEST(ChildProcess, RunsAnArgumentVectorWithoutAShell) {
    // The argument reaches the program as one word; no shell expands it.
    auto r = run_child({"printf", "%s", "a b; echo $HOME `id`"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "a b; echo $HOME `id`");
}

TEST(ChildProcess, ReportsStatusTimeOutAndMissingPrograms) {
    EXPECT_EQ(run_child({"false"}).exit_status, 1);
    // The 200 ms limit ends a ten second sleep, so the test stays short.
    auto slow = run_child({"sleep", "10"}, {std::chrono::milliseconds(200), {}});
    EXPECT_TRUE(slow.timed_out);
    auto missing = run_child({"kesta-no-such-program"});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(start_detached({"kesta-no-such-program"}));
    EXPECT_TRUE(start_detached({"true"}));
}

TEST(ChildProcess, SetsExtraEnvironment) {
    // Here the shell is the program being run, so it expands the variable, and the quotes keep the
    // space.
    auto r = run_child({"sh", "-c", "printf %s \"$KESTA_X\""},
                       {std::chrono::seconds(5), {{"KESTA_X", "1 2"}}});
    EXPECT_EQ(r.output, "1 2");
}

}  // namespace kesta::util
