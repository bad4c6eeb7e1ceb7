#include "instruments/capture/block_parser.hpp"

#include "util/logger.hpp"

namespace kesta::instruments::capture {

namespace {

bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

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
    std::size_t hash = 0;
    while (hash < raw.size() && raw[hash] != '#')
        ++hash;
    if (hash == raw.size()) return whole_reply(raw);

    const std::size_t digit_pos = hash + 1;
    if (digit_pos >= raw.size() || !is_digit(raw[digit_pos]) || raw[digit_pos] == '0') {
        return whole_reply(raw);
    }
    const std::size_t digits = raw[digit_pos] - '0';
    const std::size_t length_pos = digit_pos + 1;
    if (length_pos + digits > raw.size()) return whole_reply(raw);
    std::size_t announced = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::uint8_t c = raw[length_pos + i];
        if (!is_digit(c)) return whole_reply(raw);
        announced = announced * 10 + (c - '0');
    }

    const std::size_t data_pos = length_pos + digits;
    const std::size_t available = raw.size() - data_pos;
    const std::size_t taken = announced < available ? announced : available;
    if (taken < announced) {
        util::error(description, "数据块不完整: 头部声明", announced, "字节, 实际收到", taken,
                    "字节");
    }
    TmcBlock block;
    block.data.assign(raw.begin() + static_cast<std::ptrdiff_t>(data_pos),
                      raw.begin() + static_cast<std::ptrdiff_t>(data_pos + taken));
    block.header_parsed = true;
    block.announced_length = announced;
    block.taken_length = taken;
    return block;
}

}  // namespace kesta::instruments::capture
