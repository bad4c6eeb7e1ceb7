/*
 * Encodes and decodes RPC messages as big-endian 32-bit words and padded byte strings. The writer
 * appends to a buffer it owns, while the reader moves a position through bytes owned by its
 * caller, which must outlive it. Fields carry no tags, so the order of calls is the format:
 * parse_call has to read exactly the sequence that call_header writes. Framing is a separate, last
 * step, done once the body is complete.
 */
#include "instruments/visa/onc_rpc.hpp"

#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa::rpc {

namespace {

constexpr std::uint32_t MSG_CALL = 0;
constexpr std::uint32_t MSG_REPLY = 1;
constexpr std::uint32_t RPC_VERSION = 2;
constexpr std::uint32_t MSG_ACCEPTED = 0;
constexpr std::uint32_t AUTH_NULL = 0;

[[noreturn]] void malformed(const std::string& what) {
    throw VisaError(VisaErrorCode::protocol_error, "malformed RPC message: " + what);
}

}  // namespace

XdrWriter& XdrWriter::u32(std::uint32_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> 24));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 16));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
}

XdrWriter& XdrWriter::opaque(std::span<const std::uint8_t> bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    // Zero-fills to a multiple of four: 5 bytes gain 3, and the outer % 4 keeps 8 bytes from
    // gaining 4. The length written before counts the unpadded bytes.
    bytes_.resize(bytes_.size() + (4 - bytes.size() % 4) % 4, 0);
    return *this;
}

XdrWriter& XdrWriter::string(std::string_view text) {
    return opaque({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::uint32_t XdrReader::u32() {
    if (remaining() < 4) malformed("truncated");
    const std::uint32_t v = (std::uint32_t(bytes_[pos_]) << 24) |
                            (std::uint32_t(bytes_[pos_ + 1]) << 16) |
                            (std::uint32_t(bytes_[pos_ + 2]) << 8) | bytes_[pos_ + 3];
    pos_ += 4;
    return v;
}

std::vector<std::uint8_t> XdrReader::opaque() {
    const std::size_t length = u32();
    const std::size_t padded = length + (4 - length % 4) % 4;
    // The first test catches rounding up that wraps where size_t has 32 bits; both must pass
    // before the iterators below are formed.
    if (padded < length || padded > remaining()) malformed("opaque length");
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
    // Steps over the padding too, so the next value starts on a word boundary.
    pos_ += padded;
    return out;
}

std::string XdrReader::string() {
    const auto bytes = opaque();
    return {bytes.begin(), bytes.end()};
}

std::uint32_t record_mark(std::size_t length, bool last) {
    // The top bit flags the last fragment and the low 31 bits hold the length: 16 bytes give
    // 0x80000010.
    return static_cast<std::uint32_t>(length & 0x7FFFFFFFu) | (last ? 0x80000000u : 0u);
}

std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> body) {
    XdrWriter mark;
    // The mark counts the body only, not its own four bytes.
    mark.u32(record_mark(body.size()));
    std::vector<std::uint8_t> out = mark.take();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

XdrWriter call_header(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                      std::uint32_t procedure) {
    XdrWriter w;
    w.u32(xid).u32(MSG_CALL).u32(RPC_VERSION).u32(program).u32(version).u32(procedure);
    w.u32(AUTH_NULL).u32(0);  // credentials
    w.u32(AUTH_NULL).u32(0);  // verifier
    return w;
}

CallHeader parse_call(XdrReader& reader) {
    CallHeader h;
    h.xid = reader.u32();
    if (reader.u32() != MSG_CALL) malformed("not a call");
    if (reader.u32() != RPC_VERSION) malformed("RPC version");
    h.program = reader.u32();
    h.version = reader.u32();
    h.procedure = reader.u32();
    for (int i = 0; i < 2; ++i) {  // credentials and verifier
        reader.u32();
        // Steps over a body of whatever length, so credentials other than AUTH_NULL still leave
        // the reader at the arguments.
        reader.opaque();
    }
    return h;
}

XdrWriter reply_header(std::uint32_t xid, std::uint32_t accept_stat) {
    XdrWriter w;
    // AUTH_NULL and 0 form the empty verifier, which precedes accept_stat.
    w.u32(xid).u32(MSG_REPLY).u32(MSG_ACCEPTED).u32(AUTH_NULL).u32(0).u32(accept_stat);
    return w;
}

}  // namespace kesta::instruments::visa::rpc
