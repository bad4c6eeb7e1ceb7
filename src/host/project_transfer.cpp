#include "host/project_transfer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/constants.hpp"
#include "host/project_files.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* RESET_FILES[] = {"config.json",  "items.json",
                                       "offline.json", "report_settings.json",
                                       "run.json",     "test_results_cache.json",
                                       "device.json"};

bool exists_at_all(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void copy_file_keeping_time_or_throw(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::error_code ec;
    auto time = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, time, ec);
}

// What a project copy takes: regular files and folders. A link could lead
// anywhere outside (its target would be copied in), and reading a pipe or a
// device would block or never end.
enum class EntryKind { folder, file, skipped };

EntryKind entry_kind(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    if (ec) return EntryKind::skipped;
    if (fs::is_directory(status)) return EntryKind::folder;
    if (fs::is_regular_file(status)) return EntryKind::file;
    util::warning("[工程] 跳过链接或特殊文件:", entry.path().string());
    return EntryKind::skipped;
}

// Copies the tree below `from` into `to` (merging), keeping file times.
// `skip` (a folder inside `from`, or empty) is left out, so a staging folder
// inside the source is never copied into itself; so are the files and
// folders named in `leave_out` (relative to `from`).
void copy_tree(const fs::path& from, const fs::path& to, const fs::path& skip,
               const std::vector<fs::path>& leave_out = {}) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        std::error_code ec;
        if (!skip.empty() && fs::equivalent(path, skip, ec)) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::path relative = path.lexically_relative(from);
        if (std::find(leave_out.begin(), leave_out.end(), relative) != leave_out.end()) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::path target = to / relative;
        switch (entry_kind(*it)) {
            case EntryKind::folder:
                fs::create_directories(target);
                break;
            case EntryKind::file:
                copy_file_keeping_time_or_throw(path, target);
                break;
            case EntryKind::skipped:
                it.disable_recursion_pending();
                break;
        }
    }
}

const fs::path TOKEN_IN_PROJECT =
    fs::path(config::STATION_TOKEN_FILE).lexically_relative(config::PROJECT_DIR);
const fs::path PORT_FILE_IN_PROJECT =
    fs::path(config::PORT_FILE).lexically_relative(config::PROJECT_DIR);
const fs::path WINDOW_PROFILE_IN_PROJECT =
    fs::path(config::WINDOW_PROFILE_DIR).lexically_relative(config::PROJECT_DIR);

// A new folder <base>/<stem><time>-<n> that did not exist before.
fs::path create_unique_folder(const fs::path& base_dir, const std::string& stem) {
    const std::string stamp = util::local_time_text("%Y%m%d-%H%M%S");
    for (int n = 0;; ++n) {
        fs::path candidate = base_dir / (stem + stamp + "-" + std::to_string(n));
        if (fs::create_directory(candidate)) return candidate;
    }
}

// An absolute path with links and ".." resolved as far as it exists.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    if (ec) absolute = p;
    fs::path out = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : out;
}

// True when `inner` is `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

void fill_from_resources(const fs::path& source, const fs::path& staged) {
    for (const char* name : RESET_FILES) {
        fs::path file = source / name;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            util::warning("[工程重置] 资源目录中缺少默认文件:", file.string());
            continue;
        }
        copy_file_keeping_time_or_throw(file, staged / "config" / name);
    }
}

void fill_from_flat_folder(const fs::path& source, const fs::path& staged) {
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry_kind(entry) != EntryKind::file) continue;
        const std::string name = entry.path().filename().string();
        copy_file_keeping_time_or_throw(entry.path(), staged / flat_layout_folder(name) / name);
    }
}

}  // namespace

const std::vector<std::string>& required_project_files() {
    static const std::vector<std::string> names{"config.json", "items.json", "offline.json",
                                                "report_settings.json", "test_results_cache.json"};
    return names;
}

fs::path flat_layout_folder(const std::string& file_name) {
    auto ends = [&](std::string_view tail) { return std::string_view(file_name).ends_with(tail); };
    const std::string lower = util::ascii_lower(file_name);

    if (ends(".json") || file_name == "rsa_parameters.txt" || file_name == "ethernet_test_port.txt")
        return "config";
    if (ends(".html") || ends(".pdf")) return "report";
    if ((ends(".bin") || ends(".txt")) && lower.find("pair") != std::string::npos)
        return "waveform";
    for (const char* image : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".svg"})
        if (ends(image)) return fs::path("report") / "data";
    if (ends(".project")) return "";
    return "config";
}

