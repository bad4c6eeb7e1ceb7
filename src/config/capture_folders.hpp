#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kesta::config {

// Each trial's capture writes into a folder of its own in the waveform
// folder, named `<first code pattern>_<YYYYMMDD>_<HHMMSS>`, with `_2`,
// `_3` ... when that name is taken. The station removes such a folder with
// the last trial that names one of its files; folders of other names are
// the operator's and stay.
bool is_capture_folder_name(std::string_view name);

// Creates the capture folder of a trial that begins now in `waveform_dir`
// (created too). Throws std::filesystem::filesystem_error; blocking, so
// run it off the loop.
std::filesystem::path make_capture_folder(const std::filesystem::path& waveform_dir,
                                          const std::string& first_pattern);

// The capture folder `path` lies in directly, or empty.
std::filesystem::path capture_folder_of(const std::filesystem::path& path);

}  // namespace kesta::config
