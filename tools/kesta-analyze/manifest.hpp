#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "kesta-analyze/request.hpp"

namespace kesta::analyze {

struct ManifestEntry {
    std::string id;
    Request request;
};

// Why the manifest as a whole cannot be used.
struct ManifestError {
    std::string reason;
};

// A JSON array of objects {"id", "pattern", "file", "protocol", "data_rate",
// "linearity_method", "algorithm"}; the first three are required, all are
// text, no other field is accepted (a misspelt optional field would silently
// change results). Relative paths, also inside a droop path collection, are
// taken from the manifest's folder. Values are checked per entry later, so
// an unknown pattern is that entry's error, not the manifest's.
std::variant<std::vector<ManifestEntry>, ManifestError> read_manifest(
    const std::filesystem::path& path);

// Folder names for the entries' images, one each: the id with characters
// that do not belong in a file name replaced by "_", and "-2", "-3", ...
// after an earlier entry's name.
std::vector<std::string> image_folder_names(const std::vector<ManifestEntry>& entries);

}  // namespace kesta::analyze
