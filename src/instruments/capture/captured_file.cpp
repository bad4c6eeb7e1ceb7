/*
 * Keeps the records of the files a capture run wrote: captured_now stamps a record with the local
 * time, to_json turns it into a report entry and captured_file_named finds it again by kind and
 * file name. Nothing here opens the files themselves.
 */
#include "instruments/capture/captured_file.hpp"

#include <algorithm>

#include "util/time_stamp.hpp"

namespace kesta::instruments::capture {

std::string_view captured_kind_name(CapturedKind kind) {
    switch (kind) {
        case CapturedKind::waveform:
            return "waveform";
        case CapturedKind::voltage_csv:
            return "voltage_csv";
        case CapturedKind::differential_csv:
            return "differential_csv";
        case CapturedKind::picture:
            return "picture";
        case CapturedKind::value:
            return "value";
        case CapturedKind::s11_csv:
            return "s11_csv";
        case CapturedKind::frequency_csv:
            return "frequency_csv";
        case CapturedKind::touchstone:
            return "touchstone";
        case CapturedKind::trace:
            return "trace";
        case CapturedKind::analyzer_settings:
            return "analyzer_settings";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

util::Json CapturedFile::to_json() const {
    util::Json out = {{"path", path.string()}, {"kind", captured_kind_name(kind)}};
    // The key is left out, not set to null, when no count was given.
    if (samples) out["samples"] = *samples;
    out["written"] = written;
    return out;
}

CapturedFile captured_now(std::filesystem::path path, CapturedKind kind,
                          std::optional<std::size_t> samples) {
    return {std::move(path), kind, samples, util::local_time_text("%Y-%m-%d %H:%M:%S")};
}

const CapturedFile* captured_file_named(std::span<const CapturedFile> files, CapturedKind kind,
                                        std::string_view name) {
    // The last one wins: a script that writes a name twice left that file.
    const auto found = std::find_if(files.rbegin(), files.rend(), [&](const CapturedFile& f) {
        return f.kind == kind && f.path.filename().string() == name;
    });
    // The pointer leads into the caller's span, so it holds only while that storage is neither
    // destroyed nor reallocated by a growing vector.
    return found == files.rend() ? nullptr : &*found;
}

}  // namespace kesta::instruments::capture
