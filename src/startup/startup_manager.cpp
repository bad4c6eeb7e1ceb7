#include "startup/startup_manager.hpp"

#include <system_error>

#include "config/constants.hpp"
#include "config/project_file_reads.hpp"
#include "util/logger.hpp"

namespace kesta::startup {

namespace fs = std::filesystem;

util::Json StartupManager::initialize_application() {
    perform_startup_initialization();
    return util::Json{{"status", "initialized"}};
}

void StartupManager::perform_startup_initialization() {
    if (initialized_) {
        util::info("[启动管理] 程序已初始化，跳过");
        return;
    }
    std::error_code ec;
    util::info("[启动管理] 工作目录:", fs::current_path(ec).string(),
               std::string(config::PROJECT_CONFIG_DIR),
               "存在:", fs::exists(base_dir_ / config::PROJECT_CONFIG_DIR, ec),
               "Resources 存在:", fs::exists(base_dir_ / config::RESOURCES_DIR, ec));
    for (std::string_view folder :
         {std::string_view("data"), std::string_view("Resources/HtmlTemplate"),
          std::string_view("Resources/images"), config::PROJECT_CONFIG_DIR}) {
        std::error_code made;
        fs::create_directories(base_dir_ / folder, made);
        if (made) util::error("[启动管理] 创建目录失败:", std::string(folder), made.message());
    }
    fs::create_directories(base_dir_ / config::PROJECT_CONFIG_DIR);
    for (const char* name : {"config.json", "items.json", "offline.json", "report_settings.json",
                             "run.json", "device.json"}) {
        fs::path target = base_dir_ / config::PROJECT_CONFIG_DIR / name;
        fs::path source = base_dir_ / config::RESOURCES_DIR / name;
        if (fs::exists(target, ec)) continue;
        if (!fs::exists(source, ec)) {
            util::warning("[启动管理] 警告: 源文件不存在:", source.string());
            continue;
        }
        fs::copy_file(source, target);
        fs::last_write_time(target, fs::last_write_time(source));
        util::info("[启动管理] 已复制缺失的配置文件:", target.string());
    }
    initialized_ = true;
    util::info("[启动管理] 程序启动初始化完成（已跳过数据清理）");
}

bool StartupManager::has_test_results_data() const {
    try {
        auto data = config::read_project_json(base_dir_ / config::TEST_RESULTS_CACHE_FILE);
        if (!data || !data->is_object() || !data->contains("cached_results")) return false;
        const auto& results = (*data)["cached_results"];
        return results.is_object() && !results.empty();
    } catch (const std::exception&) {
        return false;
    }
}

StartupManager& startup_manager(const fs::path& base_dir) {
    // Built on the first call; a base_dir passed later has no effect.
    static StartupManager manager(base_dir.empty() ? fs::current_path() : base_dir);
    return manager;
}

}  // namespace kesta::startup
