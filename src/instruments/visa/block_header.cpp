/*
 * Classifies the block header at the first "#" in one pass over the bytes, returning as soon as
 * the kind is settled. The scan keeps no state between calls, so a caller that got an incomplete
 * header can parse again from the start with more bytes.
 */
#include "instruments/visa/block_header.hpp"

#include <algorithm>

namespace kesta::instruments::visa {

namespace {

bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

}  // namespace

BlockHeader parse_block_header(std::span<const std::uint8_t> bytes) {
    BlockHeader header;
    const auto hash = std::find(bytes.begin(), bytes.end(), std::uint8_t('#'));
    if (hash == bytes.end()) return header;
    header.start = static_cast<std::size_t>(hash - bytes.begin());
    const std::size_t digit_pos = header.start + 1;
    if (digit_pos >= bytes.size()) {
        header.kind = BlockHeader::Kind::incomplete;
        return header;
    }
    if (!is_digit(bytes[digit_pos])) return header;
    if (bytes[digit_pos] == '0') {
        header.kind = BlockHeader::Kind::indefinite;
        header.data_offset = digit_pos + 1;
        return header;
    }
    const std::size_t digits = bytes[digit_pos] - '0';
    std::size_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::size_t pos = digit_pos + 1 + i;
        if (pos >= bytes.size()) {
            header.kind = BlockHeader::Kind::incomplete;
            return header;
        }
        // A non-digit inside the length leaves the kind at none, though start already points at
        // the "#".
        if (!is_digit(bytes[pos])) return header;
        length = length * 10 + (bytes[pos] - '0');  // at most nine digits: no overflow
    }
    header.kind = BlockHeader::Kind::definite;
    // For "#3100" at offset 0 this is 1 + 1 + 3 = 5, with length 100.
    header.data_offset = digit_pos + 1 + digits;
    header.length = length;
    return header;
}

}  // namespace kesta::instruments::visa
