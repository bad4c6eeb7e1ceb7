/*
 * File helpers for the project tests, which set up folder trees and compare file contents as plain
 * strings.
 */
#pragma once

#include <filesystem>
#include <string>

#include "util/json_file.hpp"

namespace kesta::host {

// A file with its folders created.
inline void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    util::write_text_file_atomic(file, text);
}

// A missing file gives a fixed text, so comparisons fail readably.
inline std::string read(const std::filesystem::path& file) {
    return util::read_text_file(file).value_or("<missing>");
}

}  // namespace kesta::host
