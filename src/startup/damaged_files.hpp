#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::startup {

// A project file that could not be used at start and was kept aside.
struct SetAsideFile {
    std::string file;     // relative to the installation: "project/config/items.json"
    std::string kept_as;  // its new name, relative the same way
    std::string why;      // "not valid JSON at byte 12", "is a pipe"
    util::Json to_json() const;
};

// Each project file that the station reads at start (configuration, item
// tree, offline data, report settings, instrument identities, result cache,
// the record of a test under way) and that cannot be read as what it holds
// is renamed to <name>.corrupt-<time> before anything reads or replaces it,
// so the defaults copied in its place never overwrite what the user had.
// Answers the files kept aside, for the operator; never throws.
std::vector<SetAsideFile> set_aside_damaged_project_files(const std::filesystem::path& base_dir);

}  // namespace kesta::startup
