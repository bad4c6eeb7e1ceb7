/*
 * Exercises reading, writing and copying of JSON and text files on a real temporary folder,
 * including failures half-way through a write. The bounded parser is tested on strings first, then
 * through read_json_file, which reports a refused file as absent. Later tests cover file modes,
 * the names of temporary files and the refusal of anything but regular files within a size bound.
 */
#include "util/json_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <tuple>

#include "tests/unit/test_dir.hpp"

namespace kesta::util {

namespace fs = std::filesystem;

TEST(JsonFile, WritesIndentedUtf8AndKeepsKeyOrder) {
    TempDir dir;
    Json value = Json::object();
    // zeta goes in before alpha, so a writer that sorted its keys would fail the comparison below.
    value["zeta"] = "中文";
    value["alpha"] = 1.5;
    write_json_file(dir.path() / "a.json", value);
    EXPECT_EQ(*read_text_file(dir.path() / "a.json"),
              "{\n    \"zeta\": \"中文\",\n    \"alpha\": 1.5\n}");
    EXPECT_EQ(read_json_file(dir.path() / "a.json")->begin().key(), "zeta");
}

TEST(JsonFile, MissingOrBrokenFilesReadAsAbsent) {
    TempDir dir;
    EXPECT_FALSE(read_json_file(dir.path() / "missing.json"));
    write_text_file_atomic(dir.path() / "broken.json", "{\"a\": ");
    EXPECT_FALSE(read_json_file(dir.path() / "broken.json"));
}

TEST(JsonFile, EscapesNonAsciiOnRequest) {
    EXPECT_EQ(dump_json(Json("中"), -1, true), "\"\\u4e2d\"");
}

TEST(JsonFile, FailedWriteLeavesThePreviousFileIntact) {
    TempDir dir;
    fs::path file = dir.path() / "config.json";
    write_json_file(file, Json{{"language", "en"}});
    // The write dies before its rename: a file-size limit makes the write
    // of the temporary file fail part-way, as a full disk would.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Past the limit the kernel sends SIGXFSZ, which would kill the child. Ignored, it lets
        // the write fail with an error that the code under test must handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are 16 bytes, far below the 4096-character value written next. They
        // bind only the child, so the parent can go on writing.
        rlimit lim{16, 16};
        setrlimit(RLIMIT_FSIZE, &lim);
        try {
            write_json_file(file, Json{{"language", std::string(4096, 'x')}});
        } catch (...) {
            // _exit leaves without destructors and without flushing output buffers copied from the
            // parent. Status 3 tells the parent that the write threw; 0 would mean it went
            // through.
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ((*read_json_file(file))["language"], "en");
    int leftovers = 0;
    // Counts entries other than config.json; a temporary file left behind by the failed write
    // would make it 1.
    for (auto& e : fs::directory_iterator(dir.path()))
        leftovers += e.path() != file;
    EXPECT_EQ(leftovers, 0);
}

TEST(JsonFile, WriteIntoMissingFolderCreatesIt) {
    TempDir dir;
    write_json_file(dir.path() / "x" / "y" / "z.json", Json::array());
    EXPECT_TRUE(read_json_file(dir.path() / "x" / "y" / "z.json")->is_array());
}

TEST(BoundedJson, RefusesDepthAndWidthPastTheLimitsAndNothingElse) {
    // At most 4 levels of nesting and 3 members per object.
    const JsonLimits limits{4, 3};
    // nested(2) gives "[[1]]". The inner scalar adds no level, so nested(4) just fits and
    // nested(5) does not, whereas an empty object in the fifth place does count as a level.
    auto nested = [](int levels) {
        return std::string(levels, '[') + "1" + std::string(levels, ']');
    };
    struct Case {
        std::string text;
        bool ok;
        bool too_deep;
        bool too_wide;
    };
    const Case cases[] = {
        {nested(4), true, false, false},
        {nested(5), false, true, false},
        {R"({"a":{"b":{"c":{"d":1}}}})", true, false, false},
        {R"({"a":{"b":{"c":{"d":{}}}}})", false, true, false},
        {R"({"a":1,"b":2,"c":3})", true, false, false},
        {R"({"a":1,"b":2,"c":3,"d":4})", false, false, true},
        {R"([1,2,3,4,5,6,7,8])", true, false, false},  // arrays are bounded by the body size
        {"\xEF\xBB\xBF{}", true, false, false},        // a byte order mark is skipped
        {R"({"a":)", false, false, false},
        {"{} x", false, false, false},
        {"", false, false, false},
    };
    // Malformed text sets neither flag but still fills error, so a caller can tell a breached
    // limit from bad syntax.
    for (const auto& c : cases) {
        auto parsed = parse_json_bounded(c.text, limits);
        EXPECT_EQ(parsed.value.has_value(), c.ok) << c.text;
        EXPECT_EQ(parsed.too_deep, c.too_deep) << c.text;
        EXPECT_EQ(parsed.too_wide, c.too_wide) << c.text;
        EXPECT_EQ(parsed.error.empty(), c.ok) << c.text;
    }
    EXPECT_EQ(parse_json_bounded(R"({"b":1,"a":2})", limits).value->begin().key(), "b");
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // byte number open.
    EXPECT_EQ(parse_json_bounded("[1,", limits).error.rfind("not valid JSON at byte ", 0), 0u);
    EXPECT_EQ(parse_json_bounded(nested(9), limits).error, "nested deeper than 4 levels");
}

TEST(BoundedJson, AHostileFileReadsAsAbsentWithoutExhaustingTheStack) {
    TempDir dir;
    // The text is valid JSON apart from its depth, so only a depth limit can refuse it; a parser
    // recursing once per level could run out of stack here.
    const int levels = 200000;
    write_text_file_atomic(dir.path() / "deep.json",
                           std::string(levels, '[') + std::string(levels, ']'));
    EXPECT_FALSE(read_json_file(dir.path() / "deep.json"));
    // Builds {"k0":0,"k1":0,...} with 20000 distinct members, well-formed so that only the width
    // can be the reason for refusal.
    std::string wide = "{";
    for (int i = 0; i < 20000; ++i)
        wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    write_text_file_atomic(dir.path() / "wide.json", wide + "}");
    EXPECT_FALSE(read_json_file(dir.path() / "wide.json"));
}

TEST(AtomicFiles, CopyReplacesWholeAndKeepsNoTemporaryName) {
    TempDir dir;
    const fs::path from = dir.path() / "Report.html";
    const fs::path to = dir.path() / "out" / "copy.html";
    write_text_file_atomic(from, std::string(300000, 'r'));
    write_text_file_atomic(to, "old");
    copy_file_atomic(from, to);
    EXPECT_EQ(*read_text_file(to), std::string(300000, 'r'));
    // The folder holds copy.html alone, so no temporary file outlived the copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(to.parent_path()), fs::directory_iterator()), 1);
    // A copy that cannot read its source must throw before it touches the target, whose size is
    // checked next.
    EXPECT_THROW(copy_file_atomic(dir.path() / "missing", to), std::runtime_error);
    EXPECT_EQ(read_text_file(to)->size(), 300000u);

    write_text_file_atomic(dir.path() / "secret", "s", 0600);
    // The mask drops the file type and special bits; the rest must equal 0600 exactly.
    EXPECT_EQ(fs::status(dir.path() / "secret").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicFiles, TemporaryNamesTellTheirWriter) {
    const std::string temp = atomic_write_temp_path("/p/config.json").filename().string();
    EXPECT_EQ(temp.rfind("config.json.", 0), 0u);
    EXPECT_EQ(atomic_write_temp_owner(temp), static_cast<long>(getpid()));
    EXPECT_EQ(atomic_write_temp_owner("items.json.tmp4242_17"), 4242);  // earlier versions
    // Names that lack a part of the pattern have no owner: "a.tmp12_" has nothing after the
    // underscore, "a.tmp_3" no process id, ".tmp1_2" no file name in front, and "x.kesta-tmpa_1" a
    // letter where the id belongs.
    for (const char* other : {"config.json", "items.json.backup", "a.tmp", "a.tmp12_", "a.tmp_3",
                              ".tmp1_2", "Report.pdf", "x.kesta-tmpa_1"})
        EXPECT_FALSE(atomic_write_temp_owner(other)) << other;
}

TEST(JsonFile, OnlyRegularFilesWithinTheBoundAreRead) {
    TempDir dir;
    const fs::path small = dir.path() / "small.json";
    write_text_file_atomic(small, "{\"a\": 1}");
    const fs::path pipe = dir.path() / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    const fs::path big = dir.path() / "big.json";
    write_text_file_atomic(big, std::string(1000, ' '));
    using Problem = FileRead::Problem;
    // The bound is inclusive: small.json holds 8 bytes, so 8 passes and 7 is too_large. The link
    // to /dev/zero is followed and refused by the kind of its target, since reading it would never
    // end.
    const std::tuple<fs::path, std::size_t, Problem> cases[] = {
        {small, 8, Problem::none},
        {small, 7, Problem::too_large},
        {pipe, 1000, Problem::not_regular},  // answered at once, no writer needed
        {zero, 1000, Problem::not_regular},
        {big, 999, Problem::too_large},
        {big, 1000, Problem::none},
        {dir.path(), 1000, Problem::not_regular},
        {dir.path() / "missing", 1000, Problem::missing},
    };
    for (const auto& [file, bound, problem] : cases) {
        const FileRead read = read_regular_file(file, bound);
        EXPECT_EQ(read.problem, problem) << file << " " << bound << " " << read.why;
        EXPECT_EQ(read.content.has_value(), problem == Problem::none) << file;
    }
    // The JSON reader and the copy must refuse the pipe as well; opening it in blocking mode would
    // hang the test.
    EXPECT_FALSE(read_json_file(pipe));
    EXPECT_THROW(copy_file_atomic(pipe, dir.path() / "copy"), std::runtime_error);
}

}  // namespace kesta::util
