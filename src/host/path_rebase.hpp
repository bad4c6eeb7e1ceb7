#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// The file paths a project carries (its offline data, its trials' captures
// and images) are absolute; an exported project's point into the station it
// came from until an import moves them onto the copy.
namespace kesta::host {

// Notes in an exported copy's marker the folder it was exported from, so an
// import can tell which paths pointed into it. A fault is logged only.
void note_export_origin(const std::filesystem::path& exported_project,
                        const std::filesystem::path& source_project);

// The folder a marker says its project was exported from; empty for an
// export that does not say (an older one).
std::string export_origin(const std::filesystem::path& marker);

struct RebasedPaths {
    std::size_t rebased = 0;
    // Absolute paths outside the exported project, kept as they were, each once.
    std::vector<std::string> outside;
};

// In the staged copy of an imported project: every path of the offline data
// and of the trials' captures and images that lay inside the exported project
// now names the same file in `project_dir`, the imported project's final
// folder. Inside means below `origin`, or, when that is unknown or the path
// lies elsewhere, below a folder named project whose waveform, report or
// config file the copy holds. Relative paths are left alone. Blocking; throws
// when a rewritten file cannot be written.
RebasedPaths rebase_imported_paths(const std::filesystem::path& staged, const std::string& origin,
                                   const std::filesystem::path& project_dir);

}  // namespace kesta::host
