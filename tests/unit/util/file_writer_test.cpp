/*
 * Drives FileWriter on a single-threaded io_context: coroutines are spawned first, then io.run()
 * works through them until nothing is left. Each asker stores its result in an Asked, and the
 * render callbacks log the content they hand over, so a test can compare what was rendered, what
 * reached the disk and what the askers were told.
 */
#include "util/file_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::util {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Asked {
    // The outer optional is empty until write() has returned; the inner one is empty on success
    // and holds the failure otherwise.
    std::optional<std::optional<WriteFailure>> outcome;
};

// path and render are taken by value because the coroutine starts only once the loop runs, after
// the caller's temporaries are gone. writer and asked are references and must outlive the run.
asio::awaitable<void> ask(FileWriter& writer, fs::path path, FileWriter::Render render,
                          Asked& asked) {
    asked.outcome = co_await writer.write(std::move(path), std::move(render));
}

FileWriter::Render text(std::string content, std::vector<std::string>& rendered) {
    // The callback logs when it is called, not when it is made, so a snapshot that was replaced
    // before its turn leaves no entry.
    return [content, &rendered] {
        rendered.push_back(content);
        return content;
    };
}

// Three asks before the loop runs: the first is under way when the second
// and third come, which name the same file.
TEST(FileWriter, WritesInOrderAndTheLatestSnapshotOfAFileWins) {
    TempDir dir;
    asio::io_context io;
    FileWriter writer(io.get_executor());
    std::vector<std::string> rendered;
    Asked a, b1, b2, c;
    const fs::path one = dir.path() / "one.json", two = dir.path() / "two.json";
    asio::co_spawn(io, ask(writer, one, text("a", rendered), a), asio::detached);
    asio::co_spawn(io, ask(writer, two, text("b1", rendered), b1), asio::detached);
    asio::co_spawn(io, ask(writer, two, text("b2", rendered), b2), asio::detached);
    asio::co_spawn(io, ask(writer, one, text("c", rendered), c), asio::detached);
    io.run();
    // "one" was first asked for, so it goes first with its newest content;
    // b1 was never written, and those who asked for it hear how b2 went.
    EXPECT_EQ(rendered, (std::vector<std::string>{"c", "b2"}));
    EXPECT_EQ(read_text_file(one), "c");
    EXPECT_EQ(read_text_file(two), "b2");
    for (const Asked* asked : {&a, &b1, &b2, &c}) {
        ASSERT_TRUE(asked->outcome);
        // The inner optional is empty, so a and b1 hear of success although their own content was
        // never rendered.
        EXPECT_FALSE(*asked->outcome);
    }
    EXPECT_FALSE(writer.busy());
}

TEST(FileWriter, AFailedWriteFailsItsAskersOnlyAndTheNextOneWrites) {
    TempDir dir;
    asio::io_context io;
    FileWriter writer(io.get_executor());
    std::vector<std::string> rendered;
    // A plain file stands where the next path needs a folder, so writing below it must fail.
    write_text_file_atomic(dir.path() / "file", "");
    const fs::path blocked = dir.path() / "file" / "cache.json", fine = dir.path() / "ok.json";
    Asked bad, good, thrown;
    asio::co_spawn(io, ask(writer, blocked, text("x", rendered), bad), asio::detached);
    asio::co_spawn(io, ask(writer, fine, text("y", rendered), good), asio::detached);
    const FileWriter::Render throws = []() -> std::string {
        throw std::runtime_error("no snapshot");
    };
    asio::co_spawn(io, ask(writer, dir.path() / "z.json", throws, thrown), asio::detached);
    io.run();
    ASSERT_TRUE(bad.outcome && *bad.outcome);
    EXPECT_EQ((*bad.outcome)->path, blocked);
    EXPECT_NE((*bad.outcome)->text.find(blocked.string()), std::string::npos);
    // disk_full has to tell this failure from a lack of space.
    EXPECT_FALSE(disk_full(**bad.outcome));
    ASSERT_TRUE(good.outcome);
    EXPECT_FALSE(*good.outcome);
    EXPECT_EQ(read_text_file(fine), "y");
    ASSERT_TRUE(thrown.outcome && *thrown.outcome);
    // An exception thrown by the render callback reaches its asker as a WriteFailure carrying the
    // what() text, and no file appears.
    EXPECT_EQ((*thrown.outcome)->text, "no snapshot");
    EXPECT_FALSE(fs::exists(dir.path() / "z.json"));
}

TEST(FileWriter, IdleReturnsOnceEverythingAskedIsWritten) {
    TempDir dir;
    asio::io_context io;
    FileWriter writer(io.get_executor());
    std::vector<std::string> rendered;
    Asked a;
    bool idle = false;
    asio::co_spawn(io, ask(writer, dir.path() / "a", text("a", rendered), a), asio::detached);
    // The lambda takes its references as parameters, not captures: the closure is a temporary that
    // dies before the loop runs, while parameters live in the coroutine frame.
    asio::co_spawn(
        io,
        [](FileWriter& w, bool& done, Asked& before) -> asio::awaitable<void> {
            co_await w.idle();
            // Records whether the asker already had its answer when idle() returned, which is
            // stricter than the file merely being written.
            done = before.outcome.has_value();
        }(writer, idle, a),
        asio::detached);
    io.run();
    EXPECT_TRUE(idle);
}

}  // namespace
}  // namespace kesta::util
