#include "host/project_transfer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/constants.hpp"
#include "config/project_file_reads.hpp"
#include "host/command_line.hpp"
#include "host/project_files.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

const fs::path TOKEN_IN_PROJECT =
    fs::path(config::STATION_TOKEN_FILE).lexically_relative(config::PROJECT_DIR);
const fs::path PORT_FILE_IN_PROJECT =
    fs::path(config::PORT_FILE).lexically_relative(config::PROJECT_DIR);
const fs::path WINDOW_PROFILE_IN_PROJECT =
    fs::path(config::WINDOW_PROFILE_DIR).lexically_relative(config::PROJECT_DIR);
// Where the station notes its writes outside the project, in the project.
const fs::path OUTSIDE_WRITES_DIR = ".outside_writes";

// The names a reset looks for in the resource folder. run.json and device.json are listed here but
// not in required_project_files(), so an import may lack them without being refused.
constexpr const char* RESET_FILES[] = {"config.json",  "items.json",
                                       "offline.json", "report_settings.json",
                                       "run.json",     "test_results_cache.json",
                                       "device.json"};

// Looks at the entry itself and not at a link's target, so a dangling link still counts as
// present. A plain fs::exists would call that name free, and the remove or rename that depends on
// the answer would be left out.
bool exists_at_all(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A failed copy throws, but a file time that cannot be read or set is ignored, since the content
// is already complete. Overwriting is needed where a file carried over from the current project
// replaces one that came with the import.
void copy_file_keeping_time_or_throw(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::error_code ec;
    auto time = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, time, ec);
}

constexpr std::uintmax_t MiB = 1024 * 1024;
// A capture is tens of MB and a CSV copy of one a few hundred; the JSON files
// take the bound of their kind.
constexpr std::uintmax_t IMPORT_FILE_LIMIT = 512 * MiB;
constexpr std::uintmax_t IMPORT_TOTAL_LIMIT = 16 * 1024 * MiB;
// Left free on the station's disk after an import, for the captures to come.
constexpr std::uintmax_t IMPORT_SPACE_RESERVE = 256 * MiB;

[[noreturn]] void refuse_import(const std::string& why) {
    util::error("[工程导入] 拒绝导入:", why);
    throw std::runtime_error(why);
}

std::uintmax_t import_limit_of(const fs::path& file) {
    return file.extension() == ".json" || file.extension() == ".project" ||
                   file.extension() == ".txt"
               ? std::min<std::uintmax_t>(config::project_file_limit(file), IMPORT_FILE_LIMIT)
               : IMPORT_FILE_LIMIT;
}

// Copies a regular file of at most `limit` bytes, keeping its modification
// time. The source is checked again as it is opened: it may have been
// replaced by a pipe or grown since it was looked at.
void copy_regular_file(const fs::path& from, const fs::path& to, std::uintmax_t limit) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0) throw fs::filesystem_error("cannot open", from, {errno, std::generic_category()});
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } in_closer{in}, out_closer{-1};
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        refuse_import(from.string() + " is not a regular file");
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw fs::filesystem_error("cannot create", to, {errno, std::generic_category()});
    out_closer.fd = out;
    std::vector<char> buffer(1024 * 1024);
    std::uintmax_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw fs::filesystem_error("cannot read", from, {errno, std::generic_category()});
        if (n == 0) break;
        copied += static_cast<std::uintmax_t>(n);
        if (copied > limit)
            refuse_import(from.string() + " grew past " + std::to_string(limit) + " bytes");
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                throw fs::filesystem_error("cannot write", to, {errno, std::generic_category()});
            done += w;
        }
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
}

// What a project copy takes: regular files and folders. A link could lead
// anywhere outside (its target would be copied in), and reading a pipe or a
// device would block or never end.
enum class EntryKind { folder, file, skipped };

