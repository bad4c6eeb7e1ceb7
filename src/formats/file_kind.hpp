#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace kesta::formats {

// What a file looks like from its first bytes, before a reader trusts it.
enum class FileKind {
    missing,     // no such file (or not a regular file)
    unreadable,  // exists but cannot be opened or read
    empty,       // 0 bytes
    text,        // UTF-8 text: Touchstone, CSV, value files
    binary,      // anything else: waveform samples, a KESTA header
};

// How many leading bytes decide; enough that float samples never pass as text.
inline constexpr std::size_t FILE_KIND_SNIFF_BYTES = 512;

// True when the bytes are valid UTF-8 (a sequence cut at the end counts as
// valid) without NUL or control characters other than tab, line feed, form
// feed and carriage return. Float32 samples practically never are: their
// bytes hold controls or break UTF-8 within a few samples.
bool looks_like_text(std::span<const std::uint8_t> bytes);

// Reads at most FILE_KIND_SNIFF_BYTES; never throws.
FileKind sniff_file_kind(const std::filesystem::path& path);

}  // namespace kesta::formats
