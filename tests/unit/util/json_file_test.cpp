#include "util/json_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "tests/unit/test_dir.hpp"

namespace kesta::util {

namespace fs = std::filesystem;

TEST(JsonFile, WritesIndentedUtf8AndKeepsKeyOrder) {
    TempDir dir;
    Json value = Json::object();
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
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{16, 16};
        setrlimit(RLIMIT_FSIZE, &lim);
        try {
            write_json_file(file, Json{{"language", std::string(4096, 'x')}});
        } catch (...) {
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ((*read_json_file(file))["language"], "en");
    int leftovers = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
        leftovers += e.path() != file;
    EXPECT_EQ(leftovers, 0);
}

TEST(JsonFile, WriteIntoMissingFolderCreatesIt) {
    TempDir dir;
    write_json_file(dir.path() / "x" / "y" / "z.json", Json::array());
    EXPECT_TRUE(read_json_file(dir.path() / "x" / "y" / "z.json")->is_array());
}

}  // namespace kesta::util
