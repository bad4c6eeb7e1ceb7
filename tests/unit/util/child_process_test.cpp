/*
 * Real programs are started through run_child, start_detached and ChildProcess::start, and their
 * exit status, output, descriptors and surviving processes are checked. run_child returns a
 * finished result, whereas ChildProcess::start gives a handle that is waited on before its exit
 * code is read. Tests about helpers have the shell write a background pid to a file, then look
 * that pid up under /proc, so they need Linux.
 */
#include "util/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChildProcess, RunsAnArgumentVectorWithoutAShell) {
    // The argument reaches the program as one word; no shell expands it.
    auto r = run_child({"printf", "%s", "a b; echo $HOME `id`"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "a b; echo $HOME `id`");
}

// The order matters: the child is run while the held descriptor still lacks the close-on-exec
// flag. Were the descriptors marked first, exec itself would close it and the listing would prove
// nothing about the start.
TEST(ChildProcess, AChildStartsWithOnlyTheStandardStreams) {
    // A descriptor this process holds without the flag, as a listening
    // socket of a library would be.
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 3);
    auto r = run_child({"sh", "-c", "ls /proc/$$/fd"});
    EXPECT_EQ(r.output, "0\n1\n2\n");
    mark_descriptors_close_on_exec();
    EXPECT_TRUE(::fcntl(held, F_GETFD) & FD_CLOEXEC);
    ::close(held);
}

TEST(ChildProcess, ReportsStatusTimeOutAndMissingPrograms) {
    EXPECT_EQ(run_child({"false"}).exit_status, 1);
    auto slow = run_child({"sleep", "10"}, ChildOptions::within(200ms));
    EXPECT_TRUE(slow.timed_out);
    // A bare name and a full path both report a failed start, not an exit status such as the 127 a
    // shell would give.
    EXPECT_FALSE(run_child({"kesta-no-such-program"}).started);
    EXPECT_FALSE(run_child({"/nonexistent/program"}).started);
    EXPECT_FALSE(start_detached({"kesta-no-such-program"}));
    EXPECT_TRUE(start_detached({"true"}));
}

TEST(ChildProcess, SetsExtraEnvironment) {
    auto options = ChildOptions::within(5s);
    options.environment = {{"KESTA_X", "1 2"}};
    // The quotes keep the value one word; without them printf would get "1" and "2" and print
    // "12".
    auto r = run_child({"sh", "-c", "printf %s \"$KESTA_X\""}, options);
    EXPECT_EQ(r.output, "1 2");
}

TEST(ChildProcess, StandardInputFromAFileAndAMissingOneRefused) {
    TempDir dir;
    write_text_file_atomic(dir.path() / "in.html", "<p>报告</p>");
    auto options = ChildOptions::within(5s);
    options.stdin_file = dir.path() / "in.html";
    EXPECT_EQ(run_child({"cat"}, options).output, "<p>报告</p>");
    // A missing input file stops the start itself; cat does not run on empty input instead.
    options.stdin_file = dir.path() / "missing.html";
    EXPECT_FALSE(run_child({"cat"}, options).started);
}

// The stat line begins like "1234 (sleep) S", so the third word is the state. No readable file
// means the process no longer exists, and "Z" means it has ended but its parent has not collected
// it yet. Splitting on blanks relies on a program name without spaces.
bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    return !(stat >> pid_text >> name >> state) || state == "Z";
}

// The helper whose pid `pid_file` holds ends soon after its owner.
void expect_helper_gone(const fs::path& pid_file) {
    // A missing pid file becomes 0, which the next check refuses before any polling.
    const int helper = std::stoi(read_text_file(pid_file).value_or("0"));
    ASSERT_GT(helper, 0);
    // At most 200 waits of 10 ms, about 2 s. That is far below the helpers' 30 s sleep, so a
    // helper that simply finished by itself cannot pass for one that was ended.
    for (int i = 0; i < 200 && !gone(helper); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(helper));
}

// A browser exits and leaves helpers holding its output: the run must end
// with the program and take the helpers with it.
TEST(ChildProcess, AProcessGroupEndsWithItsLeader) {
    TempDir dir;
    const fs::path pid_file = dir.path() / "helper.pid";
    auto options = ChildOptions::within(20s);
    options.capture_output = false;
    options.own_process_group = true;
    // The shell exits at once while its sleep would last 30 s, longer than the 20 s limit. A run
    // that waited for the helper would therefore show up as timed out.
    auto run = run_child({"sh", "-c", "sleep 30 & echo $! > " + pid_file.string()}, options);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0);
    expect_helper_gone(pid_file);
}

