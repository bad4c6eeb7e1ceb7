/*
 * Sets up the files a station expects on disk: the project's version marker, the station token and
 * the default configuration. The three jobs are independent and differ in how they fail: the
 * marker reports false, the defaults only log, and the token function catches nothing, so an
 * exception from its write reaches the caller.
 */
#include "host/project_files.hpp"

#include <cctype>
#include <system_error>

#include "config/constants.hpp"
#include "config/project_file_reads.hpp"
#include "host/access_policy.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

bool ensure_project_file(const fs::path& project_dir, const std::string& log_prefix) {
    try {
        fs::create_directories(project_dir);
        // Written anew with the version as its only key; earlier content is not read or merged.
        util::write_json_file(project_dir / "10GBASE-T.project", {{"version", config::VERSION}});
        return true;
    } catch (const std::exception& e) {
        std::error_code ec;
        // Only chooses the log text, from the owner write bit: a folder with mode 0555 gives the
        // permission message, while 0755 owned by another user gives the general one.
        bool permission =
            fs::exists(project_dir, ec) &&
            (fs::status(project_dir, ec).permissions() & fs::perms::owner_write) == fs::perms::none;
        if (permission)
            util::error(log_prefix +
                            "写入工程标识文件失败 (权限不足), "
                            "请以管理员身份运行或将程序安装到系统程序目录以外:",
                        e.what());
        else
            util::error(log_prefix + "写入工程标识文件失败:", e.what());
        return false;
    }
}

std::string ensure_station_token(const fs::path& base_dir) {
    const fs::path file = base_dir / config::STATION_TOKEN_FILE;
    if (auto text = config::read_project_text(file)) {
        std::string token = *text;
        // Trailing whitespace is dropped so that a final newline does not invalidate a stored
        // token.
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
            token.pop_back();
        // Shorter than 128 bits is guessable; anything but hexadecimal is not ours.
        if (token.size() >= 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos)
            return token;
        util::warning("工作站令牌文件无效, 重新生成:", file.string());
    }
    std::string token = new_station_token();
    // Stored before it is returned, readable and writable by the owner only; the log lines name
    // the file and not the token.
    util::write_text_file_atomic(file, token, 0600);
    util::info("已生成新的工作站令牌:", file.string());
    return token;
}

bool copy_file_keeping_time(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    auto time = fs::last_write_time(from, ec);
    // A time that cannot be carried over does not count as failure, since the content is already
    // copied.
    if (!ec) fs::last_write_time(to, time, ec);
    return true;
}

void ensure_default_config_files_from_resources(const fs::path& base_dir,
                                                const std::string& log_prefix) {
    fs::path config_dir = base_dir / "project" / "config";
    std::error_code ec;
    fs::create_directories(config_dir, ec);
    for (const char* name : {"offline.json", "run.json", "device.json"}) {
        fs::path target = config_dir / name;
        // An existing file is left alone, so edited settings survive later calls.
        if (fs::exists(target, ec)) continue;
        fs::path source = base_dir / "Resources" / name;
        if (!fs::exists(source, ec)) {
            util::warning(log_prefix + "资源目录中缺少默认文件:", source.string());
            continue;
        }
        if (!copy_file_keeping_time(source, target))
            util::error(log_prefix + "复制默认文件失败:", name);
    }
}

}  // namespace kesta::host
