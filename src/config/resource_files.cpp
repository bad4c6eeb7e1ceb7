/*
 * Finds resource files by trying the folder beside the running program, then the station's base
 * folder; the first regular file wins, and an unreadable path counts as no match.
 */
#include "config/resource_files.hpp"

namespace kesta::config {

namespace fs = std::filesystem;

fs::path built_resources_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // An empty path tells resource_dirs to leave this folder out.
    if (ec) return {};
    // /opt/kesta/bin/x gives /opt/kesta/share/kesta.
    return exe.parent_path().parent_path() / "share" / "kesta";
}

std::vector<fs::path> resource_dirs(const fs::path& base_dir) {
    std::vector<fs::path> dirs;
    if (fs::path built = built_resources_dir(); !built.empty()) dirs.push_back(std::move(built));
    dirs.push_back(base_dir / "Resources");
    return dirs;
}

std::optional<fs::path> find_resource_file(const fs::path& base_dir, std::string_view relative) {
    for (const fs::path& dir : resource_dirs(base_dir)) {
        fs::path candidate = dir / relative;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace kesta::config