// Uses the link's own status, so a link to a folder is neither a folder nor a file here and is
// skipped with a warning. An entry whose status cannot be read is skipped without one.
EntryKind entry_kind(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    if (ec) return EntryKind::skipped;
    if (fs::is_directory(status)) return EntryKind::folder;
    if (fs::is_regular_file(status)) return EntryKind::file;
    util::warning("[工程] 跳过链接或特殊文件:", entry.path().string());
    return EntryKind::skipped;
}

// The station's own bookkeeping in a project folder, which belongs to the
// installation that wrote it: the notes of writes outside the project, the
// window's profile, the token, the port file, the record of a test under way,
// and temporary files of writes cut short.
bool is_bookkeeping(const fs::path& relative) {
    const std::string name = relative.filename().string();
    return relative == OUTSIDE_WRITES_DIR || relative == WINDOW_PROFILE_IN_PROJECT ||
           name == TOKEN_IN_PROJECT.filename() || name == PORT_FILE_IN_PROJECT.filename() ||
           name == fs::path(config::RUN_RECORD_FILE).filename() ||
           util::atomic_write_temp_owner(name).has_value();
}

struct CopyEntry {
    fs::path from;
    fs::path to;  // relative to the target folder
    bool folder = false;
    std::uintmax_t apparent = 0;
    std::uintmax_t allocated = 0;
};

// The folders and regular files below `from`, as copy entries. `skip` (a
// folder inside `from`, or empty) is left out, so a staging folder inside
// the source is never copied into itself; so is what `leave_out` names.
std::vector<CopyEntry> tree_entries(const fs::path& from, const fs::path& skip,
                                    const std::function<bool(const fs::path&)>& leave_out) {
    std::vector<CopyEntry> out;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        std::error_code ec;
        const fs::path relative = path.lexically_relative(from);
        if ((!skip.empty() && fs::equivalent(path, skip, ec)) || leave_out(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        switch (entry_kind(*it)) {
            case EntryKind::folder:
                out.push_back({path, relative, true});
                break;
            case EntryKind::file:
                out.push_back({path, relative});
                break;
            case EntryKind::skipped:
                it.disable_recursion_pending();
                break;
        }
    }
    return out;
}

// The regular files at the top of an older flat project folder, each to the
// folder its name says.
std::vector<CopyEntry> flat_entries(const fs::path& source) {
    std::vector<CopyEntry> out;
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry_kind(entry) != EntryKind::file) continue;
        const std::string name = entry.path().filename().string();
        if (is_bookkeeping(name)) continue;
        out.push_back({entry.path(), flat_layout_folder(name) / name});
    }
    return out;
}

