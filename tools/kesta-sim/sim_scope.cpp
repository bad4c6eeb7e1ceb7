/*
 * Answers an oscilloscope's commands from records of 16-bit codes that it takes from the shared
 * bench. The constructor registers settings and handlers; queries that need data go through
 * ensure_acquired(), which decides whether the held record still serves or acquire() must make a
 * new one. acquire() turns volts into codes together with the scale and offset they were made
 * with, and source_volts() turns them back for measurements, so clipping and code steps show in
 * the results. The peak table is the exception: it is computed from the bench's state and not from
 * a record. Fixed codes, once set, replace the record in waveform replies.
 */
#include <algorithm>
#include <cmath>

#include "kesta-sim/measurements.hpp"
#include "kesta-sim/screen_image.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace {

// The full code range spans these divisions: at 0.1 V per division the screen is 0.8 V high and
// one code is 0.8 / 65536, about 12.2 microvolts.
constexpr double SCREEN_DIVISIONS = 8.0;
constexpr double CODES = 65536.0;
constexpr std::size_t MIN_POINTS = 1000;
constexpr std::size_t MAX_POINTS = 64'000'000;
// The value a measurement answers when it has none.
constexpr const char* NO_VALUE = "9.9E+37";

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Expects trimmed upper-case text. The first name that matches decides, so a longer name must come
// before its own prefix: with "CHAN" first, "CHANNEL2" would leave "NEL2" and be refused. Exactly
// one digit from 1 to 4 may follow, so "CHAN12" is absent.
std::optional<int> suffix_after(const std::string& upper,
                                std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!starts_with(upper, name)) continue;
        const std::string digits = upper.substr(std::string_view(name).size());
        if (digits.size() != 1 || digits[0] < '1' || digits[0] > '4') return std::nullopt;
        return digits[0] - '0';
    }
    return std::nullopt;
}

// An IEEE 488.2 definite-length block of `data`.
std::string definite_block(const std::string& data) {
    // The header is '#', the number of length digits, then the length: 100 bytes start with
    // "#3100". The digit count has to be a single digit; a record of MAX_POINTS words is 128000000
    // bytes, nine digits, and still fits.
    const std::string length = std::to_string(data.size());
    std::string block;
    block.reserve(2 + length.size() + data.size());
    block += '#';
    block += std::to_string(length.size());
    block += length;
    block += data;
    return block;
}

}  // namespace

