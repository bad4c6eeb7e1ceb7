#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesta::host {

// The file work of project export, import and reset: plain functions on
// paths, blocking, free of server state (run them through offload).

inline constexpr const char* PROJECT_MARKER_NAME = "10GBASE-T.project";

// The files an importable project must hold, in config/ or at its top.
const std::vector<std::string>& required_project_files();

// Where a file of the older flat layout goes, relative to the project
// directory ("" is the project directory itself).
std::filesystem::path flat_layout_folder(const std::string& file_name);

// Why exporting `project_dir` into `chosen_folder` must not start: the
// target <chosen>/project and the project would overlap (the same folder, or
// one inside the other), so deleting or filling the target destroys the
// source. Absent when the export may go ahead.
std::optional<std::string> export_target_conflict(const std::filesystem::path& project_dir,
                                                  const std::filesystem::path& chosen_folder,
                                                  const std::string& language);

// Replaces <chosen_folder>/project by a copy of project_dir, keeping
// modification times; the station token stays behind, and links and special
// files are not copied. Throws std::filesystem::filesystem_error on a fault.
void export_project_tree(const std::filesystem::path& project_dir,
                         const std::filesystem::path& chosen_folder);

struct MarkerCheck {
    enum class Outcome { ok, invalid_file, version_mismatch, source_missing, missing_files };
    Outcome outcome = Outcome::ok;
    std::string version;                     // the marker's version text
    std::filesystem::path folder;            // the folder of the marker
    std::vector<std::string> missing_files;  // in the order of required_project_files()
};

// Reads a chosen project marker and checks the project folder beside it.
MarkerCheck check_project_marker(const std::filesystem::path& marker,
                                 const std::string& program_version);

// Builds a complete project in a new folder <base>/project.staging-* from
// the resource defaults (`is_reset`; a relative source is taken under base)
// or from an exported or flat project folder, copying no link and no special
// file. `finish`, when given, completes the staged folder (a configuration
// to write, a template to put in). The current project's port file and
// station token are carried over, since the running server still listens
// there; an imported project's own token is dropped. Answers the staged
// folder; on a fault it is removed and the fault thrown. The current project
// is only read.
std::filesystem::path build_staged_project(
    const std::filesystem::path& base_dir, const std::filesystem::path& source, bool is_reset,
    const std::function<void(const std::filesystem::path& staged)>& finish = {});

// Puts the staged project in place of <base>/project. Answers where the old
// project was set aside (empty when there was none); the caller deletes it.
// Where the file system exchanges two names at once, the old project ends up
// under the staging name, which a start removes; else under project.old-*.
// On a fault the old project is back in place and the fault is thrown.
std::filesystem::path swap_in_project(const std::filesystem::path& base_dir,
                                      const std::filesystem::path& staged);

// Repairs what a reload cut short by the end of the process; the server
// entries call it first, before anything creates project/ again: staging folders (copies) are
// removed, and when project/ is missing the newest set-aside project is put back. A set-aside
// project beside a project/ is only reported, never deleted unasked. Temporary files of atomic
// writes that a kill left in project/ are removed.
void recover_interrupted_reload(const std::filesystem::path& base_dir);

// Held while a file is written outside the project (a report copy): a kill
// in the instant between naming its new content and the rename leaves a
// temporary file beside the target, and only this note leads the next start
// to that folder.
class OutsideWriteNote {
  public:
    OutsideWriteNote(const std::filesystem::path& base_dir, const std::filesystem::path& target);
    ~OutsideWriteNote();
    OutsideWriteNote(const OutsideWriteNote&) = delete;
    OutsideWriteNote& operator=(const OutsideWriteNote&) = delete;

  private:
    std::filesystem::path note_;
};

// Deletes a folder tree; a fault is logged, never thrown.
void remove_tree_quietly(const std::filesystem::path& dir);

}  // namespace kesta::host
