#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kesta::instruments::capture {

// An IEEE 488.2 definite-length block as taken from a raw reply.
struct TmcBlock {
    std::vector<std::uint8_t> data;
    bool header_parsed = false;
    std::size_t announced_length = 0;  // 0 without a header
    std::size_t taken_length = 0;
};

// Takes the block that starts at the first "#" of `raw`. A reply without a
// usable header ("#0", no "#", digits that are not digits) is answered whole,
// less one final "\n". `description` names the reply in the log.
TmcBlock _parse_tmc_header(std::span<const std::uint8_t> raw, std::string_view description);

}  // namespace kesta::instruments::capture
