/*
 * Simulates an oscilloscope driven by text commands: the constructor registers settings and
 * handlers, and queries about the waveform are answered from records taken off a shared bench.
 * acquire() turns bench voltages into 16-bit codes per channel and keeps the scale, offset, rate
 * and start time they were made with, so the codes stay decodable after settings change on a
 * stopped scope. Handlers that read the record call ensure_acquired() first, which decides whether
 * the kept record still holds, and then cut it to the displayed window where needed. FFT peaks
 * take another path: they are computed from the bench's signal description, not from the record.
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

// The 65536 codes of a word span these eight divisions, so at 0.1 V/div the screen is 0.8 V high
// and one code is about 12.2 uV.
constexpr double SCREEN_DIVISIONS = 8.0;
constexpr double TIME_DIVISIONS = 10.0;
constexpr double WORD_CODES = 65536.0;
// Limits of the record length, applied to automatic and manual memory depth alike.
constexpr std::size_t MIN_POINTS = 1000;
constexpr std::size_t MAX_POINTS = 64'000'000;
constexpr double MAX_SAMPLE_RATE = 4e10;
// A measurement that cannot be made answers this ("no value").
constexpr const char* NO_VALUE = "9.99999E+37";
// An averaged acquisition sums at most this many records (the simulator's cost).
constexpr int MAX_AVERAGED_RECORDS = 4;
// Instrument time of an acquisition beyond its record: processing per point.
constexpr double PROCESSING_S_PER_POINT = 2e-9;

bool starts_with(const std::string& text, std::string_view prefix) {
    // With 0 as the last allowed start position, rfind tests only the beginning of the text and
    // does not scan the rest.
    return text.rfind(prefix, 0) == 0;
}

// Gives the channel or function number 1..4 behind one of the names. The first name that matches
// decides, so a long form must be listed before its short form: with "CHAN" first, "CHANNEL3"
// would leave "NEL3" and be refused. `upper` must already be in upper case.
std::optional<int> suffix_after(const std::string& upper,
                                std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!starts_with(upper, name)) continue;
        const std::string digits = upper.substr(std::string_view(name).size());
        // Exactly one digit may follow, so "CHAN", "CHAN12" and "CHAN5" are all refused.
        if (digits.size() != 1 || digits[0] < '1' || digits[0] > '4') return std::nullopt;
        return digits[0] - '0';
    }
    return std::nullopt;
}

// An IEEE 488.2 definite-length block of `data`.
std::string definite_block(const std::string& data) {
    // The header is '#', the number of length digits, then the length: 2000 bytes of data give
    // "#42000" before the data.
    const std::string length = std::to_string(data.size());
    std::string block;
    block.reserve(2 + length.size() + data.size());
    block += '#';
    block += std::to_string(length.size());
    block += length;
    block += data;
    return block;
}

// Where the time base's reference point sits on the screen, as a fraction
// of its width from the left.
double reference_fraction(const std::string& reference) {
    // Both short and long forms are accepted through the prefix. Left and right sit one of the ten
    // divisions in from the edge; anything else counts as the centre.
    const std::string r = util::ascii_upper(reference);
    if (starts_with(r, "LEFT")) return 0.1;
    if (starts_with(r, "RIGH")) return 0.9;
    return 0.5;
}

// Joins the values with commas inside one pair of quotes. The peak queries answer NO_VALUE for an
// empty list and do not call this.
std::string quoted_list(const std::vector<double>& values) {
    std::string out = "\"";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += util::full_precision(values[i]);
    }
    return out + "\"";
}

}  // namespace

// Settings registered here are read back elsewhere through stored() under upper-case long-form
// keys without the optional [:ANALog] node, for example "ACQUIRE:SRATE". A renamed command
// therefore needs the same change in each reader and in apply_leftover().
SimScope::SimScope(Identity identity, std::shared_ptr<Bench> bench)
    : SimInstrument("scope", std::move(identity), std::move(bench)) {
    set_default_header(true);
    set_error_number_only();
    table_.add("SYSTem:HEADer", [this](const ScpiCall& call) -> std::optional<std::string> {
        if (const auto on = flag_value(call.arguments))
            header_on_ = *on;
        else
            push_error(-224, "Illegal parameter value");
        return std::nullopt;
    });
    table_.add("SYSTem:HEADer?",
               [this](const ScpiCall&) { return std::string(header_on_ ? "1" : "0"); });
    add_setting("WAVeform:STReaming", "1", Arg::Flag);
    add_setting("WAVeform:FORMat", "WORD");
    add_setting("WAVeform:BYTeorder", "MSBFirst");
    add_setting("WAVeform:SOURce", "CHANnel1");
    add_setting("WAVeform:VIEW", "MAIN");
    table_.add("WAVeform:DATA?",
               [this](const ScpiCall&) -> std::optional<std::string> { return waveform_block(); });
    table_.add("WAVeform:PREamble?",
               [this](const ScpiCall&) -> std::optional<std::string> { return preamble(); });
    // Gives the capture of the selected waveform source, up to date, or null if the source is not
    // a channel. The pointer refers to the member array, whose codes the next acquisition
    // overwrites.
    auto source_capture = [this]() -> const Capture* {
        const auto ch = channel_of(stored("WAVEFORM:SOURCE"));
        if (!ch) return nullptr;
        ensure_acquired();
        return &captures_[*ch - 1];
    };
    table_.add("WAVeform:YINCrement?", [this, source_capture](const ScpiCall&) {
        const Capture* c = source_capture();
        // The increment kept with the capture comes first, because on a stopped scope the channel
        // scale may have changed since the codes were made. Channel 1's present setting stands in
        // when there is no capture to ask.
        double yinc = c && c->yinc > 0 ? c->yinc : screen_yinc(1);
        // A byte is the upper half of a word code, so one byte step is worth 256 word steps: 3.125
        // mV instead of 12.2 uV at 0.1 V/div.
        if (util::ascii_upper(stored("WAVEFORM:FORMAT")) == "BYTE") yinc *= 256;
        return std::optional<std::string>(util::full_precision(yinc));
    });
    table_.add("WAVeform:YORigin?", [this, source_capture](const ScpiCall&) {
        const Capture* c = source_capture();
        return std::optional<std::string>(
            util::full_precision(c && c->yinc > 0 ? c->offset : offset(1)));
    });
    table_.add("WAVeform:XINCrement?", [this](const ScpiCall&) {
        // The rate is that of the record, which exists only once something has been acquired,
        // hence the call before it is read.
        ensure_acquired();
        return std::optional<std::string>(util::full_precision(1.0 / acquired_rate_));
    });
    table_.add("WAVeform:XORigin?", [this](const ScpiCall&) {
        ensure_acquired();
        // Time of the first point that is sent, not of the record's first point; the two differ
        // when the view cuts off the beginning of the record.
        return std::optional<std::string>(
            util::full_precision(acquired_start_ + view_range().first / acquired_rate_));
    });
    table_.add("WAVeform:POINts?", [this](const ScpiCall&) {
        ensure_acquired();
        // Uses the same range as waveform_block(), so that the count matches the points in the
        // data block.
        const auto [first, end] = view_range();
        return std::optional<std::string>(std::to_string(end - first));
    });
    add_setting("ACQuire:MODE", "RTIMe");
    add_setting("ACQuire:SRATe[:ANALog]", "2E+10", Arg::Number);
    add_setting("ACQuire:SRATe[:ANALog]:AUTO", "1", Arg::Flag);
    add_setting("ACQuire:POINts[:ANALog]", "1000000", Arg::Number);
    add_setting("ACQuire:POINts[:ANALog]:AUTO", "1", Arg::Flag);
    add_setting("ACQuire:AVERage", "0", Arg::Flag);
    add_setting("ACQuire:AVERage:COUNt", "16", Arg::Number);
    add_setting("ACQuire:COMPlete", "100", Arg::Number);
    add_setting("TIMebase:SCALe", "2E-05", Arg::Number);
    add_setting("TIMebase:POSition", "0", Arg::Number);
    add_setting("TIMebase:REFerence", "CENTer");
    add_setting("CHANnel#:DISPlay", "1", Arg::Flag);
    add_setting("CHANnel#:INPut", "DC");
    add_setting("CHANnel#:SCALe", "0.1", Arg::Number);
    add_setting("CHANnel#:OFFSet", "0", Arg::Number);
    table_.add("FUNCtion#:SUBTract", [this](const ScpiCall& call) -> std::optional<std::string> {
        const auto comma = call.arguments.find(',');
        // Both operands are checked before anything is stored, since subtract_operands()
        // dereferences the parsed channels without another test. A third operand is refused too:
        // "CHAN1,CHAN2,CHAN3" leaves "2,CHAN3" behind the second name, which is not a single
        // digit.
        if (comma == std::string::npos || !channel_of(call.arguments.substr(0, comma)) ||
            !channel_of(call.arguments.substr(comma + 1))) {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        settings_[key_of("FUNCtion#:SUBTract", call)] = call.arguments;
        // A function that becomes a difference drops the FFT operand it was given earlier.
        settings_.erase(key_of("FUNCtion#:FFTMagnitude", call));
        return std::nullopt;
    });
    add_setting("FUNCtion#:DISPlay", "0", Arg::Flag);
    add_setting("FUNCtion#:FFTMagnitude", "");
    add_setting("FUNCtion#:FFT:FREQuency", "200000000", Arg::Number);
    add_setting("FUNCtion#:FFT:SPAN", "400000000", Arg::Number);
    add_setting("FUNCtion#:FFT:WINDow", "HANNing");
    add_setting("FUNCtion#:FFT:RESolution", "100000", Arg::Number);
    add_setting("FUNCtion#:FFT:PEAK:STATe", "0", Arg::Flag);
    add_setting("FUNCtion#:FFT:PEAK:COUNt", "10", Arg::Number);
    add_setting("FUNCtion#:FFT:PEAK:LEVel", "-60", Arg::Number);
    // Peaks as the instrument lists them: quoted, strongest first.
    table_.add("FUNCtion#:FFT:PEAK:FREQuency?", [this](const ScpiCall& call) {
        std::vector<double> f;
        // Frequencies and magnitudes are listed from the same fft_peaks() order, so the n-th
        // entries of the two answers belong to one line.
        for (const auto& l : fft_peaks(call.suffixes[0]))
            f.push_back(l.frequency_hz);
        return std::optional<std::string>(f.empty() ? NO_VALUE : quoted_list(f));
    });
    table_.add("FUNCtion#:FFT:PEAK:MAGNitude?", [this](const ScpiCall& call) {
        std::vector<double> m;
        // Rounded to a hundredth of a dB: -12.3456 is listed as -12.35.
        for (const auto& l : fft_peaks(call.suffixes[0]))
            m.push_back(std::round(line_dbm(l) * 100) / 100);
        return std::optional<std::string>(m.empty() ? NO_VALUE : quoted_list(m));
    });
    add_setting("TRIGger:MODE", "EDGE");
    add_setting("TRIGger:EDGE:SOURce", "CHANnel1");
    add_setting("TRIGger:EDGE:SLOPe", "POSitive");
    // The level belongs to a source, which comes first.
    table_.add("TRIGger:LEVel", [this](const ScpiCall& call) -> std::optional<std::string> {
        const auto comma = call.arguments.find(',');
        // Without a comma, substr takes the whole text; the missing comma is then caught by the
        // next test.
        const auto ch = channel_of(call.arguments.substr(0, comma));
        if (comma == std::string::npos || !ch ||
            !parse_number(std::string_view(call.arguments).substr(comma + 1))) {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        // Kept under a key per channel, so each source has its own level: "CHANnel3, 0.25" stores
        // "0.25" for channel 3. vtime() reads the same key.
        settings_["TRIGGER:LEVEL:CHANNEL" + std::to_string(*ch)] =
            std::string(util::trim(std::string_view(call.arguments).substr(comma + 1)));
        return std::nullopt;
    });
    table_.add("TRIGger:LEVel?", [this](const ScpiCall& call) -> std::optional<std::string> {
        // Without an argument the answer is for the channel that triggers at present.
        const auto ch =
            channel_of(call.arguments.empty() ? stored("TRIGGER:EDGE:SOURCE") : call.arguments);
        if (!ch) {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        const std::string v = stored("TRIGGER:LEVEL:CHANNEL" + std::to_string(*ch));
        // A channel whose level was never set answers 0, the same value vtime() falls back on.
        return v.empty() ? "0" : v;
    });
    add_setting("MARKer:MODE", "OFF");
    add_setting("MARKer:X1Position", "0", Arg::Number);
    add_setting("MARKer:X2Position", "0", Arg::Number);
    table_.add("MEASure:VTIMe?", [this](const ScpiCall& call) { return vtime(call.arguments); });
    // PNG[,SCReen[,ON|OFF[,NORMal|INVert]]]
    table_.add("DISPlay:DATA?", [this](const ScpiCall& call) -> std::optional<std::string> {
        const auto args = util::split(call.arguments, ',');
        const std::string format = util::ascii_upper(util::trim(args.empty() ? "" : args[0]));
        // Only the format is interpreted; the other arguments are accepted up to a total of four
        // and do not change the image. No format at all means PNG.
        if ((!format.empty() && format != "PNG") || args.size() > 4) {
            push_error(-224, "Illegal parameter value");
            return std::nullopt;
        }
        ensure_acquired();
        static constexpr double colours[4][3] = {
            {1, 0.9, 0.1}, {0.2, 1, 0.3}, {0.3, 0.6, 1}, {1, 0.3, 1}};
        std::vector<ScreenTrace> traces;
        std::string caption = "KESTA  " + stored("TIMEBASE:SCALE") + " s/div";
        const std::size_t n = acquired_points_;
        const Window w = displayed_window();
        // Turns the displayed window into record indexes, clamped to the record because a short
        // record may not fill the screen. The end is clamped to at least the first index, so the
        // length below cannot go negative.
        const auto first = static_cast<std::size_t>(
            std::clamp((w.from - acquired_start_) * acquired_rate_, 0.0, double(n)));
        const auto end = static_cast<std::size_t>(
            std::clamp((w.to - acquired_start_) * acquired_rate_, double(first), double(n)));
        for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch) {
            const auto& codes = captures_[ch - 1].codes;
            // A channel that was not captured has no codes, so its size differs from the record's
            // and it is skipped; the subspan below would otherwise reach past the end.
            if (!displayed(ch) || codes.size() != n || end <= first) continue;
            traces.push_back({std::span<const std::int16_t>(codes).subspan(first, end - first),
                              colours[ch - 1][0], colours[ch - 1][1], colours[ch - 1][2]});
            caption +=
                "   CH" + std::to_string(ch) + " " + util::full_precision(scale(ch)) + " V/div";
        }
        return definite_block(render_screen_png(traces, caption));
    });
    // Blocks until the acquisition has ended; *OPC? after it answers then.
    add_command("DIGitize", [this](const ScpiCall& call) {
        std::vector<int> channels;
        for (const std::string_view source : util::split(call.arguments, ',')) {
            // An unknown source raises an error but does not stop the command: the remaining
            // channels are still acquired. If none is left, acquire() takes the displayed ones.
            if (const auto ch = channel_of(source))
                channels.push_back(*ch);
            else if (!util::trim(source).empty())
                push_error(-224, "Illegal parameter value");
        }
        acquire(channels);
        // Stopping freezes the record: ensure_acquired() then keeps it although settings or the
        // bench change.
        running_ = false;
        // The data are already computed at this point; this only makes the instrument appear busy
        // for as long as the acquisition would take.
        occupy(acquisition_time());
        hold_replies();
    });
    // Does not block: :ASTate? tells when it is done.
    add_command("SINGle", [this](const ScpiCall&) {
        acquire();
        running_ = false;
        occupy(acquisition_time());
    });
    table_.add("ASTate?", [this](const ScpiCall&) {
        // A running scope reports ARM without regard to the busy time; a stopped one reports ADONE
        // once that time has passed and TRIG before.
        if (running_) return std::string("ARM");
        return std::string(SimClock::now() >= busy_until() ? "ADONE" : "TRIG");
    });
    // Takes no record itself. The next query that needs data acquires one if the settings or the
    // bench have changed.
    add_command("RUN", [this](const ScpiCall&) { running_ = true; });
    add_command("STOP", [this](const ScpiCall&) { running_ = false; });
}

void SimScope::on_reset() {
    // Forgetting the record makes the next query that needs one acquire afresh, with the settings
    // in force after the reset.
    running_ = true;
    acquired_ = false;
}

// Writes straight into the settings map, past the command handlers and their checks, so keys and
// values must already have the form the readers expect. Averaging, completion, time reference and
// waveform format end up different from the defaults registered in the constructor; the other
// settings coincide with them.
void SimScope::apply_leftover() {
    settings_["ACQUIRE:AVERAGE"] = "1";
    settings_["ACQUIRE:POINTS:AUTO"] = "1";
    settings_["ACQUIRE:SRATE:AUTO"] = "1";
    settings_["ACQUIRE:COMPLETE"] = "50";
    settings_["TIMEBASE:REFERENCE"] = "RIGHt";
    settings_["WAVEFORM:FORMAT"] = "BYTE";
    settings_["WAVEFORM:STREAMING"] = "1";
    settings_["WAVEFORM:VIEW"] = "MAIN";
    header_on_ = true;
}

double SimScope::scale(int channel) const {
    return stored_number("CHANNEL" + std::to_string(channel) + ":SCALE", 0.1);
}

double SimScope::offset(int channel) const {
    return stored_number("CHANNEL" + std::to_string(channel) + ":OFFSET", 0.0);
}

// Volts per word code at the present scale. acquire() keeps a copy with each capture, and
// ensure_acquired() compares the two to notice a changed scale.
double SimScope::screen_yinc(int channel) const {
    return SCREEN_DIVISIONS * scale(channel) / WORD_CODES;
}

bool SimScope::displayed(int channel) const {
    return stored_flag("CHANNEL" + std::to_string(channel) + ":DISPLAY");
}

double SimScope::sample_rate() const {
    // Automatic rate is the maximum whatever the time base; a manual rate is held between 1 MSa/s
    // and that maximum.
    if (stored_flag("ACQUIRE:SRATE:AUTO")) return MAX_SAMPLE_RATE;
    return std::clamp(stored_number("ACQUIRE:SRATE", 2e10), 1e6, MAX_SAMPLE_RATE);
}

std::size_t SimScope::record_points() const {
    // Automatic memory depth fills the screen, whatever was asked.
    const double asked =
        stored_flag("ACQUIRE:POINTS:AUTO")
            ? TIME_DIVISIONS * stored_number("TIMEBASE:SCALE", 2e-5) * sample_rate()
            : stored_number("ACQUIRE:POINTS", 1e6);
    // At 20 us/div with automatic rate and depth, 200 us at 40 GSa/s ask for 8,000,000 points,
    // which lies within the limits.
    return static_cast<std::size_t>(std::clamp(asked, double(MIN_POINTS), double(MAX_POINTS)));
}

SimScope::Window SimScope::displayed_window() const {
    const double width = TIME_DIVISIONS * stored_number("TIMEBASE:SCALE", 2e-5);
    const double reference = stored_number("TIMEBASE:POSITION", 0.0);
    // The position is the time at the reference point, and the fraction says how much of the width
    // lies before it. At 20 us/div and position 0, the centre gives -100 to 100 us, left -20 to
    // 180 us and right -180 to 20 us.
    const double from = reference - reference_fraction(stored("TIMEBASE:REFERENCE")) * width;
    return {from, from + width};
}

double SimScope::record_start() const {
    // The record is centred on the displayed window.
    const Window w = displayed_window();
    // The record may be longer or shorter than the window. One million points at 20 GSa/s last 50
    // us, so around a window centred on 0 they start at -25 us.
    return (w.from + w.to) / 2 - static_cast<double>(record_points()) / sample_rate() / 2;
}

SimClock::duration SimScope::acquisition_time() const {
    // Time is charged for the full averaging count, although acquire() sums only a few records.
    // For 8,000,000 points at 40 GSa/s a record takes 0.2 ms plus 16 ms of processing, 16.2 ms in
    // all, and sixteen of them about 259 ms.
    const double records = stored_flag("ACQUIRE:AVERAGE")
                               ? std::max(1.0, stored_number("ACQUIRE:AVERAGE:COUNT", 16))
                               : 1.0;
    const double points = static_cast<double>(record_points());
    const double seconds = records * (points / sample_rate() + points * PROCESSING_S_PER_POINT);
    return std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<std::pair<int, int>> SimScope::subtract_operands(int function) const {
    // Stored only once both channels were checked.
    const std::string sub = stored("FUNCTION" + std::to_string(function) + ":SUBTRACT");
    const auto comma = sub.find(',');
    if (comma == std::string::npos) return std::nullopt;
    return std::make_pair(*channel_of(sub.substr(0, comma)), *channel_of(sub.substr(comma + 1)));
}

// Ignores case and surrounding blanks. Anything but channel 1..4 gives no value, which lets
// callers go on to try a function name or report an error.
std::optional<int> SimScope::channel_of(std::string_view source) const {
    return suffix_after(util::ascii_upper(util::trim(source)), {"CHANNEL", "CHAN"});
}

// Takes new records from the bench and replaces all captures together with the record's rate,
// length and start. The list is taken by value because an empty one is filled in here with the
// displayed channels.
void SimScope::acquire(std::vector<int> channels) {
    if (channels.empty()) {
        for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch)
            if (displayed(ch)) channels.push_back(ch);
    }
    const double fs = sample_rate();
    const std::size_t points = record_points();
    // An averaging scope sums records; of a device that is not locked to the
    // trigger, that is no longer its waveform.
    const int records =
        stored_flag("ACQUIRE:AVERAGE")
            ? std::clamp(static_cast<int>(stored_number("ACQUIRE:AVERAGE:COUNT", 16)), 1,
                         MAX_AVERAGED_RECORDS)
            : 1;
    scratch_.resize(points);
    std::array<std::vector<float>, SCOPE_CHANNELS> volts;
    for (int r = 0; r < records; ++r) {
        // Each averaged record is a fresh acquisition, made before the voltages of its channels
        // are read, so signals not locked to the trigger shift between records and partly cancel.
        bench_->acquire(fs, points, channels);
        for (int ch : channels) {
            auto& v = volts[ch - 1];
            bench_->channel_volts(ch, scratch_);
            if (r == 0) {
                v.assign(scratch_.begin(), scratch_.end());
            } else {
                for (std::size_t i = 0; i < points; ++i)
                    v[i] += scratch_[i];
            }
        }
    }
    for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch) {
        Capture& c = captures_[ch - 1];
        // Scale and offset are noted even for channels left out of this acquisition. Otherwise a
        // running scope would see an outdated value on them and acquire again at each query.
        c.yinc = screen_yinc(ch);
        c.offset = offset(ch);
        if (std::find(channels.begin(), channels.end(), ch) == channels.end()) {
            // Old codes must not outlive the record they came from; an empty list is how the
            // readers recognise a channel without data.
            c.codes.clear();
            continue;
        }
        c.codes.resize(points);
        // The channel offset is the voltage at the screen's centre, code 0;
        // codes past the screen's edges clip. Single precision keeps the
        // loop vectorised; a code is 1/65536 of the screen, far above its
        // rounding.
        const float inv = static_cast<float>(1.0 / (c.yinc * records));
        // At 0.1 V/div and offset 0, an input of 0.1 V becomes code 8192; with an offset of 0.1 V
        // the same input becomes 0. The division by the record count is part of the factor above,
        // so the sum of the records turns into their mean.
        const float zero = static_cast<float>(-c.offset / c.yinc);
        const float* v = volts[ch - 1].data();
        std::int16_t* out = c.codes.data();
        for (std::size_t i = 0; i < points; ++i) {
            const float code =
                std::nearbyint(std::min(std::max(v[i] * inv + zero, -32768.0f), 32767.0f));
            // The limits must be applied before this cast, since converting a float outside the
            // range of int16_t is undefined.
            out[i] = static_cast<std::int16_t>(code);
        }
    }
    acquired_ = true;
    acquired_points_ = points;
    acquired_rate_ = fs;
    // Computed from the settings used for this record and then kept, because record_start()
    // follows later changes of the time base.
    acquired_start_ = record_start();
    bench_revision_ = bench_->revision;
}

// Call before reading captures_ or the acquired_ members. A stopped scope keeps its record, but
// acquires once if it has none; a running one renews it when the bench or the relevant settings
// have changed.
void SimScope::ensure_acquired() {
    // Fixed codes replace the captured waveform: their count sets the record length, and no
    // acquisition takes place.
    if (!fixed_codes_.empty()) {
        acquired_points_ = fixed_codes_.size();
        acquired_rate_ = sample_rate();
        return;
    }
    if (!acquired_ || (running_ && bench_revision_ != bench_->revision)) {
        acquire();
        return;
    }
    if (!running_) return;
    // A running scope shows the present settings.
    bool changed = acquired_points_ != record_points() || acquired_rate_ != sample_rate() ||
                   acquired_start_ != record_start();
    // Exact comparison works here because both sides come from the same functions, so they differ
    // only after a setting has changed. The search ends at the first difference.
    for (int ch = 1; ch <= SCOPE_CHANNELS && !changed; ++ch) {
        changed =
            captures_[ch - 1].yinc != screen_yinc(ch) || captures_[ch - 1].offset != offset(ch);
    }
    if (changed) acquire();
}

// Half-open range of record indexes to report. For a record of one million points at 20 GSa/s
// starting at -25 us and a window from -5 to 5 us, it is 400000 to 600000. Relies on the acquired_
// members, so ensure_acquired() must have run.
std::pair<std::size_t, std::size_t> SimScope::view_range() const {
    const std::size_t n = acquired_points_;
    if (!fixed_codes_.empty() || util::ascii_upper(stored("WAVEFORM:VIEW")) == "ALL") return {0, n};
    const Window w = displayed_window();
    const auto first = static_cast<std::size_t>(
        std::clamp(std::round((w.from - acquired_start_) * acquired_rate_), 0.0, double(n)));
    const auto end = static_cast<std::size_t>(std::clamp(
        std::round((w.to - acquired_start_) * acquired_rate_), double(first), double(n)));
    return {first, end};
}

std::string SimScope::waveform_block() {
    std::vector<std::int16_t> codes;
    if (fixed_codes_.empty()) {
        const auto ch = channel_of(stored("WAVEFORM:SOURCE"));
        if (!ch) {
            push_error(-221, "Settings conflict");
            // An empty definite-length block: one length digit, and the length 0. The reader still
            // gets a well-formed reply besides the error.
            return "#10";
        }
        ensure_acquired();
        const auto& all = captures_[*ch - 1].codes;
        // The channel was not part of the last acquisition. The reply is still a block, with no
        // data in it.
        if (all.empty()) push_error(-230, "Data corrupt or stale");
        const auto [first, end] = view_range();
        // The range belongs to the whole record, so it is applied only if this channel's codes
        // reach that far.
        if (end <= all.size()) codes.assign(all.begin() + first, all.begin() + end);
    } else {
        ensure_acquired();
        codes = fixed_codes_;
    }
    const std::string format = util::ascii_upper(stored("WAVEFORM:FORMAT"));
    // The prefix covers both MSBF and MSBFirst; any other value sends the low byte first.
    const bool msb_first = util::ascii_upper(stored("WAVEFORM:BYTEORDER")).rfind("MSBF", 0) == 0;
    std::string data;
    // Keeps the upper byte, sign included: code 8192 is sent as 32 and -1 stays -1. Byte order has
    // no meaning in this format.
    if (format == "BYTE") {
        data.resize(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i)
            data[i] = static_cast<char>(codes[i] >> 8);
    } else {
        data.resize(codes.size() * 2);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            // Going through the unsigned type gives the two's complement bits, so -2 is split into
            // FF and FE. Code 0x1234 goes out as 12 34 with the high byte first, otherwise as 34
            // 12.
            const auto c = static_cast<std::uint16_t>(codes[i]);
            const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            data[2 * i] = msb_first ? hi : lo;
            data[2 * i + 1] = msb_first ? lo : hi;
        }
    }
    // While streaming, the data come as an indefinite-length block.
    if (stored_flag("WAVEFORM:STREAMING")) return "#0" + data;
    return definite_block(data);
}

// Describes the block that waveform_block() sends, in one comma-separated line. A source that is
// not a channel is described as channel 1.
std::string SimScope::preamble() {
    ensure_acquired();
    const auto ch = channel_of(stored("WAVEFORM:SOURCE")).value_or(1);
    const Capture& c = captures_[ch - 1];
    const bool byte = util::ascii_upper(stored("WAVEFORM:FORMAT")) == "BYTE";
    const double yinc = (c.yinc > 0 ? c.yinc : screen_yinc(ch)) * (byte ? 256 : 1);
    const double yorigin = c.yinc > 0 ? c.offset : offset(ch);
    const bool averaging = stored_flag("ACQUIRE:AVERAGE");
    const auto [first, end] = view_range();
    const Window w = displayed_window();
    const double s = scale(ch);
    // Fields are identified by position alone, so their order and number must stay. Increments and
    // origins come from the capture, while the display fields use the present time base and scale:
    // at 0.1 V/div and origin 0 the vertical range is 0.8 V, starting at -0.4 V.
    const std::vector<std::string> fields = {
        byte ? "1" : "2",
        averaging ? "2" : "1",
        std::to_string(end - first),
        averaging ? util::full_precision(stored_number("ACQUIRE:AVERAGE:COUNT", 16)) : "1",
        util::full_precision(1.0 / acquired_rate_),
        util::full_precision(acquired_start_ + first / acquired_rate_),
        "0",
        util::full_precision(yinc),
        util::full_precision(yorigin),
        "0",
        util::ascii_upper(stored("CHANNEL" + std::to_string(ch) + ":INPUT")) == "DC50" ? "2" : "1",
        util::full_precision(w.to - w.from),
        util::full_precision(w.from),
        util::full_precision(SCREEN_DIVISIONS * s),
        util::full_precision(yorigin - SCREEN_DIVISIONS / 2 * s),
        "\"01 JAN 2025\"",
        "\"00:00:00:00\"",
        "\"KSIM\"",
        "0",
        stored("ACQUIRE:COMPLETE"),
        "2",
        "1",
    };
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) out += ',';
        out += f;
    }
    return out;
}

// Gives a channel, or a function that is a difference of two, in volts over the whole record.
// Values are decoded from the stored codes, so rounding and clipping at the screen's edges carry
// over. An uncaptured channel gives an empty list; an unknown source gives no value.
std::optional<std::vector<float>> SimScope::source_volts(std::string_view source) {
    ensure_acquired();
    auto decode = [this](int ch) {
        const Capture& c = captures_[ch - 1];
        std::vector<float> v(c.codes.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>(c.codes[i] * c.yinc + c.offset);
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
    // The lengths differ when only one of the operands was captured, and then there is no
    // difference to form.
    if (a.size() != b.size()) return std::nullopt;
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] -= b[i];
    return a;
}

// Answers the voltage of a source at a time, given as "time[,source]", with function 1 as the
// default source. Arguments that cannot be used raise an error without a reply, while a valid
// question without a result answers NO_VALUE.
std::optional<std::string> SimScope::vtime(const std::string& arguments) {
    const auto comma = arguments.find(',');
    const auto time = parse_number(std::string_view(arguments).substr(0, comma));
    if (!time) {
        push_error(-104, "Data type error");
        return std::nullopt;
    }
    const std::string source =
        comma == std::string::npos ? "FUNCtion1" : arguments.substr(comma + 1);
    const auto volts = source_volts(source);
    const std::string trigger_source = stored("TRIGGER:EDGE:SOURCE");
    const auto trigger = source_volts(trigger_source);
    if (!volts || !trigger) {
        push_error(-224, "Illegal parameter value");
        return std::nullopt;
    }
    // Measured on the displayed part of the record only.
    const Window w = displayed_window();
    if (*time < w.from || *time > w.to || volts->empty()) return std::string(NO_VALUE);
    const auto ch = channel_of(trigger_source);
    // Levels exist for channels only; with a function as trigger source the level falls back to 0.
    const std::string level_text =
        ch ? stored("TRIGGER:LEVEL:CHANNEL" + std::to_string(*ch)) : std::string();
    const double level = parse_number(level_text).value_or(0.0);
    const bool rising = util::ascii_upper(stored("TRIGGER:EDGE:SLOPE")).rfind("NEG", 0) != 0;
    // The trigger is at time 0, so its index is the distance from the record's start: a start of
    // -25 us at 20 GSa/s puts it at 500000. A record that does not contain time 0 has no value,
    // and the test also keeps the later cast to an unsigned index in range.
    const double trigger_at = -acquired_start_ * acquired_rate_;
    if (trigger_at < 0 || trigger_at >= static_cast<double>(volts->size()))
        return std::string(NO_VALUE);
    const auto v = measure_vtime(*volts, *trigger, acquired_rate_, level, rising, *time,
                                 static_cast<std::size_t>(trigger_at));
    return v ? util::full_precision(*v) : std::string(NO_VALUE);
}

// Lists the lines of the dual-tone signal that pass the span and level settings, strongest first.
// Nothing is listed unless the peak search is on and the bench is in its dual-tone mode.
std::vector<SpectralLine> SimScope::fft_peaks(int function) {
    const std::string f = "FUNCTION" + std::to_string(function) + ":FFT:";
    if (!stored_flag(f + "PEAK:STATE") || bench_->mode.mode != TestMode::DualTone) return {};
    // The FFT's operand is a difference of two channels: the pair on them.
    const std::string operand = stored("FUNCTION" + std::to_string(function) + ":FFTMAGNITUDE");
    // Two steps lead to the wires: the FFT names a function, and that function must be a
    // difference of two channels.
    const auto fn = suffix_after(util::ascii_upper(operand), {"FUNCTION", "FUNC"});
    const auto operands = fn ? subtract_operands(*fn) : std::nullopt;
    if (!operands) return {};
    const ChannelWire& dp = bench_->fixture.wire(operands->first);
    const ChannelWire& dn = bench_->fixture.wire(operands->second);
    // Both channels must carry the same pair, the first with positive and the second with negative
    // sign; swapped operands give no peaks.
    if (!dp.pair || dp.pair != dn.pair || dp.sign <= 0 || dn.sign >= 0) return {};
    const double centre = stored_number(f + "FREQUENCY", 2e8);
    const double span = stored_number(f + "SPAN", 4e8);
    const double level = stored_number(f + "PEAK:LEVEL", -60);
    auto lines = dual_tone_lines(bench_->rate, bench_->mode, bench_->impairments[dp.pair],
                                 bench_->disturber);
    std::erase_if(lines, [&](const SpectralLine& l) {
        // The span lies half on each side of the centre: 200 MHz with a span of 400 MHz keeps 0 to
        // 400 MHz, edges included.
        return std::abs(l.frequency_hz - centre) > span / 2 || line_dbm(l) < level;
    });
    // Sorting has to come before the cut to the peak count, which drops entries from the end and
    // so removes the weakest.
    std::sort(lines.begin(), lines.end(),
              [](const auto& a, const auto& b) { return a.amplitude_v > b.amplitude_v; });
    // At least one peak is kept, and a negative setting never reaches the conversion to an
    // unsigned count.
    const auto count = static_cast<std::size_t>(std::max(1.0, stored_number(f + "PEAK:COUNT", 10)));
    if (lines.size() > count) lines.resize(count);
    return lines;
}

// Adds to the common instrument state the scale and offset set at present, which on a stopped
// scope may differ from those of the record.
util::Json SimScope::state() const {
    util::Json out = SimInstrument::state();
    util::Json channels = util::Json::object();
    for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch)
        channels[std::to_string(ch)] = {{"scale", scale(ch)}, {"offset", offset(ch)}};
    out["channels"] = channels;
    out["running"] = running_;
    return out;
}

}  // namespace kesta::sim