std::optional<std::string> export_target_conflict(const fs::path& project_dir,
                                                  const fs::path& chosen_folder,
                                                  const std::string& language) {
    const fs::path source = resolved(project_dir);
    const fs::path target = resolved(chosen_folder / "project");
    if (!is_within(target, source) && !is_within(source, target)) return std::nullopt;
    if (language == "en")
        return "the export folder " + chosen_folder.string() +
               " is the installation folder or lies inside the project; choose another folder";
    return "导出目录 " + chosen_folder.string() + " 是安装目录或位于工程目录之内, 请选择其他目录";
}

void export_project_tree(const fs::path& project_dir, const fs::path& chosen_folder) {
    const fs::path target = chosen_folder / "project";
    if (exists_at_all(target)) fs::remove_all(target);
    copy_tree(project_dir, target, {}, {TOKEN_IN_PROJECT, WINDOW_PROFILE_IN_PROJECT});
}

MarkerCheck check_project_marker(const fs::path& marker, const std::string& program_version) {
    MarkerCheck check;
    auto content = util::read_json_file(marker);
    if (!content || !content->is_object()) {
        check.outcome = MarkerCheck::Outcome::invalid_file;
        return check;
    }
    auto version = content->find("version");
    if (version != content->end())
        check.version = version->is_string() ? version->get<std::string>() : version->dump();
    if (check.version != program_version) {
        check.outcome = MarkerCheck::Outcome::version_mismatch;
        return check;
    }
    check.folder = marker.parent_path().empty() ? fs::path(".") : marker.parent_path();
    std::error_code ec;
    if (!fs::is_directory(check.folder, ec)) {
        check.outcome = MarkerCheck::Outcome::source_missing;
        return check;
    }
    for (const auto& name : required_project_files())
        if (!fs::exists(check.folder / "config" / name, ec) && !fs::exists(check.folder / name, ec))
            check.missing_files.push_back(name);
    if (!check.missing_files.empty()) check.outcome = MarkerCheck::Outcome::missing_files;
    return check;
}

fs::path build_staged_project(const fs::path& base_dir, const fs::path& source, bool is_reset,
                              const std::function<void(const fs::path&)>& finish) {
    const fs::path staged = create_unique_folder(base_dir, "project.staging-");
    try {
        for (const char* sub : {"config", "report", "report/data", "waveform"})
            fs::create_directories(staged / sub);

        const fs::path from = source.is_relative() ? base_dir / source : source;
        std::error_code ec;
        if (is_reset)
            fill_from_resources(from, staged);
        else if (fs::exists(from / "config.json", ec))
            fill_from_flat_folder(from, staged);
        else
            copy_tree(from, staged, staged, {WINDOW_PROFILE_IN_PROJECT});

        if (finish) finish(staged);
        fs::remove(staged / TOKEN_IN_PROJECT, ec);
        for (const fs::path& local : {PORT_FILE_IN_PROJECT, TOKEN_IN_PROJECT}) {
            const fs::path current = base_dir / config::PROJECT_DIR / local;
            if (fs::is_regular_file(fs::symlink_status(current, ec)))
                copy_file_keeping_time_or_throw(current, staged / local);
        }
        if (!exists_at_all(staged / PROJECT_MARKER_NAME) && !ensure_project_file(staged))
            throw std::runtime_error("cannot write the project marker");
        return staged;
    } catch (...) {
        remove_tree_quietly(staged);
        throw;
    }
}

fs::path swap_in_project(const fs::path& base_dir, const fs::path& staged) {
    const fs::path project = base_dir / "project";
    fs::path aside;
    // The window's profile goes with the station, moved, not copied: an open
    // window goes on writing to it, and after the swap its path is the same.
    const fs::path profile = project / WINDOW_PROFILE_IN_PROJECT;
    const fs::path carried = staged / WINDOW_PROFILE_IN_PROJECT;
    std::error_code moved;
    if (fs::is_directory(fs::symlink_status(profile, moved)) && !exists_at_all(carried))
        fs::rename(profile, carried, moved);
    // One exchange of the two names: project/ is never missing, and the staging
    // folder, which a start always deletes, holds the old project afterwards.
    if (exists_at_all(project) &&
        ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, project.c_str(), RENAME_EXCHANGE) == 0)
        return staged;
    if (exists_at_all(project)) {
        aside = create_unique_folder(base_dir, "project.old-");
        // rename over an empty folder replaces it
        fs::rename(project, aside);
    }
    try {
        fs::rename(staged, project);
    } catch (...) {
        if (!aside.empty()) {
            std::error_code ec;
            fs::rename(aside, project, ec);
            if (ec) util::error("[工程] 无法恢复原工程目录:", aside.string(), ec.message());
        }
        std::error_code back;
        if (exists_at_all(carried)) fs::rename(carried, profile, back);
        throw;
    }
    return aside;
}

