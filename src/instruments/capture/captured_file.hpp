#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::instruments::capture {

// What a file a capture run wrote holds.
enum class CapturedKind {
    waveform,          // KESTA bin
    voltage_csv,       // the CSV copy of a waveform
    differential_csv,  // the inspection list of a differential
    picture,
    value,
    s11_csv,
    frequency_csv,
    touchstone,
    trace,              // spectrum analyzer trace CSV
    analyzer_settings,  // the spectrum analyzer's parameter file
};

std::string_view captured_kind_name(CapturedKind kind);

// One file a capture run wrote: the run's record of it, which the analysis
// reads instead of whatever lies at a path.
struct CapturedFile {
    std::filesystem::path path;  // absolute
    CapturedKind kind = CapturedKind::waveform;
    std::optional<std::size_t> samples;  // points of a waveform or trace
    std::string written;                 // local time, "YYYY-MM-DD HH:MM:SS"

    util::Json to_json() const;
};

// The record of a file just written.
CapturedFile captured_now(std::filesystem::path path, CapturedKind kind,
                          std::optional<std::size_t> samples = std::nullopt);

// A file of `files` of `kind` whose name is `name`; null when the run wrote none.
const CapturedFile* captured_file_named(std::span<const CapturedFile> files, CapturedKind kind,
                                        std::string_view name);

}  // namespace kesta::instruments::capture
