/*
 * Simulates a network analyzer, a spectrum analyzer and a signal generator that answer SCPI
 * commands from one shared Bench. The constructors register settings and handlers; a reply is
 * computed from the stored settings and the bench when it is asked for. Settings are read back
 * under upper-case long headers with optional nodes left out and suffix 1, such as
 * "SENSE1:AVERAGE:STATE". No sweep runs in the background: progress is worked out from the time
 * passed since averaging_since_ or until standard_done_at_. The generator writes the bench's
 * disturber, which the spectrum analyzer then includes in its lines.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kesta-sim/measurements.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace {

double seconds_since(SimClock::time_point since) {
    return std::chrono::duration<double>(SimClock::now() - since).count();
}

SimClock::duration seconds(double s) {
    return std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double>(s));
}

// A definite-length block of binary numbers, as REAL formats send them.
template <typename Float>
std::string binary_block(const std::vector<double>& values) {
    // The header gives the number of digits in the length, then the length in bytes: 201 doubles
    // take 1608 bytes and start with "#41608". The values keep the byte order of the host.
    std::string data(values.size() * sizeof(Float), '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Float v = static_cast<Float>(values[i]);
        std::memcpy(data.data() + i * sizeof(Float), &v, sizeof(Float));
    }
    const std::string length = std::to_string(data.size());
    return "#" + std::to_string(length.size()) + length + data;
}

// Only text is upper-cased, so the prefix has to be passed in upper case.
bool starts_upper(const std::string& text, std::string_view prefix) {
    return util::ascii_upper(text).rfind(prefix, 0) == 0;
}

// Single-sweep noise of the network analyzer's trace, linear S11.
constexpr double VNA_TRACE_NOISE = 8e-5;
// A calibration save takes this long.
constexpr double VNA_SAVE_S = 0.05;

}  // namespace

// The handlers capture this, so they work only while the object stays at its address.
SimVna::SimVna(Identity identity, std::shared_ptr<Bench> bench)
    : SimInstrument("vna", std::move(identity), std::move(bench)),
      averaging_since_(SimClock::now()) {
    add_setting("FORMat:DATA", "ASCii");
    add_setting("CALCulate#:PARameter#:DEFine", "S11");
    // Accepted without effect, so a client that selects a parameter gets no error.
    add_command("CALCulate#:PARameter#:SELect", [](const ScpiCall&) {});
    add_setting("SENSe#:FREQuency:STARt", "300000", Arg::Number);
    add_setting("SENSe#:FREQuency:STOP", "3000000000", Arg::Number);
    add_setting("SENSe#:SWEep:POINts", "201", Arg::Number);
    add_setting("SENSe#:BANDwidth[:RESolution]", "10000", Arg::Number);
    add_setting("SENSe#:AVERage:COUNt", "16", Arg::Number);
    add_setting("SENSe#:AVERage:STATe", "0", Arg::Flag);
    add_setting("INITiate#:CONTinuous", "1", Arg::Flag);
    add_setting("TRIGger[:SEQuence]:SOURce", "INTernal");
    add_setting("TRIGger[:SEQuence]:AVERage", "0", Arg::Flag);
    add_command("TRIGger[:SEQuence]:SINGle", [this](const ScpiCall&) { on_trigger(); });
    add_command("SENSe#:AVERage:CLEar",
                [this](const ScpiCall&) { averaging_since_ = SimClock::now(); });
    add_command("SYSTem:PRESet", [this](const ScpiCall&) {
        // A preset turns the correction off; the calibration itself stays.
        const bool kept = calibrated_;
        // on_reset() clears calibrated_, so both values are saved before the preset and written
        // back after it. after_command() can still drop the calibration if the sweep settings then
        // differ from calibrated_for_.
        const std::string key = calibrated_for_;
        preset();
        calibrated_ = kept;
        calibrated_for_ = key;
    });
    table_.add("SENSe#:FREQuency:DATA?",
               [this](const ScpiCall&) { return data_reply(frequencies()); });
    table_.add("CALCulate#[:SELected]:DATA:SDATa?", [this](const ScpiCall&) {
        const auto f = frequencies();
        const auto s11 =
            mdi_s11(bench_->rate, bench_->impairments[bench_->analyzer_pair], f, calibrated());
        const int done = std::max(1, averages_done());
        const bool averaging = stored_flag("SENSE1:AVERAGE:STATE");
        // Averaging lowers the noise with the square root of the sweeps done: 16 sweeps bring 8e-5
        // down to 2e-5. At least one sweep is assumed above, so the division never meets zero.
        std::normal_distribution<double> noise(
            0.0, VNA_TRACE_NOISE / std::sqrt(averaging ? double(done) : 1.0));
        std::vector<double> values;
        values.reserve(2 * s11.size());
        // Real and imaginary parts alternate and get independent noise, so the reply holds two
        // numbers per frequency point.
        for (const auto& s : s11) {
            values.push_back(s.real() + noise(bench_->rng()));
            values.push_back(s.imag() + noise(bench_->rng()));
        }
        return data_reply(values);
    });
    add_setting("SENSe#:CORRection:COLLect:CKIT", "1", Arg::Number);
    table_.add("SENSe#:CORRection:COLLect:METHod:SOLT#",
               [this](const ScpiCall& call) -> std::optional<std::string> {
                   // Suffixes come in header order, so back() below is the one of SOLT and not of
                   // SENSe. calibrated_ is left alone: an earlier calibration stays in force until
                   // a save replaces it.
                   settle_standard();
                   // A new calibration: what was measured for the last one is gone.
                   method_ = "SOLT" + std::to_string(call.suffixes.back()) + " " + call.arguments;
                   open_ = short_ = load_ = false;
                   measuring_ = Standard::None;
                   return std::nullopt;
               });
    // Builds the handler for one standard. Without a calibration method chosen first, the command
    // is refused and nothing is measured.
    auto standard = [this](Standard which) {
        return [this, which](const ScpiCall&) -> std::optional<std::string> {
            if (method_.empty()) {
                push_error(-200, "Execution error");
                return std::nullopt;
            }
            measure_standard(which);
            return std::nullopt;
        };
    };
    table_.add("SENSe#:CORRection:COLLect[:ACQuire]:OPEN", standard(Standard::Open));
    table_.add("SENSe#:CORRection:COLLect[:ACQuire]:SHORt", standard(Standard::Short));
    table_.add("SENSe#:CORRection:COLLect[:ACQuire]:LOAD", standard(Standard::Load));
    add_command("SENSe#:CORRection:COLLect:SAVE", [this](const ScpiCall&) {
        // Settling first lets a standard whose time has just run out still count for the check
        // below.
        settle_standard();
        // A standard still being measured is aborted by the save.
        measuring_ = Standard::None;
        if (!(open_ && short_ && load_)) {
            push_error(-200, "Execution error");
            return;
        }
        // The key ties the calibration to the present sweep settings, and the correction is
        // switched on along with it, since calibrated() asks for both.
        calibrated_ = true;
        calibrated_for_ = calibration_key();
        settings_["SENSE1:CORRECTION:STATE"] = "1";
        occupy(seconds(VNA_SAVE_S));
    });
    add_setting("SENSe#:CORRection:STATe", "0", Arg::Flag);
}

// Formats a reply as the stored format asks. REAL32 has to be tested before REAL, which is a
// prefix of it; plain REAL sends 64-bit values, and other formats give comma-separated text.
std::optional<std::string> SimVna::data_reply(const std::vector<double>& values) {
    const std::string format = util::ascii_upper(stored("FORMAT:DATA"));
    if (format.rfind("REAL32", 0) == 0) return binary_block<float>(values);
    if (format.rfind("REAL", 0) == 0) return binary_block<double>(values);
    std::string out;
    out.reserve(values.size() * 18);
    for (double v : values) {
        if (!out.empty()) out += ',';
        out += util::format_exponent(v, 9);
    }
    return out;
}

// calibrated_for_ may keep its old text, because after_command() looks at it only while
// calibrated_ is set.
void SimVna::on_reset() {
    open_ = short_ = load_ = calibrated_ = false;
    method_.clear();
    measuring_ = Standard::None;
    triggered_at_.reset();
    averaging_since_ = SimClock::now();
}

// Puts the instrument in a state a client has to undo: data_reply() now sends 64-bit blocks, and
// on_trigger() refuses triggers until the source is BUS again.
void SimVna::apply_leftover() {
    settings_["FORMAT:DATA"] = "REAL";
    settings_["INITIATE1:CONTINUOUS"] = "1";
    settings_["TRIGGER:SOURCE"] = "INTernal";
    settings_["SENSE1:AVERAGE:STATE"] = "0";
}

// Settling only records a standard whose time is already over, hence the cast in a const method.
// The cast is valid as long as the object itself is not declared const.
bool SimVna::calibrated() const {
    const_cast<SimVna*>(this)->settle_standard();
    return calibrated_ && stored_flag("SENSE1:CORRECTION:STATE");
}

void SimVna::on_trigger() {
    if (!starts_upper(stored("TRIGGER:SOURCE"), "BUS")) {
        push_error(-211, "Trigger ignored");
        return;
    }
    // Averages are counted anew from the trigger. With averaging and trigger averaging both on and
    // a count of 16, the instrument is busy for 16 sweep times, otherwise for one.
    triggered_at_ = SimClock::now();
    averaging_since_ = *triggered_at_;
    occupy(sweep_time() * sweeps_per_trigger());
}

// Only start, stop and number of points count; bandwidth and averaging may change without losing
// the calibration.
std::string SimVna::calibration_key() const {
    return stored("SENSE1:FREQUENCY:START") + "|" + stored("SENSE1:FREQUENCY:STOP") + "|" +
           stored("SENSE1:SWEEP:POINTS");
}

void SimVna::after_command() {
    // Another range or number of points: the calibration no longer applies.
    if (calibrated_ && calibration_key() != calibrated_for_) {
        // Returning to the old range later does not bring the calibration back; it takes a new
        // save.
        calibrated_ = false;
        settings_["SENSE1:CORRECTION:STATE"] = "0";
    }
}

// Marks the pending standard as measured once its end time has passed. No timer does this, so code
// that reads the three flags or replaces measuring_ has to call it first.
void SimVna::settle_standard() {
    if (measuring_ == Standard::None || SimClock::now() < standard_done_at_) return;
    (measuring_ == Standard::Open ? open_ : measuring_ == Standard::Short ? short_ : load_) = true;
    measuring_ = Standard::None;
}

void SimVna::measure_standard(Standard standard) {
    settle_standard();
    // Another calibration command before the last standard ended aborts it.
    measuring_ = standard;
    const auto duration = sweep_time() * sweeps_per_trigger();
    // The measurement starts when the work under way ends, or now if there is none: with 2 s of
    // work left and a duration of 1 s, it is done 3 s from now.
    standard_done_at_ = std::max(busy_until(), SimClock::now()) + duration;
    occupy(duration);
}

// One sweep yields one average, so its time is the inverse of the averaging rate, whatever the
// points and bandwidth.
SimClock::duration SimVna::sweep_time() const {
    return seconds(1.0 / VNA_AVERAGES_PER_SECOND);
}

// A trigger runs the full count only if averaging and trigger averaging are both on. A count below
// 1 is taken as 1.
int SimVna::sweeps_per_trigger() const {
    if (!stored_flag("SENSE1:AVERAGE:STATE") || !stored_flag("TRIGGER:AVERAGE")) return 1;
    return std::max(1, static_cast<int>(stored_number("SENSE1:AVERAGE:COUNT", 16)));
}

std::vector<double> SimVna::frequencies() const {
    const double start = stored_number("SENSE1:FREQUENCY:START", 3e5);
    const double stop = stored_number("SENSE1:FREQUENCY:STOP", 3e9);
    // Two points are the least that keep the division by points - 1 valid. Both ends are included:
    // the defaults of 300 kHz to 3 GHz with 201 points give steps of 14.9985 MHz.
    const int points =
        std::clamp(static_cast<int>(stored_number("SENSE1:SWEEP:POINTS", 201)), 2, 100001);
    std::vector<double> f(points);
    for (int i = 0; i < points; ++i)
        f[i] = start + (stop - start) * i / (points - 1);
    return f;
}

// Derives the sweeps finished from the time passed, capped at what the instrument would run.
// Without continuous sweeping and without a trigger it is 0; after a trigger with trigger
// averaging off, it stops at 1 even if the count is 16.
int SimVna::averages_done() const {
    const int count = std::max(1, static_cast<int>(stored_number("SENSE1:AVERAGE:COUNT", 16)));
    const bool continuous = stored_flag("INITIATE1:CONTINUOUS");
    if (!continuous && !triggered_at_) return 0;
    const int limit = continuous ? count : std::min(count, sweeps_per_trigger());
    return std::min(limit,
                    static_cast<int>(seconds_since(averaging_since_) * VNA_AVERAGES_PER_SECOND));
}

util::Json SimVna::state() const {
    util::Json out = SimInstrument::state();
    // calibrated() settles a finished standard, so it has to come before the three flags are read.
    out["calibrated"] = calibrated();
    out["standards"] = {{"open", open_}, {"short", short_}, {"load", load_}};
    out["averages_done"] = averages_done();
    return out;
}

SimRsa::SimRsa(Identity identity, std::shared_ptr<Bench> bench)
    : SimInstrument("rsa", std::move(identity), std::move(bench)),
      averaging_since_(SimClock::now()) {
    add_setting("INSTrument[:SELect]", "SA");
    add_setting("[:SENSe]:FREQuency:CENTer", "200000000", Arg::Number);
    add_setting("[:SENSe]:FREQuency:SPAN", "400000000", Arg::Number);
    add_setting("[:SENSe]:BANDwidth[:RESolution]", "100000", Arg::Number);
    add_setting("[:SENSe]:SWEep:POINts", "1001", Arg::Number);
    add_setting("[:SENSe]:DETector[:FUNCtion]", "NORMal");
    add_setting("[:SENSe]:AVERage:TYPE", "LOG");
    add_setting("[:SENSe]:AVERage:COUNt", "10", Arg::Number);
    add_setting("TRACe#:MODE", "WRITe");
    add_setting("FORMat[:TRACe][:DATA]", "ASCii");
    add_setting("INITiate:CONTinuous", "1", Arg::Flag);
    add_command("[:SENSe]:AVERage:CLEar",
                [this](const ScpiCall&) { averaging_since_ = SimClock::now(); });
    add_command("INITiate[:IMMediate]", [this](const ScpiCall&) {
        // initiated_ lets averages_done() count when continuous sweeping is off, and the count
        // restarts here. The instrument stays busy for all sweeps of the measurement.
        initiated_ = true;
        averaging_since_ = SimClock::now();
        occupy(seconds(sweeps_per_measurement() / RSA_AVERAGES_PER_SECOND));
    });
    table_.add("[:SENSe]:AVERage:COUNt:CURRent?", [this](const ScpiCall&) {
        return std::optional<std::string>(std::to_string(averages_done()));
    });
    // Called at each fetch, so the trace follows the settings of that moment. averages_done() can
    // still be 0, hence the minimum of one sweep.
    auto settings = [this]() {
        TraceSettings s;
        s.center_hz = stored_number("FREQUENCY:CENTER", 200e6);
        s.span_hz = stored_number("FREQUENCY:SPAN", 400e6);
        s.points = static_cast<int>(stored_number("SWEEP:POINTS", 1001));
        s.rbw_hz = stored_number("BANDWIDTH", 100e3);
        s.averages = starts_upper(stored("TRACE1:MODE"), "AVER") ? std::max(1, averages_done()) : 1;
        return s;
    };
    // Traces are fetched in the swept analyzer mode only, once the
    // measurement under way has ended.
    table_.add("FETCh:SANalyzer#?",
               [this, settings](const ScpiCall&) -> std::optional<std::string> {
                   if (util::ascii_upper(stored("INSTRUMENT")) != "SA") {
                       push_error(-221, "Settings conflict");
                       return std::nullopt;
                   }
                   hold_replies();
                   const Trace t = analyzer_trace(lines(), settings(), bench_->rng());
                   if (starts_upper(stored("FORMAT"), "REAL")) {
                       // Frequency and level alternate, always as 32-bit floats here: 1001 points
                       // make 2002 values, or 8008 bytes.
                       std::vector<double> values;
                       for (std::size_t i = 0; i < t.freq_hz.size(); ++i) {
                           values.push_back(t.freq_hz[i]);
                           values.push_back(t.level_dbm[i]);
                       }
                       return binary_block<float>(values);
                   }
                   std::string out;
                   out.reserve(t.freq_hz.size() * 24);
                   for (std::size_t i = 0; i < t.freq_hz.size(); ++i) {
                       if (i) out += ',';
                       out += util::full_precision(t.freq_hz[i]) + "," +
                              util::format_fixed(t.level_dbm[i], 3);
                   }
                   return out;
               });
}

// With initiated_ cleared, averages_done() gives 0 in single-sweep operation until the next
// INITiate.
void SimRsa::on_reset() {
    averaging_since_ = SimClock::now();
    initiated_ = false;
}

// In RTSA mode a trace fetch fails with a settings conflict until the client selects SA.
void SimRsa::apply_leftover() {
    settings_["INSTRUMENT"] = "RTSA";
    settings_["TRACE1:MODE"] = "WRITe";
    settings_["FORMAT"] = "REAL,32";
    settings_["INITIATE:CONTINUOUS"] = "1";
}

// The average count matters only while trace 1 is in an averaging mode; in other modes one sweep
// completes the measurement.
int SimRsa::sweeps_per_measurement() const {
    if (!starts_upper(stored("TRACE1:MODE"), "AVER")) return 1;
    return std::max(1, static_cast<int>(stored_number("AVERAGE:COUNT", 10)));
}

int SimRsa::averages_done() const {
    if (!stored_flag("INITIATE:CONTINUOUS") && !initiated_) return 0;
    return std::min(sweeps_per_measurement(),
                    static_cast<int>(seconds_since(averaging_since_) * RSA_AVERAGES_PER_SECOND));
}

util::Json SimRsa::state() const {
    util::Json out = SimInstrument::state();
    out["averages_done"] = averages_done();
    return out;
}

// Other test modes give no lines, which leaves only the noise floor in the trace.
std::vector<SpectralLine> SimRsa::lines() const {
    if (bench_->mode.mode != TestMode::DualTone) return {};
    return dual_tone_lines(bench_->rate, bench_->mode, bench_->impairments[bench_->analyzer_pair],
                           bench_->disturber);
}

SimAwg::SimAwg(Identity identity, std::shared_ptr<Bench> bench)
    : SimInstrument("awg", std::move(identity), std::move(bench)) {
    add_setting("SOURce#:FUNCtion", "SINusoid");
    add_setting("SOURce#:FREQuency", "1000000", Arg::Number);
    // Stored as given: a faulty reply can be set up for the station's retry tests.
    add_setting("SOURce#:VOLTage", "0.1");
    add_setting("SOURce#:VOLTage:UNIT", "VPP");
    add_setting("SOURce#:VOLTage:OFFSet", "0", Arg::Number);
    add_setting("OUTPut#[:STATe]", "0", Arg::Flag);
    add_setting("OUTPut#:LOAD", "50");
}

// The bench keeps its own copy of the output state, so it has to be brought in line after a reset.
void SimAwg::on_reset() {
    update_disturber();
}

// With the load set to INFinity, 0.5 V gives 0.25 V at the fixture. These direct writes do not
// reach the bench by themselves, hence the update at the end.
void SimAwg::apply_leftover() {
    settings_["OUTPUT1:LOAD"] = "INFinity";
    settings_["OUTPUT1"] = "1";
    settings_["SOURCE1:VOLTAGE"] = "0.5";
    update_disturber();
}

double SimAwg::output_vpp() const {
    // The amplitude is set for the load the generator assumes; into the
    // fixture's 50 ohm a high-impedance setting gives half of it.
    const double set = stored_number("SOURCE1:VOLTAGE", 0.0);
    const std::string load = util::ascii_upper(stored("OUTPUT1:LOAD"));
    // parse_number() refuses infinities, so words such as "INF" go to the text test below.
    const auto ohms = parse_number(load);
    if (!ohms) return starts_upper(load, "INF") || starts_upper(load, "MAX") ? set / 2 : set;
    // The source behind its own 50 ohm is set * (R + 50) / R for an assumed load R, and the
    // fixture takes half of it. R = 50 gives the set value, R = 100 three quarters of it; a load
    // of zero or less is left out of the formula.
    return *ohms > 0 ? set * (*ohms + 50) / (2 * *ohms) : set;
}

void SimAwg::update_disturber() {
    Disturber& d = bench_->disturber;
    // d refers to the bench's own disturber and is overwritten below, so the old values are copied
    // first. touch() is called only if one of them changed.
    const Disturber before = d;
    d.on = stored_flag("OUTPUT1");
    d.frequency_hz = stored_number("SOURCE1:FREQUENCY", 1e6);
    d.amplitude_vpp = output_vpp();
    if (d.on != before.on || d.frequency_hz != before.frequency_hz ||
        d.amplitude_vpp != before.amplitude_vpp)
        bench_->touch();
}

// A value sets up a 45 MHz sine with a 50 ohm load, so that output_vpp() passes it on unscaled.
// Without one, only the output is switched off and the other settings stay.
void SimAwg::set_by_hand(std::optional<double> vpp) {
    if (vpp) {
        settings_["SOURCE1:FUNCTION"] = "SINusoid";
        settings_["SOURCE1:FREQUENCY"] = "45000000";
        settings_["SOURCE1:VOLTAGE:UNIT"] = "VPP";
        settings_["SOURCE1:VOLTAGE"] = util::full_precision(*vpp);
        settings_["OUTPUT1:LOAD"] = "50";
    }
    settings_["OUTPUT1"] = vpp ? "1" : "0";
    update_disturber();
}

util::Json SimAwg::state() const {
    util::Json out = SimInstrument::state();
    // This is the amplitude as set, not the one at the fixture: with a high-impedance load, the
    // disturber gets half of it.
    out["amplitude_v"] = stored_number("SOURCE1:VOLTAGE", 0.0);
    out["frequency_hz"] = stored_number("SOURCE1:FREQUENCY", 0.0);
    out["output"] = stored_flag("OUTPUT1");
    return out;
}

}  // namespace kesta::sim
