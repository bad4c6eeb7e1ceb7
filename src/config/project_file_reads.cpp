#include "config/project_file_reads.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "config/constants.hpp"
#include "util/logger.hpp"
#include "util/time_stamp.hpp"

namespace kesta::config {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t KB = 1024;
constexpr std::size_t MB = 1024 * KB;

// Far above what the station writes: the shipped item trees are 30 KB, a
// cache of 25 trials for every item a few MB.
constexpr std::array<std::pair<std::string_view, std::size_t>, 12> LIMITS{{
    {CONFIG_FILE, 1 * MB},
    {ITEMS_FILE, 8 * MB},
    {ITEMS_BACKUP_FILE, 8 * MB},
    {OFFLINE_DATA_FILE, 4 * MB},
    {REPORT_SETTINGS_FILE, 1 * MB},
    {DEVICE_FILE, 1 * MB},
    {RUN_FILE, 1 * MB},
    {TEST_RESULTS_CACHE_FILE, 256 * MB},
    {RSA_PARAMETERS_FILE, 1 * MB},
    {STATION_TOKEN_FILE, 4 * KB},
    {PORT_FILE, 4 * KB},
    {PROJECT_MARKER_FILE, 64 * KB},
}};

std::optional<std::string> checked(const fs::path& file, util::FileRead read) {
    using Problem = util::FileRead::Problem;
    std::error_code ec;
    if (read.problem == Problem::not_regular || read.problem == Problem::too_large) {
        util::error("[工程] 拒绝读取工程文件:", file.string(), read.why);
        // A folder in its place is the user's; every write then fails visibly.
        if (!fs::is_directory(file, ec)) set_aside_project_file(file, read.why);
    } else if (read.problem == Problem::unreadable) {
        util::error("[工程] 工程文件无法读取:", file.string(), read.why);
    }
    return std::move(read.content);
}

}  // namespace

std::size_t project_file_limit(const fs::path& file) {
    const fs::path name = file.filename();
    for (const auto& [kind, bytes] : LIMITS)
        if (fs::path(kind).filename() == name) return bytes;
    return util::DEFAULT_JSON_FILE_LIMIT;
}

std::optional<std::string> read_project_text(const fs::path& file) {
    return checked(file, util::read_regular_file(file, project_file_limit(file)));
}

std::optional<util::Json> read_project_json(const fs::path& file) {
    auto text = read_project_text(file);
    if (!text) return std::nullopt;
    return util::parse_json_bounded(*text, util::FILE_JSON_LIMITS).value;
}

std::optional<fs::path> set_aside_project_file(const fs::path& file, std::string_view why) {
    const std::string stamp = util::local_time_text("%Y%m%d-%H%M%S");
    for (int n = 0; n < 1000; ++n) {
        fs::path aside = file;
        aside += ".corrupt-" + stamp;
        if (n) aside += '-' + std::to_string(n);
        // Never over an earlier copy: two damaged files in one second keep both.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            util::error("[工程] 工程文件已另存为", aside.string(), "原因:", std::string(why));
            return aside;
        }
        if (errno == EINVAL) {
            // A file system without the flag: the check and the rename are two steps.
            std::error_code ec;
            if (fs::exists(fs::symlink_status(aside, ec))) continue;
            fs::rename(file, aside, ec);
            if (!ec) {
                util::error("[工程] 工程文件已另存为", aside.string(), "原因:", std::string(why));
                return aside;
            }
            errno = ec.value();
        }
        if (errno != EEXIST) break;
    }
    util::error("[工程] 工程文件无法另存:", file.string(), std::strerror(errno));
    return std::nullopt;
}

}  // namespace kesta::config
