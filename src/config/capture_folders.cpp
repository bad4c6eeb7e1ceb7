/*
 * Names, creates and recognises the folders that captures are written into. make_capture_folder
 * builds a name from a code pattern and the local time, and is_capture_folder_name takes such a
 * name apart again, so the two must change together.
 */
#include "config/capture_folders.hpp"

#include <algorithm>
#include <cctype>

#include "config/code_patterns.hpp"
#include "util/time_stamp.hpp"

namespace kesta::config {

namespace fs = std::filesystem;

namespace {

bool digits(std::string_view text, std::size_t count) {
    return text.size() == count && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) != 0;
           });
}

}  // namespace

// Tries the name with a trailing count first, then without. In "PAIR_A_TM_5_<date>_<time>" the
// first pass takes the time for a count, finds no stamp in what is left and moves on; the second
// pass matches. The stamp is checked for digits, not for a real calendar date.
bool is_capture_folder_name(std::string_view name) {
    // "_YYYYMMDD_HHMMSS" is 16 characters; "_<n>" may follow.
    for (int with_count = 1; with_count >= 0; --with_count) {
        std::string_view rest = name;
        if (with_count) {
            const auto last = rest.rfind('_');
            if (last == std::string_view::npos || last + 1 == rest.size()) continue;
            const std::string_view count = rest.substr(last + 1);
            if (!digits(count, count.size())) continue;
            rest = rest.substr(0, last);
        }
        // 17 is the 16-character stamp plus at least one character of pattern.
        if (rest.size() < 17) continue;
        const std::string_view stamp = rest.substr(rest.size() - 16);
        if (stamp[0] != '_' || !digits(stamp.substr(1, 8), 8) || stamp[9] != '_' ||
            !digits(stamp.substr(10), 6)) {
            continue;
        }
        if (is_code_pattern(rest.substr(0, rest.size() - 16))) return true;
    }
    return false;
}

fs::path make_capture_folder(const fs::path& waveform_dir, const std::string& first_pattern) {
    const std::string base = first_pattern + "_" + util::local_time_text("%Y%m%d_%H%M%S");
    fs::create_directories(waveform_dir);
    for (int n = 1;; ++n) {
        fs::path folder = waveform_dir / (n == 1 ? base : base + "_" + std::to_string(n));
        // False for a folder that is there: an earlier trial's, which this
        // one must not write into.
        if (fs::create_directory(folder)) return folder;
    }
}

// Looks at the direct parent alone, so a file in a subfolder of a capture folder gives an empty
// path.
fs::path capture_folder_of(const fs::path& path) {
    const fs::path folder = path.parent_path();
    return is_capture_folder_name(folder.filename().string()) ? folder : fs::path();
}

}  // namespace kesta::config
