#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kesta::util {

// Why a file could not be written: the error of the failed call and its text
// as the system says it ("cannot write <path>: No space left on device").
struct WriteFailure {
    std::filesystem::path path;
    std::error_code error;
    std::string text;
};

// The one writer of project files. The loop hands it the latest content of a
// file as a function that renders it (run on a worker, so it must own a
// snapshot); the writes run on the worker pool one at a time, files in the
// order they were first asked for, each replaced atomically with a sync. A
// file asked for again while its write waits is written once, with the newest
// content: the latest snapshot wins, and everyone who asked hears how that
// write went. A write under way always completes, whoever stops waiting for
// it. Used on the loop only; it must outlive the loop's tasks.
class FileWriter {
  public:
    using Render = std::function<std::string()>;

    explicit FileWriter(boost::asio::any_io_executor loop);
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Answers once the file holds this content or a newer one: absent on
    // success. A render that throws fails its write the same way.
    boost::asio::awaitable<std::optional<WriteFailure>> write(std::filesystem::path path,
                                                              Render render);
    // Returns once nothing is waiting or under way (a server about to end).
    boost::asio::awaitable<void> idle();
    bool busy() const { return draining_; }

  private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& loop) : timer(loop) {}
        boost::asio::steady_timer timer;
        std::optional<std::optional<WriteFailure>> outcome;
    };
    struct Pending {
        Render render;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };
    boost::asio::awaitable<void> drain();
    static boost::asio::awaitable<void> wait_for(Waiter& waiter);

    boost::asio::any_io_executor loop_;
    std::deque<std::filesystem::path> order_;
    std::map<std::filesystem::path, Pending> pending_;
    std::vector<std::shared_ptr<Waiter>> idle_waiters_;
    bool draining_ = false;
};

// A failed write for callers that fail by throwing; what() is its text.
class WriteError : public std::runtime_error {
  public:
    explicit WriteError(WriteFailure failure)
        : std::runtime_error(failure.text), failure_(std::move(failure)) {}
    const WriteFailure& failure() const { return failure_; }

  private:
    WriteFailure failure_;
};

// Replaces the file atomically in the calling thread; the failure as a value.
std::optional<WriteFailure> write_file_now(const std::filesystem::path& path,
                                           std::string_view content);

// Writes through `writer`, or without one (tests, tools) on the worker pool
// directly; the answer as FileWriter::write's.
boost::asio::awaitable<std::optional<WriteFailure>> write_file_off_loop(FileWriter* writer,
                                                                        std::filesystem::path path,
                                                                        FileWriter::Render render);

// True when the write failed for want of space (a full disk or quota).
bool disk_full(const WriteFailure& failure);

}  // namespace kesta::util
