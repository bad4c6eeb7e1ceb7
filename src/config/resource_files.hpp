#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kesta::config {

// The resource files the build makes (pictures, the report logo, the page's
// live-channel client) lie in share/kesta beside the program's bin/ folder,
// in a build tree and in an installation alike, so a station finds them
// whatever folder it runs in and wherever it was built.
std::filesystem::path built_resources_dir();

// Where resource files are looked for, first match wins: the build's folder,
// then the installation's Resources/. The build's comes first so that a
// picture an older build left in the sources never hides the current one.
std::vector<std::filesystem::path> resource_dirs(const std::filesystem::path& base_dir);

// A resource file by its path below Resources/ ("images/tc1_pair_A.png");
// absent when no folder holds a regular file there.
std::optional<std::filesystem::path> find_resource_file(const std::filesystem::path& base_dir,
                                                        std::string_view relative);

}  // namespace kesta::config
