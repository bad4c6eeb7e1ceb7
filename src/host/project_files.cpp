#include "host/project_files.hpp"

#include <system_error>

#include "config/constants.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

bool ensure_project_file(const fs::path& project_dir, const std::string& log_prefix) {
    try {
        fs::create_directories(project_dir);
        util::write_json_file(project_dir / "10GBASE-T.project", {{"version", config::VERSION}});
        return true;
    } catch (const std::exception& e) {
        std::error_code ec;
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

bool copy_file_keeping_time(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    auto time = fs::last_write_time(from, ec);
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
