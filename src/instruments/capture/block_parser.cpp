/*
 * Extracts the payload bytes from a binary instrument reply: by the announced length if there is a
 * definite-length header, otherwise the whole reply. The result owns a copy, so the raw buffer can
 * go afterwards.
 */
#include "instruments/capture/block_parser.hpp"

#include "instruments/visa/block_header.hpp"
#include "util/logger.hpp"

namespace kesta::instruments::capture {

namespace {

// One newline at most is removed: "ab\n\n" leaves "ab\n". A reply of just "\n" gives an empty
// block.
TmcBlock whole_reply(std::span<const std::uint8_t> raw) {
    TmcBlock block;
    std::size_t n = raw.size();
    if (n > 0 && raw[n - 1] == '\n') --n;
    block.data.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
    block.taken_length = n;
    return block;
}

}  // namespace

TmcBlock _parse_tmc_header(std::span<const std::uint8_t> raw, std::string_view description) {
    if (raw.empty()) {
        util::warning(description, "数据为空");
        return {};
    }
    const visa::BlockHeader header = visa::parse_block_header(raw);
    if (header.kind != visa::BlockHeader::Kind::definite) return whole_reply(raw);

    const std::size_t announced = header.length;
    const std::size_t available = raw.size() - header.data_offset;
    // With 1000 bytes announced and 600 received, 600 are taken and the shortfall is logged;
    // callers can tell by comparing the two lengths. Bytes beyond the announced length, such as a
    // line end, are left out.
    const std::size_t taken = announced < available ? announced : available;
    if (taken < announced) {
        util::error(description, "数据块不完整: 头部声明", announced, "字节, 实际收到", taken,
                    "字节");
    }
    TmcBlock block;
    const auto data = raw.subspan(header.data_offset, taken);
    block.data.assign(data.begin(), data.end());
    block.header_parsed = true;
    block.announced_length = announced;
    block.taken_length = taken;
    return block;
}

}  // namespace kesta::instruments::capture
