/*
 * Checks a fixed list of project files at startup and moves aside those whose content cannot be
 * used. damage_of reads a file, parses it within limits and tests its shape, and returns a reason
 * or an empty string. set_aside_damaged_project_files acts on that reason and returns a record of
 * each file it moved.
 */
#include "startup/damaged_files.hpp"

#include <array>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>

#include "config/constants.hpp"
#include "config/project_file_reads.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/run_record.hpp"
#include "util/logger.hpp"

namespace kesta::startup {

namespace fs = std::filesystem;
using util::Json;

namespace {

struct ProjectFile {
    std::string_view path;
    std::string_view holds;  // for the reason: "does not hold <holds>"
    // Tests the parsed content only, so it is called after a successful parse.
    bool (*fits)(const Json&);
};

bool is_object(const Json& j) {
    return j.is_object();
}
bool is_array(const Json& j) {
    return j.is_array();
}
bool is_run_record(const Json& j) {
    return sequencer::RunRecord::from_json(j).has_value();
}

const std::array<ProjectFile, 7> CHECKED{{
    {config::CONFIG_FILE, "a JSON object", is_object},
    {config::ITEMS_FILE, "a JSON array of test items", is_array},
    {config::OFFLINE_DATA_FILE, "a JSON object", is_object},
    {config::REPORT_SETTINGS_FILE, "a JSON object", is_object},
    {config::DEVICE_FILE, "a JSON object", is_object},
    {config::TEST_RESULTS_CACHE_FILE, "a result cache", results::is_result_cache_data},
    {config::RUN_RECORD_FILE, "a record of a test", is_run_record},
}};

// Why `file` cannot be used, or empty when it can (or is missing, or cannot
// be read at all, which renaming would not mend).
std::string damage_of(const fs::path& file, const ProjectFile& kind) {
    using Problem = util::FileRead::Problem;
    std::error_code ec;
    // Looks at the link itself, so a link whose target is gone still counts as present and goes on
    // to the read. The folder check follows the link, so a link to a folder is left alone like a
    // folder.
    const auto status = fs::symlink_status(file, ec);
    // A folder in its place is the user's; every write then fails visibly.
    if (!fs::exists(status) || fs::is_directory(fs::status(file, ec))) return {};
    util::FileRead read = util::read_regular_file(file, config::project_file_limit(file));
    // These two count as damage although no content was parsed, unlike an unreadable file, which
    // is only logged and stays where it is.
    if (read.problem == Problem::not_regular || read.problem == Problem::too_large) {
        util::error("[工程] 拒绝读取工程文件:", file.string(), read.why);
        return read.why;
    }
    if (!read.content) {
        if (read.problem == Problem::unreadable)
            util::error("[启动检查] 工程文件无法读取:", file.string(), read.why);
        return {};
    }
    const util::JsonParse parsed = util::parse_json_bounded(*read.content, util::FILE_JSON_LIMITS);
    if (!parsed.value) return parsed.error;
    // For example, an items file holding {} parses but gives "does not hold a JSON array of test
    // items".
    return kind.fits(*parsed.value) ? std::string() : "does not hold " + std::string(kind.holds);
}

}  // namespace

Json SetAsideFile::to_json() const {
    return Json{{"file", file}, {"kept_as", kept_as}, {"why", why}};
}

std::vector<SetAsideFile> set_aside_damaged_project_files(const fs::path& base_dir) {
    std::vector<SetAsideFile> kept;
    for (const ProjectFile& kind : CHECKED) {
        const fs::path file = base_dir / kind.path;
        // Caught for each file, so an exception on one is logged and the rest are still checked.
        try {
            const std::string why = damage_of(file, kind);
            if (why.empty()) continue;
            // A file that could not be moved is not listed. The kept name is relative to base_dir
            // and uses forward slashes.
            if (auto aside = config::set_aside_project_file(file, why))
                kept.push_back({std::string(kind.path),
                                aside->lexically_relative(base_dir).generic_string(), why});
        } catch (const std::exception& e) {
            util::error("[启动检查] 检查工程文件失败:", file.string(), e.what());
        }
    }
    return kept;
}

}  // namespace kesta::startup
