#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kesta::instruments::visa {

// The IEEE 488.2 block header that starts at the first "#" of some bytes:
// "#", a digit N, then N digits giving the data length (definite), or "#0"
// for data that run to the end of the message (indefinite).
struct BlockHeader {
    enum class Kind {
        none,        // no "#", or what follows it is not a header
        incomplete,  // a header so far, cut off by the end of the bytes
        definite,
        indefinite,
    };
    Kind kind = Kind::none;
    std::size_t start = 0;        // offset of the "#" (also for none, when there is one)
    std::size_t data_offset = 0;  // first data byte (definite and indefinite)
    std::size_t length = 0;       // announced data length (definite)
};

BlockHeader parse_block_header(std::span<const std::uint8_t> bytes);

}  // namespace kesta::instruments::visa
