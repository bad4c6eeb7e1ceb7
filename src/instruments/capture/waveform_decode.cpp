/*
 * Turns an oscilloscope's preamble text and raw 16-bit block into volts. parse_preamble comes
 * first, since decode_waveform takes the point count, scaling and reference from its result and
 * checks the block against them. A reply that fails a check is thrown as a CaptureRefusal with a
 * message key, its parameters and a log text, so no partly decoded waveform gets out.
 */
#include "instruments/capture/waveform_decode.hpp"

#include <cmath>
#include <string>

#include "instruments/instrument_fault.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::instruments::capture {

namespace {

// The highest index parse_preamble reads is 9, so ten fields are the least it can take; further
// ones are ignored.
constexpr std::size_t PREAMBLE_FIELDS = 10;
constexpr long WORD_SPAN_LOW = -32768, WORD_SPAN_HIGH = 32767;

[[noreturn]] void refuse(const char* key, util::Json params, const std::string& log) {
    throw CaptureRefusal(FaultReason{key, std::move(params)}, log);
}

double field(const std::vector<std::string_view>& fields, std::size_t index, const char* name) {
    const auto value = util::parse_decimal(fields[index]);
    if (!value || util::is_no_value(*value)) {
        refuse("capture_bad_scaling",
               {{"name", name}, {"value", std::string(util::trim(fields[index]))}},
               std::string("波形前导中的") + name + "无效: " + std::string(fields[index]));
    }
    return *value;
}

}  // namespace

WaveformPreamble parse_preamble(std::string_view reply) {
    const auto fields = util::split(util::trim(reply), ',');
    if (fields.size() < PREAMBLE_FIELDS) {
        refuse("capture_bad_preamble", {{"fields", fields.size()}},
               "波形前导字段不足: " + std::string(reply.substr(0, 80)));
    }
    WaveformPreamble p;
    p.format = static_cast<int>(field(fields, 0, "format"));
    const double points = field(fields, 2, "points");
    // Checked before the cast, which would drop a fraction silently: 1000.5 points is refused, not
    // read as 1000.
    if (points < 0 || points != std::floor(points)) {
        refuse("capture_bad_scaling", {{"name", "points"}, {"value", std::string(fields[2])}},
               "波形前导点数无效");
    }
    p.points = static_cast<std::size_t>(points);
    p.x_increment = field(fields, 4, "x increment");
    p.x_origin = field(fields, 5, "x origin");
    p.x_reference = field(fields, 6, "x reference");
    p.y_increment = field(fields, 7, "y increment");
    p.y_origin = field(fields, 8, "y origin");
    p.y_reference = field(fields, 9, "y reference");
    for (auto [value, name, index] : {std::tuple{p.x_increment, "x increment", 4},
                                      std::tuple{p.y_increment, "y increment", 7}}) {
        if (value <= 0) {
            refuse("capture_bad_scaling",
                   {{"name", name}, {"value", std::string(util::trim(fields[index]))}},
                   std::string("波形前导中的") + name + "不是正数");
        }
    }
    return p;
}

Waveform decode_waveform(std::span<const std::uint8_t> data, const WaveformPreamble& preamble,
                         DecodeOptions options) {
    if (preamble.format != WORD_FORMAT) {
        refuse("capture_not_word", {{"format", preamble.format}},
               "波形格式不是 WORD: " + std::to_string(preamble.format));
    }
    // Two bytes make one sample, so 1000 points need exactly 2000 bytes. The loop below relies on
    // this and indexes the block without further checks.
    if (data.size() != 2 * preamble.points) {
        refuse("capture_points_differ_block",
               {{"samples", data.size() / 2}, {"points", preamble.points}},
               "数据块的采样数 " + std::to_string(data.size() / 2) + " 与前导的点数 " +
                   std::to_string(preamble.points) + " 不符");
    }
    Waveform w;
    w.sample_interval = preamble.x_increment;
    w.volts.resize(preamble.points);
    const long reference = std::lround(preamble.y_reference);
    std::size_t outside = 0;
    for (std::size_t i = 0; i < preamble.points; ++i) {
        // The low byte comes first: 0x34, 0x12 gives 0x1234. Signed decoding then reads 0xFFFE as
        // -2, unsigned decoding as 65534.
        const unsigned raw = data[2 * i] + 256u * data[2 * i + 1];
        const long code =
            options.signed_codes ? static_cast<std::int16_t>(raw) : static_cast<long>(raw);
        const long from_reference = code - reference;
        // With a reference of 0, an unsigned 65534 lies above 32767 and counts as outside. The
        // next test includes both end values, so -32768 and 32767 count as clipped but not as
        // outside.
        if (from_reference < WORD_SPAN_LOW || from_reference > WORD_SPAN_HIGH) ++outside;
        if (from_reference <= WORD_SPAN_LOW || from_reference >= WORD_SPAN_HIGH) ++w.clipped;
        w.volts[i] = (static_cast<double>(code) - preamble.y_reference) * preamble.y_increment +
                     preamble.y_origin;
    }
    // Tested before clipping because outside codes are counted as clipped too, and a wrong
    // signedness would otherwise be reported as clipping.
    if (outside > 0) {
        refuse("capture_misdecoded", {{"samples", outside}},
               std::to_string(outside) + " 个采样超出屏幕码值范围，码值的符号设置与示波器不符");
    }
    // For 10000 points the limit is 10, so 20 clipped samples are refused and reported as 0.2%.
    // Without refuse_clipping the count still reaches the caller in the waveform.
    if (options.refuse_clipping && preamble.points > 0 &&
        static_cast<double>(w.clipped) >
            CLIPPED_FRACTION_LIMIT * static_cast<double>(preamble.points)) {
        const double percent = 100.0 * static_cast<double>(w.clipped) / preamble.points;
        refuse("capture_clipped", {{"percent", util::format_fixed(percent, 1)}},
               "波形削顶: " + util::format_fixed(percent, 1) + "% 的采样在屏幕边缘");
    }
    return w;
}

}  // namespace kesta::instruments::capture