// Plain settings are only stored and read back by the handlers and helpers, under upper-case
// long-form keys such as "CHANNEL2:SCALE"; commands that check more or act at once get a handler
// of their own. The handlers capture this, which holds because an instrument cannot be copied.
SimScope::SimScope(Identity identity, std::shared_ptr<Bench> bench)
    : SimInstrument("scope", std::move(identity), std::move(bench)) {
    set_default_header(true);
    set_error_number_only();
    table_.add("SYSTem:HEADer", [this](const ScpiCall& call) -> std::optional<std::string> {
        // An argument that is not a flag leaves the header setting as it was and only queues an
        // error.
        if (const auto on = flag_value(call.arguments))
            header_on_ = *on;
        else
            push_error(-224, "Illegal parameter value");
        return std::nullopt;
    });
    table_.add("SYSTem:HEADer?",
               [this](const ScpiCall&) { return std::string(header_on_ ? "1" : "0"); });
    add_setting("WAVeform:STReaming", "1", Arg::Flag, false);
    add_setting("WAVeform:FORMat", "WORD");
    add_setting("WAVeform:BYTeorder", "LSBFirst");
    add_setting("WAVeform:SOURce", "CHANnel1");
    table_.add("WAVeform:DATA?",
               [this](const ScpiCall&) -> std::optional<std::string> { return waveform_block(); });
    // Null when the waveform source is not a channel, for example a function. Otherwise it may
    // start an acquisition, so that the scaling queries describe the same record as the data
    // query.
    auto channel_capture = [this]() -> const Capture* {
        const auto ch = channel_of(stored("WAVEFORM:SOURCE"));
        if (!ch) return nullptr;
        ensure_acquired();
        return &captures_[*ch - 1];
    };
    table_.add("WAVeform:YINCrement?", [this, channel_capture](const ScpiCall&) {
        const Capture* c = channel_capture();
        // yinc is still 0 in a capture that was never filled, as can happen with fixed codes,
        // where ensure_acquired() does nothing. Channel 1's present scale then serves, which also
        // keeps the division in the YORigin reply away from zero.
        const double yinc = c && c->yinc > 0 ? c->yinc : screen_yinc(1);
        return std::optional<std::string>(util::full_precision(yinc));
    });
    table_.add("WAVeform:YORigin?", [this, channel_capture](const ScpiCall&) {
        const Capture* c = channel_capture();
        const double yinc = c && c->yinc > 0 ? c->yinc : screen_yinc(1);
        const double off = c && c->yinc > 0 ? c->offset : offset(1);
        // The offset counted in codes: 0.1 V at 0.1 V per division is 8192. A reader gets volts as
        // (code - reference - origin) * increment, the same sum as in source_volts().
        return std::optional<std::string>(util::full_precision(off / yinc));
    });
    table_.add("WAVeform:YREFerence?", [this](const ScpiCall&) {
        // Has to agree with the coding in waveform_block(): signed codes are already 32768 lower,
        // so their reference is 0 and the volts come out the same.
        return std::optional<std::string>(signed_codes_ ? "0" : "32768");
    });
    table_.add("WAVeform:XINCrement?", [this](const ScpiCall&) {
        return std::optional<std::string>(
            util::full_precision(1.0 / stored_number("ACQUIRE:SRATE", 2e10)));
    });
    table_.add("WAVeform:POINts?", [this](const ScpiCall&) {
        ensure_acquired();
        return std::optional<std::string>(std::to_string(acquired_points_));
    });
    add_setting("ACQuire:MODE", "RTIMe", Arg::Text, false);
    add_setting("ACQuire:SRATe", "2E+10", Arg::Number);
    add_setting("ACQuire:POINts", "1000000", Arg::Number);
    add_setting("TIMebase:SCALe", "2E-05", Arg::Number);
    add_setting("TIMebase:POSition", "0", Arg::Number);
    add_setting("CHANnel#:DISPlay", "1", Arg::Flag);
    add_setting("CHANnel#:INPut", "DC");
    add_setting("CHANnel#:SCALe", "0.1", Arg::Number);
    add_setting("CHANnel#:OFFSet", "0", Arg::Number);
    table_.add("FUNCtion#:SUBTract", [this](const ScpiCall& call) -> std::optional<std::string> {
        const auto comma = call.arguments.find(',');
        // Both operands must name channels before the text is stored, since subtract_operands()
        // later dereferences them without a check.
        if (comma == std::string::npos || !channel_of(call.arguments.substr(0, comma)) ||
            !channel_of(call.arguments.substr(comma + 1))) {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        settings_[key_of("FUNCtion#:SUBTract", call)] = call.arguments;
        // Subtraction takes the place of an FFT set earlier on the same function.
        settings_.erase(key_of("FUNCtion#:FFTMagnitude", call));
        return std::nullopt;
    });
    add_setting("FUNCtion#:DISPlay", "0", Arg::Flag, false);
    add_setting("FUNCtion#:FFTMagnitude", "", Arg::Text, false);
    add_setting("FUNCtion#:FFT:CENTer", "200000000", Arg::Number);
    add_setting("FUNCtion#:FFT:SPAN", "400000000", Arg::Number);
    table_.add("FUNCtion#:FFT:PEAK:TABLe?",
               [this](const ScpiCall&) { return std::optional<std::string>(peak_table()); });
    add_setting("TRIGger:MODE", "EDGE", Arg::Text, false);
    add_setting("TRIGger:EDGE:SOURce", "CHANnel1");
    add_setting("TRIGger:EDGE:SLOPe", "POSitive");
    // The level belongs to a source, which comes first.
    table_.add("TRIGger:LEVel", [this](const ScpiCall& call) -> std::optional<std::string> {
        const auto comma = call.arguments.find(',');
        const auto ch = channel_of(call.arguments.substr(0, comma));
        // The missing comma is tested first: npos + 1 wraps to 0, and the whole argument would
        // otherwise be parsed as the level.
        if (comma == std::string::npos || !ch ||
            !parse_number(std::string_view(call.arguments).substr(comma + 1))) {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        // Each channel keeps its own level: "CHANnel2,0.05" stores "0.05" under
        // TRIGGER:LEVEL:CHANNEL2. vtime() reads the same key for the channel it triggers on.
        settings_["TRIGGER:LEVEL:CHANNEL" + std::to_string(*ch)] =
            std::string(util::trim(std::string_view(call.arguments).substr(comma + 1)));
        return std::nullopt;
    });
    table_.add("TRIGger:LEVel?", [this](const ScpiCall& call) -> std::optional<std::string> {
        // Without an argument the query is about the present edge source.
        const auto ch =
            channel_of(call.arguments.empty() ? stored("TRIGGER:EDGE:SOURCE") : call.arguments);
        if (!ch) {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        const std::string v = stored("TRIGGER:LEVEL:CHANNEL" + std::to_string(*ch));
        // A level that was never set reads as 0, the value vtime() also assumes.
        return v.empty() ? "0" : v;
    });
    add_setting("MARKer:MODE", "OFF", Arg::Text, false);
    add_setting("MARKer:X1Position", "0", Arg::Number);
    add_setting("MARKer:X2Position", "0", Arg::Number);
    table_.add("MEASure:VTIMe?", [this](const ScpiCall& call) { return vtime(call.arguments); });
    table_.add("DISPlay:DATA?", [this](const ScpiCall& call) -> std::optional<std::string> {
        const std::string format = util::ascii_upper(call.arguments);
        if (!format.empty() && format != "PNG") {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        ensure_acquired();
        static constexpr double colours[4][3] = {
            {1, 0.9, 0.1}, {0.2, 1, 0.3}, {0.3, 0.6, 1}, {1, 0.3, 1}};
        std::vector<ScreenTrace> traces;
        std::string caption = "KESTA  " + stored("TIMEBASE:SCALE") + " s/div";
        // The screen shows ten divisions of the time base from the record's
        // trigger point (a tenth into it).
        const std::size_t n = acquired_points_;
        const double fs = stored_number("ACQUIRE:SRATE", 2e10);
        // At 1E-06 s per division and 2E+10 samples per second the window is 200000 samples. The
        // default 2E-05 asks for 4000000 and is cut to the record's length.
        const auto window = static_cast<std::size_t>(
            std::clamp(10 * stored_number("TIMEBASE:SCALE", 2e-5) * fs, 100.0, double(n)));
        // Starts a tenth into the record unless the window would then run past its end. With
        // 1000000 points, a window of 200000 starts at 100000, while a window of the whole record
        // starts at 0.
        const std::size_t first = std::min(n / 10, n - std::min(n, window));
        for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch) {
            const auto& codes = captures_[ch - 1].codes;
            // A channel left out of the last acquisition has no codes and is not drawn, even if it
            // is displayed now.
            if (!displayed(ch) || codes.size() != n) continue;
            traces.push_back({std::span<const std::uint16_t>(codes).subspan(
                                  first, std::min(window, codes.size() - first)),
                              colours[ch - 1][0], colours[ch - 1][1], colours[ch - 1][2]});
            caption +=
                "   CH" + std::to_string(ch) + " " + util::full_precision(scale(ch)) + " V/div";
        }
        return definite_block(render_screen_png(traces, caption));
    });
    add_command("DIGitize", [this](const ScpiCall& call) {
        std::vector<int> channels;
        // A bad source queues an error but does not stop the others. Empty fields are passed over,
        // so no argument leaves the list empty and acquire() takes the displayed channels.
        for (const std::string_view source : util::split(call.arguments, ',')) {
            if (const auto ch = channel_of(source))
                channels.push_back(*ch);
            else if (!util::trim(source).empty())
                push_error(-224, "Illegal parameter value");
        }
        acquire(channels);
        // Stopping keeps this record: later queries answer from it, whatever happens to the
        // settings or the bench, until a new acquisition, RUN or a reset.
        running_ = false;
    });
    add_command("SINGle", [this](const ScpiCall&) {
        acquire();
        running_ = false;
    });
    // Acquires nothing itself; the next query that needs data finds out through ensure_acquired()
    // whether the record is out of date.
    add_command("RUN", [this](const ScpiCall&) { running_ = true; });
    add_command("STOP", [this](const ScpiCall&) { running_ = false; });
}

// Dropping acquired_ makes the next query acquire with the default settings. Fixed and signed
// codes are not instrument settings and stay as they were set.
void SimScope::on_reset() {
    running_ = true;
    acquired_ = false;
}

double SimScope::scale(int channel) const {
    return stored_number("CHANNEL" + std::to_string(channel) + ":SCALE", 0.1);
}

double SimScope::offset(int channel) const {
    return stored_number("CHANNEL" + std::to_string(channel) + ":OFFSET", 0.0);
}

// acquire() and ensure_acquired() both use this formula, so an unchanged scale gives exactly the
// same double and can be compared with !=.
double SimScope::screen_yinc(int channel) const {
    return SCREEN_DIVISIONS * scale(channel) / CODES;
}

bool SimScope::displayed(int channel) const {
    return stored_flag("CHANNEL" + std::to_string(channel) + ":DISPLAY");
}

std::size_t SimScope::record_points() const {
    // Clamped as a double before the cast, so a negative or huge request cannot overflow: 10
    // becomes 1000 and 1E+9 becomes 64000000.
    return static_cast<std::size_t>(
        std::clamp(stored_number("ACQUIRE:POINTS", 1e6), double(MIN_POINTS), double(MAX_POINTS)));
}

std::optional<std::pair<int, int>> SimScope::subtract_operands(int function) const {
    // Stored only once both channels were checked.
    const std::string sub = stored("FUNCTION" + std::to_string(function) + ":SUBTRACT");
    // A function that was never set to subtract has no stored comma.
    const auto comma = sub.find(',');
    if (comma == std::string::npos) return std::nullopt;
    return std::make_pair(*channel_of(sub.substr(0, comma)), *channel_of(sub.substr(comma + 1)));
}

std::optional<int> SimScope::channel_of(std::string_view source) const {
    return suffix_after(util::ascii_upper(util::trim(source)), {"CHANNEL", "CHAN"});
}

// Takes one acquisition on the bench and then reads each wanted channel from it, so the channels
// of a record belong together. Every channel passes through the loop, wanted or not, to leave no
// codes from an earlier record behind.
void SimScope::acquire(std::vector<int> channels) {
    if (channels.empty()) {
        for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch)
            if (displayed(ch)) channels.push_back(ch);
    }
    const double fs = std::clamp(stored_number("ACQUIRE:SRATE", 2e10), 1e6, 1e11);
    const std::size_t points = record_points();
    // Must come before the channel_volts() calls, which read out what was acquired here.
    bench_->acquire(fs, points, channels);
    scratch_.resize(points);
    for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch) {
        Capture& c = captures_[ch - 1];
        // Scale and offset are noted for unwanted channels too, because ensure_acquired() compares
        // all of them; a stale value there would make a running scope acquire again on every
        // query.
        c.yinc = screen_yinc(ch);
        c.offset = offset(ch);
        if (std::find(channels.begin(), channels.end(), ch) == channels.end()) {
            // Empty codes are the sign for "no data" that waveform_block() and the screen image
            // look for.
            c.codes.clear();
            continue;
        }
        bench_->channel_volts(ch, scratch_);
        c.codes.resize(points);
        // The screen's centre is at minus the offset; codes past its edges
        // clip. Single precision keeps the loop vectorised; a code is 1/65536
        // of the screen, far above its rounding.
        const float inv = static_cast<float>(1.0 / c.yinc);
        // The added half makes the truncating cast below round to the nearest code. At 0.1 V per
        // division and no offset, 0.1 V is 8192 codes above the centre: 40960.5, stored as 40960.
        const float zero = static_cast<float>(32768.0 + c.offset / c.yinc) + 0.5f;
        const float* v = scratch_.data();
        std::uint16_t* out = c.codes.data();
        for (std::size_t i = 0; i < points; ++i) {
            // Clipped while still a float, since casting a value outside the 16-bit range would be
            // undefined.
            const float code = std::min(std::max(v[i] * inv + zero, 0.0f), 65535.0f);
            out[i] = static_cast<std::uint16_t>(code);
        }
    }
    acquired_ = true;
    acquired_points_ = points;
    // Remembered so that ensure_acquired() can tell whether the bench changed after this record.
    bench_revision_ = bench_->revision;
}

void SimScope::ensure_acquired() {
    // Fixed codes stand in for a record, so nothing is acquired while they are set.
    if (!fixed_codes_.empty()) return;
    if (!acquired_ || (running_ && bench_revision_ != bench_->revision)) {
        acquire();
        return;
    }
    // A stopped scope keeps the record it has; only a missing one, handled above, makes it
    // acquire.
    if (!running_) return;
    // A running scope shows the present settings.
    const std::size_t points = record_points();
    bool changed = acquired_points_ != points;
    for (int ch = 1; ch <= SCOPE_CHANNELS && !changed; ++ch) {
        // Changing a channel from 0.1 to 0.2 V per division doubles its yinc and so calls for a
        // new record, in which a clipped signal may now fit the screen.
        changed =
            captures_[ch - 1].yinc != screen_yinc(ch) || captures_[ch - 1].offset != offset(ch);
    }
    if (changed) acquire();
}

// Sends the fixed codes if there are any, otherwise the source channel's record, in the format and
// byte order set. Trouble goes to the error queue, but the reader still gets a valid block,
// possibly an empty one, and need not time out.
std::string SimScope::waveform_block() {
    std::vector<std::uint16_t> local;
    const std::vector<std::uint16_t>* codes = &fixed_codes_;
    if (fixed_codes_.empty()) {
        const auto ch = channel_of(stored("WAVEFORM:SOURCE"));
        if (!ch) {
            push_error(-221, "Settings conflict");
            // A block with one length digit, 0, and so no data.
            return "#10";
        }
        ensure_acquired();
        codes = &captures_[*ch - 1].codes;
        if (codes->empty()) push_error(-230, "Data corrupt or stale");
    }
    const std::string format = util::ascii_upper(stored("WAVEFORM:FORMAT"));
    const bool msb_first = util::ascii_upper(stored("WAVEFORM:BYTEORDER")).rfind("MSBF", 0) == 0;
    std::string data;
    // BYTE keeps only the upper half of each code: the centre, 32768, is sent as 128, or as 0 when
    // signed. Any other format is sent as two-byte words.
    if (format == "BYTE") {
        data.resize(codes->size());
        for (std::size_t i = 0; i < codes->size(); ++i)
            data[i] = static_cast<char>(((*codes)[i] >> 8) ^ (signed_codes_ ? 0x80 : 0));
    } else {
        data.resize(codes->size() * 2);
        for (std::size_t i = 0; i < codes->size(); ++i) {
            // Flipping the top bit subtracts 32768 in two's complement: 40960 (0xA000) becomes
            // 8192 (0x2000), and 32767 becomes -1.
            const std::uint16_t c =
                signed_codes_ ? static_cast<std::uint16_t>((*codes)[i] ^ 0x8000) : (*codes)[i];
            const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            // 0xA000 goes out as 00 A0 with the low byte first and as A0 00 with MSBFirst.
            data[2 * i] = msb_first ? hi : lo;
            data[2 * i + 1] = msb_first ? lo : hi;
        }
    }
    // While streaming, the data come as an indefinite-length block.
    if (stored_flag("WAVEFORM:STREAMING")) return "#0" + data;
    // Only this form tells the reader the length; the streamed one above ends with the message.
    return definite_block(data);
}

// Absent means the source names no channel or usable function. A channel without data gives an
// empty vector instead, so callers must allow for no samples.
std::optional<std::vector<float>> SimScope::source_volts(std::string_view source) {
    ensure_acquired();
    // The reverse of the conversion in acquire(): code 40960 at 0.1 V per division and no offset
    // gives 0.1 V again. Clipped samples come back as the screen's edge.
    auto decode = [this](int ch) {
        const Capture& c = captures_[ch - 1];
        std::vector<float> v(c.codes.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>((c.codes[i] - 32768.0) * c.yinc - c.offset);
        return v;
    };
    const std::string upper = util::ascii_upper(util::trim(source));
    if (const auto ch = channel_of(upper)) return decode(*ch);
    const auto fn = suffix_after(upper, {"FUNCTION", "FUNC"});
    if (!fn) return std::nullopt;
    const auto operands = subtract_operands(*fn);
    if (!operands) return std::nullopt;
    auto a = decode(operands->first);
    const auto b = decode(operands->second);
    // Sizes differ when only one of the two channels was in the last acquisition; there is no
    // difference to form then.
    if (a.size() != b.size()) return std::nullopt;
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] -= b[i];
    return a;
}

// Takes "<time>[,<source>]" and measures the source at that time relative to an edge of the
// trigger source, both read from the scope's record.
std::optional<std::string> SimScope::vtime(const std::string& arguments) {
    const auto comma = arguments.find(',');
    const auto time = parse_number(std::string_view(arguments).substr(0, comma));
    if (!time) {
        push_error(-104, "Data type error");
        return std::nullopt;
    }
    // Without a source the measurement is on function 1.
    const std::string source =
        comma == std::string::npos ? "FUNCtion1" : arguments.substr(comma + 1);
    const auto volts = source_volts(source);
    const std::string trigger_source = stored("TRIGGER:EDGE:SOURCE");
    const auto trigger = source_volts(trigger_source);
    if (!volts || !trigger) {
        push_error(-224, "Illegal parameter value");
        return std::nullopt;
    }
    const auto ch = channel_of(trigger_source);
    // Levels are stored per channel, so a function as trigger source has none and is triggered at
    // 0.
    const std::string level_text =
        ch ? stored("TRIGGER:LEVEL:CHANNEL" + std::to_string(*ch)) : std::string();
    const double level = parse_number(level_text).value_or(0.0);
    // Every slope that does not begin with NEG counts as rising.
    const bool rising = util::ascii_upper(stored("TRIGGER:EDGE:SLOPE")).rfind("NEG", 0) != 0;
    const double fs = stored_number("ACQUIRE:SRATE", 2e10);
    // The last argument is the trigger point, a tenth into the record as on the screen: sample
    // 100000 of 1000000.
    const auto v = measure_vtime(*volts, *trigger, fs, level, rising, *time, volts->size() / 10);
    // A measurement without a result is a valid reply with a marker value, not an error in the
    // queue.
    return v ? util::full_precision(*v) : std::string(NO_VALUE);
}

// Builds the table from the bench's mode, impairments and disturber, without looking at a record.
// It is empty outside the dual-tone mode and when function 1 does not subtract the two wires of
// one pair.
std::string SimScope::peak_table() {
    if (bench_->mode.mode != TestMode::DualTone) return "";
    // The FFT's source is the differential of function 1: the pair on its channels.
    const auto operands = subtract_operands(1);
    if (!operands) return "";
    const ChannelWire& dp = bench_->fixture.wire(operands->first);
    const ChannelWire& dn = bench_->fixture.wire(operands->second);
    // Both channels must carry the same pair, the first its positive and the second its negative
    // wire. With dp on 1 and dn on 3, "CHAN1,CHAN3" passes and "CHAN3,CHAN1" gives an empty table.
    if (!dp.pair || dp.pair != dn.pair || dp.sign <= 0 || dn.sign >= 0) return "";
    return scope_peak_table(dual_tone_lines(bench_->rate, bench_->mode,
                                            bench_->impairments[dp.pair], bench_->disturber),
                            bench_->rng());
}

util::Json SimScope::state() const {
    util::Json out = SimInstrument::state();
    util::Json channels = util::Json::object();
    // Reports the present settings, which on a stopped scope may differ from those its record was
    // made with. Reading the state starts no acquisition.
    for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch)
        channels[std::to_string(ch)] = {{"scale", scale(ch)}, {"offset", offset(ch)}};
    out["channels"] = channels;
    out["running"] = running_;
    return out;
}

}  // namespace kesta::sim
