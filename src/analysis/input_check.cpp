/*
 * Compares the kind of file an algorithm needs with the kind found on disk and reports the first
 * obstacle as a short code. The expected kind follows from the algorithm name and linearity
 * method, the found kind from formats::sniff_file_kind. Backslashes become slashes only for file
 * access; the results carry the path as it was configured.
 */
#include "analysis/input_check.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "formats/file_kind.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::analysis {

namespace {

// The algorithms accept either separator; so does the check.
std::filesystem::path as_path(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return std::filesystem::path(text);
}

}  // namespace

ExpectedInput expected_input_for(std::string_view algorithm, std::string_view linearity_method) {
    if (algorithm == "MDI_RETURN_LOSS") return ExpectedInput::touchstone;
    // The method text must match exactly; a two-tone test with any other value, even an empty one,
    // expects a waveform.
    if (algorithm.starts_with("TWO_TONE_FREQ_") && linearity_method == "spectrum_analyzer")
        return ExpectedInput::trace;
    return ExpectedInput::waveform;
}

std::optional<InputProblem> check_input_file(const std::optional<std::string>& path,
                                             ExpectedInput expected) {
    if (!path || util::trim(*path).empty()) return InputProblem{"no_file", "", "", false};
    switch (formats::sniff_file_kind(as_path(*path))) {
        case formats::FileKind::missing:
            return InputProblem{"file_not_found", *path, "", false};
        case formats::FileKind::unreadable:
            return InputProblem{"file_unreadable", *path, "", false};
        case formats::FileKind::empty:
            return InputProblem{"file_empty", *path, "", false};
        // Text only rules out a waveform; Touchstone and trace are not told apart here, so either
        // expectation accepts any text file.
        case formats::FileKind::text:
            if (expected == ExpectedInput::waveform)
                return InputProblem{"not_waveform", *path, "", false};
            return std::nullopt;
        case formats::FileKind::binary:
            if (expected == ExpectedInput::touchstone)
                return InputProblem{"not_touchstone", *path, "", false};
            if (expected == ExpectedInput::trace)
                return InputProblem{"not_trace", *path, "", false};
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<SourceFile> source_file_of(const std::optional<std::string>& path) {
    if (!path || util::trim(*path).empty()) return std::nullopt;
    std::error_code ec;
    const auto file = as_path(*path);
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    const auto written = std::filesystem::last_write_time(file, ec);
    // The file exists but its time could not be read, so it is still reported, with an empty time.
    if (ec) return SourceFile{*path, ""};
    // file_clock has its own epoch, so the time is converted to system time before it is
    // formatted.
    const auto when = std::chrono::file_clock::to_sys(written);
    return SourceFile{
        *path, util::local_time_text("%Y-%m-%d %H:%M:%S",
                                     std::chrono::time_point_cast<util::Clock::duration>(when))};
}

}  // namespace kesta::analysis