// Measures the files and refuses the import before anything is copied when a
// file exceeds its bound (on disk or as it reads: a sparse file is copied
// whole) or all of them exceed the total or the free space of `target`.
void check_import_sizes(std::vector<CopyEntry>& entries, const fs::path& target) {
    std::uintmax_t total = 0;
    for (auto& entry : entries) {
        if (entry.folder) continue;
        struct stat st {};
        if (::lstat(entry.from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            refuse_import(entry.from.string() + " is not a regular file");
        entry.apparent = static_cast<std::uintmax_t>(st.st_size);
        entry.allocated = static_cast<std::uintmax_t>(st.st_blocks) * 512;
        const std::uintmax_t bytes = std::max(entry.apparent, entry.allocated);
        const std::uintmax_t limit = import_limit_of(entry.from);
        if (bytes > limit)
            refuse_import(entry.from.string() + " holds " + std::to_string(entry.apparent) +
                          " bytes (" + std::to_string(entry.allocated) + " on disk), more than " +
                          std::to_string(limit) + " a project file may hold");
        total += bytes;
    }
    if (total > IMPORT_TOTAL_LIMIT)
        refuse_import("the project holds " + std::to_string(total) + " bytes, more than " +
                      std::to_string(IMPORT_TOTAL_LIMIT) + " an import takes");
    std::error_code ec;
    const fs::space_info space = fs::space(target, ec);
    if (!ec && total + IMPORT_SPACE_RESERVE > space.available)
        refuse_import("the project holds " + std::to_string(total) + " bytes; " +
                      std::to_string(space.available) + " are free on the station's disk");
}

void copy_entries(const std::vector<CopyEntry>& entries, const fs::path& to, bool bounded) {
    fs::create_directories(to);
    for (const auto& entry : entries) {
        const fs::path target = to / entry.to;
        if (entry.folder) {
            fs::create_directories(target);
        } else if (bounded) {
            fs::create_directories(target.parent_path());
            copy_regular_file(entry.from, target, std::max(entry.apparent, entry.allocated));
        } else {
            copy_file_keeping_time_or_throw(entry.from, target);
        }
    }
}

// A new folder <base>/<stem><time>-<n> that did not exist before.
fs::path create_unique_folder(const fs::path& base_dir, const std::string& stem) {
    // The time is taken once and the number counts up from 0. create_directory answers false for a
    // folder that already exists, so the loop tries the next number; other failures throw and end
    // it. Making the folder is also what claims the name, so two callers cannot get the same one.
    const std::string stamp = util::local_time_text("%Y%m%d-%H%M%S");
    for (int n = 0;; ++n) {
        fs::path candidate = base_dir / (stem + stamp + "-" + std::to_string(n));
        if (fs::create_directory(candidate)) return candidate;
    }
}

// An absolute path with links and ".." resolved as far as it exists.
fs::path resolved(const fs::path& p) {
    // Falls back step by step instead of throwing: when links cannot be resolved, the path is
    // still made absolute where possible and cleaned of "..", so the overlap check has something
    // to compare.
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    if (ec) absolute = p;
    fs::path out = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : out;
}

// True when `inner` is `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not characters: /a/project2 is not within /a/project,
    // although its text starts the same way.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// A missing default is logged and left out, so a reset goes on with the files it finds. They all
// land in config/, whatever their names.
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

}  // namespace

const std::vector<std::string>& required_project_files() {
    static const std::vector<std::string> names{"config.json", "items.json", "offline.json",
                                                "report_settings.json", "test_results_cache.json"};
    return names;
}

// The tests run in order and the first match wins: pair.json goes to config because of its ending,
// Pair1.txt goes to waveform, and notes.txt falls through to config. The two named .txt files are
// tested before the "pair" rule.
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
    // Both sides are resolved first, so a link cannot hide an overlap. With the project at
    // /opt/k/project, choosing /opt/k gives the project itself as target, and choosing
    // /opt/k/project/report gives a target inside it. The reverse also counts: for a project at
    // /srv/project/k/project, choosing /srv would delete a folder that holds the source.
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
    auto stays = [](const fs::path& relative) {
        return relative == TOKEN_IN_PROJECT || relative == WINDOW_PROFILE_IN_PROJECT;
    };
    copy_entries(tree_entries(project_dir, {}, stays), target, false);
}

// Checks from the cheapest to the most detailed and stops at the first failure, so later fields
// stay empty: on a version mismatch `folder` is not set. Only the last check collects all its
// findings, so the user can be told every missing file at once.
MarkerCheck check_project_marker(const fs::path& marker, const std::string& program_version) {
    MarkerCheck check;
    auto content = util::read_json_file(marker);
    if (!content || !content->is_object()) {
        check.outcome = MarkerCheck::Outcome::invalid_file;
        return check;
    }
    auto version = content->find("version");
    // A version that is not text is compared by its JSON form, so the number 3 matches the program
    // version "3". Without the key the version stays empty.
    if (version != content->end())
        check.version = version->is_string() ? version->get<std::string>() : version->dump();
    if (check.version != program_version) {
        check.outcome = MarkerCheck::Outcome::version_mismatch;
        return check;
    }
    // A marker given as a bare file name has no parent path; "." stands for the current folder
    // then.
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
        if (is_reset) {
            fill_from_resources(from, staged);
        } else {
            std::vector<CopyEntry> entries = fs::exists(from / "config.json", ec)
                                                 ? flat_entries(from)
                                                 : tree_entries(from, staged, is_bookkeeping);
            check_import_sizes(entries, staged);
            copy_entries(entries, staged, true);
        }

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
    return base_dir / config::PROJECT_DIR / OUTSIDE_WRITES_DIR;
}