TEST(ChildProcess, StartedChildRunsInItsFolderAndReportsHowItEnded) {
    TempDir dir;
    auto options = ChildOptions{};
    options.working_directory = dir.path();
    options.environment = {{"KESTA_X", "7"}};
    // The exit code comes from the environment and the file lands in the working directory, so one
    // child proves both options.
    auto child = ChildProcess::start({"sh", "-c", "pwd > where; exit $KESTA_X"}, options);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait_for(10s));
    EXPECT_EQ(child->exit_code(), 7);
    EXPECT_EQ(read_text_file(dir.path() / "where").value_or(""), dir.path().string() + "\n");

    options.working_directory = dir.path() / "missing";
    EXPECT_FALSE(ChildProcess::start({"true"}, options));
    EXPECT_FALSE(ChildProcess::start({"kesta-no-such-program"}));
}

TEST(ChildProcess, OutputThroughAPipeOrToStandardError) {
    ChildOptions piped;
    piped.pipe_output = true;
    auto child = ChildProcess::start({"sh", "-c", "echo out; echo err >&2"}, piped);
    ASSERT_TRUE(child);
    // The descriptor now belongs to the caller, who closes it after reading.
    const int fd = child->take_output();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(child->take_output(), -1) << "handed over once";
    std::string both;
    char chunk[256];
    // Reading goes on until end of file, when no process holds the write end any more. It comes
    // before the wait because a child with more output than the pipe holds would block until
    // someone read it.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        both.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(both, "out\nerr\n");
    EXPECT_TRUE(child->wait_for(10s));

    // A hook's chatter goes to standard error, never into captured output.
    auto options = ChildOptions::within(5s);
    options.output_to_stderr = true;
    ::testing::internal::CaptureStderr();
    // The capture redirects this process's standard error, which the child inherits, so it has to
    // begin before the start.
    auto r = run_child({"sh", "-c", "echo said; echo warned >&2"}, options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(err.find("said"), std::string::npos);
    EXPECT_NE(err.find("warned"), std::string::npos);
}

TEST(ChildProcess, TerminateAndKillEndTheChildAndKillTakesItsGroup) {
    auto polite = ChildProcess::start({"sleep", "30"});
    ASSERT_TRUE(polite);
    EXPECT_TRUE(polite->running());
    EXPECT_FALSE(polite->wait_for(50ms));
    // No exit code exists while the child runs, which keeps "still running" apart from an exit
    // with 0.
    EXPECT_EQ(polite->exit_code(), std::nullopt);
    polite->terminate();
    EXPECT_TRUE(polite->wait_for(10s));
    // Death by a signal is reported as the negated signal number, here -15, so it cannot be
    // confused with an ordinary exit status.
    EXPECT_EQ(polite->exit_code(), -SIGTERM);

    // A child that ignores SIGTERM ends only by SIGKILL; its helper goes with it.
    TempDir dir;
    const fs::path pid_file = dir.path() / "helper.pid";
    ChildOptions options;
    options.own_process_group = true;
    auto stubborn = ChildProcess::start(
        {"sh", "-c", "trap '' TERM; sleep 30 & echo $! > " + pid_file.string() + "; wait"},
        options);
    ASSERT_TRUE(stubborn);
    // The shell sets its trap before it creates this file, so once the file exists SIGTERM is
    // known to be ignored. Signalling earlier could end the shell and fail the next check.
    for (int i = 0; i < 500 && !fs::exists(pid_file); ++i)
        std::this_thread::sleep_for(10ms);
    stubborn->terminate();
    EXPECT_FALSE(stubborn->wait_for(300ms));
    stubborn->kill();
    EXPECT_TRUE(stubborn->wait_for(10s));
    EXPECT_EQ(stubborn->exit_code(), -SIGKILL);
    expect_helper_gone(pid_file);
}

TEST(ChildProcess, AChildLeftRunningIsKilledWithItsOwner) {
    int pid = 0;
    {
        auto child = ChildProcess::start({"sleep", "30"});
        ASSERT_TRUE(child);
        // The pid is copied out because the handle is destroyed at the closing brace. The check
        // after it does not poll, so the child must already have ended when the destructor
        // returns.
        pid = child->pid();
    }
    EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace kesta::util
