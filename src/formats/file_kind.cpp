/*
 * Sorts a file into text, binary or a reason it cannot be judged, by reading its leading bytes.
 * sniff_file_kind settles missing, unreadable and empty files first, then lets looks_like_text
 * decide on the bytes.
 */
#include "formats/file_kind.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

namespace kesta::formats {

// The float 1.0 is stored little-endian as 00 00 80 3F and fails at its first byte.
bool looks_like_text(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            if ((b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r') || b == 0x7F)
                return false;
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The lead byte gives the sequence length. 0x80 to 0xBF are continuation bytes and cannot
        // start one; 0xC0, 0xC1 and values above 0xF4 never occur in UTF-8.
        if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4;
        else
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= bytes.size()) return true;  // cut by the sniff window
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

FileKind sniff_file_kind(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return FileKind::missing;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return FileKind::unreadable;
    if (size == 0) return FileKind::empty;
    std::ifstream in(path, std::ios::binary);
    if (!in) return FileKind::unreadable;
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uintmax_t>(size, FILE_KIND_SNIFF_BYTES)));
    // Asks for exactly the bytes the size promised, so a short read counts as unreadable.
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size())))
        return FileKind::unreadable;
    return looks_like_text(head) ? FileKind::text : FileKind::binary;
}

}  // namespace kesta::formats