// A temporary file of an atomic write whose writer has ended; a live process
// may still be writing the others.
bool abandoned(const fs::directory_entry& entry) {
    std::error_code ec;
    if (!fs::is_regular_file(entry.symlink_status(ec))) return false;
    // Files whose names do not carry a writer's process number give no owner and are kept.
    auto owner = util::atomic_write_temp_owner(entry.path().filename().string());
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it does
    // but belongs to another user, so its file is kept. If the number has been reused by a live
    // process, the file is kept as well.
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
    // Every step takes an error code, so a missing or unreadable folder ends the walk quietly and
    // cannot stop the start.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (abandoned(*it)) remove_abandoned(it->path());
}

// The temporary files a write of `target` by process `pid` may have left:
// the target's name, the mark and that process's number.
bool left_by(const fs::path& file, const fs::path& target, long pid) {
    const std::string name = file.filename().string();
    const std::string stem = target.filename().string();
    return name.rfind(".kesta-tmp") == stem.size() && name.compare(0, stem.size(), stem) == 0 &&
           util::atomic_write_temp_owner(name) == pid;
}

// Each note names the installation that wrote it and one target; only the
// temporary files of that target by that ended process are removed, so a
// note from elsewhere (an imported project, a copied folder) removes nothing.
void remove_outside_write_leftovers(const fs::path& base_dir) {
    const fs::path notes = outside_write_notes(base_dir);
    const fs::path installation = resolved(base_dir);
    std::error_code ec;
    for (fs::directory_iterator it(notes, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto note = util::read_json_file(it->path(), 64 * 1024);
        const auto pid = parse_int(std::string_view(name).substr(0, name.find('_')));
        const bool ours = note && note->is_object() && pid &&
                          note->value("installation", std::string()) == installation.string() &&
                          note->value("pid", 0L) == *pid;
        if (!ours) {
            util::warning("[工程] 忽略不属于本安装的写入记录:", it->path().string());
        } else if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM) {
            const fs::path target = note->value("target", std::string());
            std::error_code folder_ec;
            for (fs::directory_iterator f(target.parent_path(), folder_ec), f_end;
                 !folder_ec && f != f_end; f.increment(folder_ec))
                if (left_by(f->path(), target, *pid) && abandoned(*f)) remove_abandoned(f->path());
        } else {
            continue;  // its writer still runs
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
    const long pid = ::getpid();
    note_ = notes / (std::to_string(pid) + "_" + std::to_string(++serial));
    const util::Json note{{"installation", resolved(base_dir).string()},
                          {"pid", pid},
                          {"target", resolved(target).string()}};
    try {
        util::write_json_file(note_, note);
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
    // Done first, while project/ is still the folder the interrupted process left, because the
    // notes lie inside it.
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
    // These are safe to lose by design of the swap: a staging folder is either an unfinished copy
    // or, after an exchange, the old project already replaced.
    for (const auto& dir : staging) {
        util::warning("[工程] 删除未完成的工程暂存目录:", dir.string());
        remove_tree_quietly(dir);
    }
    if (aside.empty()) return;
    // The names carry their time, so the last in order is the newest.
    std::sort(aside.begin(), aside.end());
    const fs::path project = base_dir / "project";
    // Only a missing project/ is filled from a set-aside one. If the rename fails, the error is
    // logged and all set-aside folders stay where they are.
    if (!exists_at_all(project)) {
        fs::rename(aside.back(), project, ec);
        if (ec) {
            util::error("[工程] 无法恢复原工程目录:", aside.back().string(), ec.message());
            return;
        }
        util::warning("[工程] 已恢复中断前的工程目录:", aside.back().string());
        // The restored folder is taken off the list, so the loop below reports only those still
        // set aside.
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