namespace {

fs::path outside_write_notes(const fs::path& base_dir) {
    return base_dir / config::PROJECT_DIR / ".outside_writes";
}

// A temporary file of an atomic write whose writer has ended; a live process
// may still be writing the others.
bool abandoned(const fs::directory_entry& entry) {
    std::error_code ec;
    if (!fs::is_regular_file(entry.symlink_status(ec))) return false;
    auto owner = util::atomic_write_temp_owner(entry.path().filename().string());
    return owner && ::kill(static_cast<pid_t>(*owner), 0) != 0 && errno != EPERM;
}

void remove_abandoned(const fs::path& file) {
    std::error_code removed;
    fs::remove(file, removed);
    if (removed)
        util::warning("[工程] 删除临时文件失败:", file.string(), removed.message());
    else
        util::info("[工程] 已删除中断写入留下的临时文件:", file.string());
}

void remove_write_leftovers(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (abandoned(*it)) remove_abandoned(it->path());
}

void remove_outside_write_leftovers(const fs::path& base_dir) {
    const fs::path notes = outside_write_notes(base_dir);
    std::error_code ec;
    for (fs::directory_iterator it(notes, ec), end; !ec && it != end; it.increment(ec)) {
        const auto target = util::read_text_file(it->path());
        if (target && !target->empty()) {
            std::error_code folder_ec;
            for (fs::directory_iterator f(fs::path(*target).parent_path(), folder_ec), f_end;
                 !folder_ec && f != f_end; f.increment(folder_ec))
                if (abandoned(*f)) remove_abandoned(f->path());
        }
        std::error_code removed;
        fs::remove(it->path(), removed);
    }
    fs::remove(notes, ec);
}

}  // namespace

OutsideWriteNote::OutsideWriteNote(const fs::path& base_dir, const fs::path& target) {
    static std::atomic<unsigned long> serial{0};
    const fs::path notes = outside_write_notes(base_dir);
    note_ = notes / (std::to_string(::getpid()) + "_" + std::to_string(++serial));
    try {
        util::write_text_file_atomic(note_, fs::absolute(target).string());
    } catch (const std::exception& e) {
        util::warning("[工程] 无法记录工程外的写入:", e.what());
        note_.clear();
    }
}

OutsideWriteNote::~OutsideWriteNote() {
    if (note_.empty()) return;
    std::error_code ec;
    fs::remove(note_, ec);
    fs::remove(note_.parent_path(), ec);  // only once no other write is noted
}

void recover_interrupted_reload(const fs::path& base_dir) {
    remove_outside_write_leftovers(base_dir);
    remove_write_leftovers(base_dir / config::PROJECT_DIR);
    std::error_code ec;
    std::vector<fs::path> staging, aside;
    for (fs::directory_iterator it(base_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!it->is_directory(ec)) continue;
        if (name.starts_with("project.staging-")) staging.push_back(it->path());
        if (name.starts_with("project.old-")) aside.push_back(it->path());
    }
    for (const auto& dir : staging) {
        util::warning("[工程] 删除未完成的工程暂存目录:", dir.string());
        remove_tree_quietly(dir);
    }
    if (aside.empty()) return;
    // The names carry their time, so the last in order is the newest.
    std::sort(aside.begin(), aside.end());
    const fs::path project = base_dir / "project";
    if (!exists_at_all(project)) {
        fs::rename(aside.back(), project, ec);
        if (ec) {
            util::error("[工程] 无法恢复原工程目录:", aside.back().string(), ec.message());
            return;
        }
        util::warning("[工程] 已恢复中断前的工程目录:", aside.back().string());
        aside.pop_back();
    }
    for (const auto& dir : aside)
        util::warning("[工程] 保留的旧工程目录:", dir.string());
}

void remove_tree_quietly(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) util::warning("[工程] 删除目录失败:", dir.string(), ec.message());
}

}  // namespace kesta::host
