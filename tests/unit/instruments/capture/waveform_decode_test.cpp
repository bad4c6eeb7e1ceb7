// The oscilloscope's signed WORD codes scaled by its preamble, and the
// captures the station refuses rather than analyse.

#include "instruments/capture/waveform_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instruments/instrument_fault.hpp"

namespace kesta::instruments::capture {
namespace {

// Packs each code as two bytes, low byte first: -1000 becomes 0xFC18 and is stored as 0x18, 0xFC.
std::vector<std::uint8_t> word_codes(const std::vector<int>& codes) {
    std::vector<std::uint8_t> out;
    for (int c : codes) {
        // Conversion to an unsigned type wraps modulo 65536, which gives the two's complement bits
        // of a negative code.
        const auto u = static_cast<std::uint16_t>(c);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// What a refused capture names as its reason; "" when it was accepted.
template <typename F>
std::string refusal_of(F&& f) {
    // Only CaptureRefusal is turned into a key; any other exception passes through and fails the
    // test.
    try {
        f();
    } catch (const CaptureRefusal& r) {
        return r.reason().key;
    }
    return "";
}

TEST(Preamble, TheFieldsThatScaleAWaveform) {
    // The fields are told apart by position, counted from 0: format at 0, points at 2, x increment
    // at 4, y increment at 7, y origin at 8 and y reference at 9. The three extra fields at the
    // end must not upset the parse.
    const WaveformPreamble p =
        parse_preamble("2,1,4000,1,5E-11,-1E-04,0,1.220703125E-05,0.012,0,2,2E-04,-1E-04");
    EXPECT_EQ(p.format, WORD_FORMAT);
    EXPECT_EQ(p.points, 4000u);
    EXPECT_DOUBLE_EQ(p.x_increment, 5e-11);
    EXPECT_DOUBLE_EQ(p.y_increment, 1.220703125e-05);
    EXPECT_DOUBLE_EQ(p.y_origin, 0.012);
    EXPECT_DOUBLE_EQ(p.y_reference, 0);
}

TEST(Preamble, ScalingThatCannotBeUsedIsRefused) {
    // Ten fields, the last being the y reference, are enough to be accepted.
    const std::string good = "2,1,10,1,5E-11,0,0,1E-05,0,0";
    // Splits the good reply at its commas, replaces the field at the given index, counted from 0,
    // and joins the parts again. Each case then differs from an accepted reply in one field only.
    auto with = [&](std::size_t field, const std::string& value) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Runs one step past the last character, so the end of the text closes the last field as a
        // comma would.
        for (std::size_t i = 0; i <= good.size(); ++i) {
            if (i == good.size() || good[i] == ',') {
                parts.push_back(good.substr(start, i - start));
                start = i + 1;
            }
        }
        parts[field] = value;
        std::string out;
        for (const auto& p : parts)
            out += (out.empty() ? "" : ",") + p;
        return out;
    };
    const struct {
        std::string reply, reason;
    } cases[] = {
        {good, ""},
        {"2,1,10,1,5E-11", "capture_bad_preamble"},
        {with(7, "0"), "capture_bad_scaling"},        // y increment zero
        {with(4, "0"), "capture_bad_scaling"},        // x increment zero: no sample rate
        {with(4, "9.91E37"), "capture_bad_scaling"},  // SCPI not-a-number
        {with(8, "9.9E37"), "capture_bad_scaling"},   // "no value" as the origin
        {with(7, "NaN"), "capture_bad_scaling"},
        {with(4, "-5E-11"), "capture_bad_scaling"},
        {with(2, "1.5"), "capture_bad_scaling"},
    };
    // 9.91E37 and 9.9E37 are ordinary finite doubles, so a check for NaN or infinity alone would
    // let them through. The point count has to be a whole number, which rules out 1.5.
    for (const auto& c : cases)
        EXPECT_EQ(refusal_of([&] { parse_preamble(c.reply); }), c.reason) << c.reply;
}

TEST(DecodeWaveform, SignedCodesAroundTheOffset) {
    // The format keeps its default, which decoding accepts as WORD.
    WaveformPreamble p;
    p.points = 4;
    p.x_increment = 5e-11;
    p.y_increment = 1e-3;
    p.y_origin = 0.25;  // the channel offset: the screen's centre
    // Volts are the code times the y increment plus the origin, with a reference of zero: 1000 *
    // 0.001 + 0.25 = 1.25 and -32000 * 0.001 + 0.25 = -31.75.
    const Waveform w = decode_waveform(word_codes({0, 1000, -1000, -32000}), p, {});
    ASSERT_EQ(w.volts.size(), 4u);
    EXPECT_DOUBLE_EQ(w.volts[0], 0.25);
    EXPECT_DOUBLE_EQ(w.volts[1], 1.25);
    EXPECT_DOUBLE_EQ(w.volts[2], -0.75);
    EXPECT_DOUBLE_EQ(w.volts[3], -31.75);
    EXPECT_DOUBLE_EQ(w.sample_interval, 5e-11);
}

TEST(DecodeWaveform, CapturesThatAreNotTheSignalAreRefused) {
    WaveformPreamble p;
    p.points = 1000;
    p.x_increment = 5e-11;
    p.y_increment = 1e-4;
    // Alternates between -5000 and 5000, which is -0.5 V and 0.5 V at this increment. Read as
    // unsigned, -5000 becomes 60536, or about 6.05 V.
    std::vector<int> half_negative(1000);
    for (int i = 0; i < 1000; ++i)
        half_negative[i] = (i % 2 ? 1 : -1) * 5000;
    // Ten of the 1000 samples sit at the largest signed code, 1 percent of the capture, and that
    // must be refused. The single edge sample in touching is 0.1 percent and must pass.
    std::vector<int> clipped = half_negative;
    for (int i = 0; i < 10; ++i)
        clipped[i] = 32767;
    std::vector<int> touching = half_negative;
    touching[0] = -32768;  // one noise peak at the edge is no clipped capture
    WaveformPreamble byte = p;
    byte.format = 1;
    // With this reference a signed reading of 5000 gives (5000 - 32768) * 0.0001, about -2.78 V,
    // and -5000 lands lower still, so the whole capture is off the screen.
    WaveformPreamble unsigned_family = p;
    unsigned_family.y_reference = 32768;

    const struct {
        const char* what;
        std::vector<std::uint8_t> data;
        WaveformPreamble preamble;
        // The first flag reads the codes as signed, the second refuses a clipped capture. The same
        // clipped data passes with the second flag off.
        DecodeOptions options;
        std::string reason;
    } cases[] = {
        {"signed codes read as signed", word_codes(half_negative), p, {true, true}, ""},
        // Read as unsigned, every negative code lands far above the screen.
        {"signed codes read as unsigned",
         word_codes(half_negative),
         p,
         {false, true},
         "capture_misdecoded"},
        // A family whose codes are unsigned around 32768 read as signed.
        {"unsigned codes read as signed",
         word_codes(half_negative),
         unsigned_family,
         {true, true},
         "capture_misdecoded"},
        {"clipped save", word_codes(clipped), p, {true, true}, "capture_clipped"},
        {"clipped scaling read", word_codes(clipped), p, {true, false}, ""},
        {"one sample at the edge", word_codes(touching), p, {true, true}, ""},
        {"fewer samples than the preamble",
         word_codes(std::vector<int>(999, 0)),
         p,
         {},
         "capture_points_differ_block"},
        {"odd byte count",
         std::vector<std::uint8_t>(2001, 0),
         p,
         {},
         "capture_points_differ_block"},
        {"not WORD", word_codes(half_negative), byte, {}, "capture_not_word"},
    };
    // The block must match the preamble exactly. 2001 bytes hold 1000 whole words and one byte
    // over, so comparing whole words alone would miss the odd byte.
    for (const auto& c : cases)
        EXPECT_EQ(refusal_of([&] { decode_waveform(c.data, c.preamble, c.options); }), c.reason)
            << c.what;
}

}  // namespace
}  // namespace kesta::instruments::capture
