/*
 * Queues file writes asked for by coroutines on one executor and carries them out one after
 * another on workers. A request leaves its render function in `pending_`, its path in `order_` and
 * a waiter that sleeps on a timer; `drain()` takes the paths from the front, has each rendered and
 * written off the loop, then stores the outcome in the waiters and wakes them. `draining_` keeps a
 * single `drain()` running and is also what `idle()` looks at. The shared state has no lock, so
 * these methods must run on the loop.
 */
#include "util/file_writer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>

#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"
#include "util/task_group.hpp"

namespace kesta::util {

namespace asio = boost::asio;
namespace fs = std::filesystem;

FileWriter::FileWriter(asio::any_io_executor loop) : loop_(std::move(loop)) {}

asio::awaitable<void> FileWriter::wait_for(Waiter& waiter) {
    // The outcome decides, not the timer: an expiry or a cancel without an outcome just arms the
    // wait again, and an outcome set beforehand skips it. Cancelling is the normal wake-up, so its
    // error code is dropped.
    while (!waiter.outcome) {
        waiter.timer.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<std::optional<WriteFailure>> FileWriter::write(fs::path path, Render render) {
    auto waiter = std::make_shared<Waiter>(loop_);
    // For a path still queued this finds the existing entry, so the newer render replaces the
    // older one, the waiter joins the others, and the path keeps its one place in `order_`.
    auto [at, fresh] = pending_.try_emplace(path);
    at->second.render = std::move(render);
    at->second.waiters.push_back(waiter);
    if (fresh) order_.push_back(path);
    if (!draining_) {
        // Set before the spawn, so a second request that arrives before `drain()` has begun does
        // not start another.
        draining_ = true;
        spawn(loop_, "项目文件写入", drain());
    }
    co_await wait_for(*waiter);
    co_return std::move(*waiter->outcome);
}

asio::awaitable<void> FileWriter::idle() {
    if (!draining_) co_return;
    auto waiter = std::make_shared<Waiter>(loop_);
    idle_waiters_.push_back(waiter);
    co_await wait_for(*waiter);
}

namespace {

std::optional<WriteFailure> written(const fs::path& path, const FileWriter::Render& make) {
    // The render runs inside the `try` too, so what it throws becomes a failure like a disk error.
    // `std::system_error` is caught first because it is also a `std::exception` and carries the
    // real code.
    try {
        write_text_file_atomic(path, make());
        return std::nullopt;
    } catch (const std::system_error& e) {
        return WriteFailure{path, e.code(), e.what()};
    } catch (const std::exception& e) {
        return WriteFailure{path, std::make_error_code(std::errc::io_error), e.what()};
    }
}

// One write on a worker; a failure comes back as a value.
asio::awaitable<std::optional<WriteFailure>> write_on_worker(fs::path path,
                                                             FileWriter::Render render) {
    auto job = [path, render = std::move(render)] { return written(path, render); };
    std::optional<WriteFailure> outcome = co_await offload(std::move(job));
    if (outcome) error("写入项目文件失败:", outcome->text);
    co_return outcome;
}

}  // namespace

std::optional<WriteFailure> write_file_now(const fs::path& path, std::string_view content) {
    auto failure = written(path, [content] { return std::string(content); });
    if (failure) error("写入项目文件失败:", failure->text);
    return failure;
}

asio::awaitable<std::optional<WriteFailure>> write_file_off_loop(FileWriter* writer, fs::path path,
                                                                 FileWriter::Render render) {
    if (writer != nullptr) co_return co_await writer->write(std::move(path), std::move(render));
    co_return co_await write_on_worker(std::move(path), std::move(render));
}

asio::awaitable<void> FileWriter::drain() {
    while (!order_.empty()) {
        const fs::path path = order_.front();
        order_.pop_front();
        // The entry leaves the map before the write suspends. A request for the same path during
        // the write then gets a fresh entry and a new turn, instead of joining a write whose
        // render has already been taken.
        Pending pending = std::move(pending_.at(path));
        pending_.erase(path);
        std::optional<WriteFailure> outcome;
        try {
            outcome = co_await write_on_worker(path, std::move(pending.render));
        } catch (const std::exception& e) {
            outcome = WriteFailure{path, std::make_error_code(std::errc::io_error), e.what()};
        }
        for (auto& waiter : pending.waiters) {
            waiter->outcome = outcome;
            waiter->timer.cancel();
        }
    }
    // No suspension lies between the last look at the empty queue and this line, so no request can
    // slip in and be left without a `drain()`.
    draining_ = false;
    for (auto& waiter : std::exchange(idle_waiters_, {})) {
        // Engages the outer optional with an empty inner one, which means finished without a
        // failure; `wait_for()` tests the outer one only.
        waiter->outcome.emplace();
        waiter->timer.cancel();
    }
}

bool disk_full(const WriteFailure& failure) {
    // `std::errc` has no name for an exceeded quota, so that case is compared by its raw number.
    return failure.error == std::errc::no_space_on_device || failure.error.value() == EDQUOT;
}

}  // namespace kesta::util
