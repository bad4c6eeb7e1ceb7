/*
 * Prepares the analysis facilities on one detached thread and lets callers ask how far it has got.
 * load_sub_sync runs the foreground work first and then start_async_imports, whose thread goes
 * through the steps in order and sets a flag per finished step. The thread and the manager share a
 * State through a shared_ptr, so the flags and the end signal stay valid whichever goes first.
 * is_import_complete reads the flags without locking, while wait_until_prepared blocks on the
 * condition variable until the thread calls end.
 */
#include "startup/async_import_manager.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "analysis/facilities.hpp"
#include "util/logger.hpp"

namespace kesta::startup {

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// The flags are atomics because they are read without the mutex; `ended` is a plain bool and needs
// it.
struct AsyncImportManager::State {
    std::atomic<bool> tabular{false}, signal{false}, plotting{false};
    std::atomic<bool> started{false};
    mutable std::mutex mutex;
    mutable std::condition_variable ended_cv;
    bool ended = false;

    // Setting `ended` under the mutex keeps a waiter from missing the notice between its check and
    // its sleep.
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        ended_cv.notify_all();
    }
};

FacilityPreparers default_preparers() {
    FacilityPreparers p;
    p.tabular = [] {};
    p.signal = [] { analysis::prepare_signal_processing(); };
    // Charts always render off-screen to PNG: there is no display mode to choose.
    p.plotting = [] { analysis::prepare_plotting(); };
    return p;
}

AsyncImportManager::AsyncImportManager(ProcessKind kind, FacilityPreparers preparers)
    : kind_(kind), preparers_(std::move(preparers)), state_(std::make_shared<State>()) {}

void AsyncImportManager::start_async_imports() {
    // exchange tests and marks in one step, so of two concurrent callers only one starts a thread.
    if (state_->started.exchange(true)) return;
    // Copies, because the detached thread may outlive the manager and must not touch its members.
    auto state = state_;
    auto preparers = preparers_;
    std::thread([state, preparers] {
        const auto total = Clock::now();
        // Each step: name, flag, whether a failure still sets the flag.
        const struct {
            const char* name;
            const std::function<void()>* prepare;
            std::atomic<bool>* flag;
            bool ready_on_failure;
        } steps[] = {{"tabular", &preparers.tabular, &state->tabular, false},
                     {"signal", &preparers.signal, &state->signal, false},
                     {"plotting", &preparers.plotting, &state->plotting, true}};
        for (const auto& step : steps) {
            const auto start = Clock::now();
            try {
                // An empty function counts as a step that succeeded; calling it would throw
                // std::bad_function_call.
                if (*step.prepare) (*step.prepare)();
                util::info("后台准备完成:", step.name, "耗时", ms_since(start), "ms");
            } catch (const std::exception& e) {
                util::error("后台准备失败:", step.name, e.what());
                // The break skips the store below, so a failed "signal" leaves "signal" and
                // "plotting" false while "tabular" stays true.
                if (!step.ready_on_failure) break;
            } catch (...) {
                util::error("后台准备失败:", step.name);
                if (!step.ready_on_failure) break;
            }
            step.flag->store(true);
        }
        util::info("后台准备结束, 共耗时", ms_since(total), "ms");
        // Reached after a break as well, so waiters are released on a failure too.
        state->end();
    }).detach();
}

bool AsyncImportManager::is_import_complete(std::string_view status_name) const {
    if (status_name == "tabular") return state_->tabular;
    if (status_name == "signal") return state_->signal;
    if (status_name == "plotting") return state_->plotting;
    return false;
}

bool AsyncImportManager::wait_until_prepared(std::chrono::milliseconds timeout) const {
    if (!state_->started) return false;
    std::unique_lock lock(state_->mutex);
    // The predicate is tested before sleeping, so a preparation that has already ended gives true
    // at once, even with a zero time-out.
    return state_->ended_cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

void AsyncImportManager::load_main_sync(const std::function<void()>& foreground) {
    if (kind_ != ProcessKind::main_process) return;
    const auto start = Clock::now();
    if (foreground) foreground();
    util::info("主进程前台加载完成, 耗时", ms_since(start), "ms");
}

void AsyncImportManager::load_main_async() {
    if (kind_ != ProcessKind::main_process) return;
    util::info("主进程无后台准备");
}

void AsyncImportManager::load_sub_sync(const std::function<void()>& foreground) {
    if (kind_ != ProcessKind::server_child) return;
    const auto start = Clock::now();
    // An exception from the foreground work leaves here, before the preparation is started.
    if (foreground) foreground();
    start_async_imports();
    util::info("子进程前台加载完成, 耗时", ms_since(start), "ms");
}

void AsyncImportManager::load_sub_async() {
    if (kind_ != ProcessKind::server_child) return;
    // The facade holds the loop's state (sequencer, result cache), so it is
    // built on the loop's thread with the application, not here.
    util::info("服务门面已随应用在前台创建");
}

AsyncImportManager& async_import_manager(ProcessKind kind) {
    // Never destroyed: the preparation's thread may outlive main.
    static AsyncImportManager* instance = new AsyncImportManager(kind);
    return *instance;
}

}  // namespace kesta::startup
