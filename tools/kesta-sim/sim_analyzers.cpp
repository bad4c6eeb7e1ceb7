/*
 * Simulates the command sets of a network analyzer, a spectrum analyzer and a signal generator
 * that share one bench. The constructors register stored settings and handlers; a measurement
 * query reads the settings back under their long upper-case keys, with suffix 1 where the pattern
 * takes one, and computes its reply from the bench as it is at that moment. The generator works
 * the other way round: it writes its first channel's settings to the bench's disturber, which the
 * spectrum analyzer's lines take in. Averaging is not carried out but derived from the time since
 * it was last cleared.
 */
#include <algorithm>
#include <cmath>

#include "kesta-sim/measurements.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace {

// Counts finished averages only, as the conversion truncates: 2.6 s at 2 per second gives 5. The
// steady clock keeps the count from jumping when the system time is changed.
int elapsed_averages(std::chrono::steady_clock::time_point since, double per_second) {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    return static_cast<int>(s * per_second);
}

}  // namespace

SimVna::SimVna(Identity identity, std::shared_ptr<Bench> bench)
    : SimInstrument("vna", std::move(identity), std::move(bench)),
      averaging_since_(std::chrono::steady_clock::now()) {
    add_setting("FORMat:DATA", "REAL");
    add_setting("CALCulate#:PARameter#:DEFine", "S11");
    // Accepted without effect, so that selecting a parameter does not queue an undefined header
    // error.
    add_command("CALCulate#:PARameter#:SELect", [](const ScpiCall&) {});
    // These keep a separate value for each suffix, but frequencies() reads suffix 1, so a range
    // set with SENSe2 does not change the sweep.
    add_setting("SENSe#:FREQuency:STARt", "300000", Arg::Number);
    add_setting("SENSe#:FREQuency:STOP", "3000000000", Arg::Number);
    add_setting("SENSe#:SWEep:POINts", "201", Arg::Number);
    add_setting("SENSe#:BANDwidth:RESolution", "10000", Arg::Number);
    add_setting("SENSe#:AVERage:COUNt", "16", Arg::Number);
    add_setting("SENSe#:AVERage:STATe", "0", Arg::Flag);
    add_setting("INITiate#:CONTinuous", "1", Arg::Flag);
    add_command("SENSe#:AVERage:CLEar",
                [this](const ScpiCall&) { averaging_since_ = std::chrono::steady_clock::now(); });
    table_.add("SENSe#:AVERage:CURRent:COUNt?", [this](const ScpiCall&) {
        return std::optional<std::string>(std::to_string(averages_done()));
    });
    // ASCII replies only after :FORMat:DATA ASCii; anything else conflicts.
    auto ascii = [this]() {
        // A prefix test, so "ASC", "ASCii" and "ASCii,0" all pass. The default REAL does not, so
        // the format has to be set again after a reset. On a conflict the caller sends no reply
        // and the reason waits in the error queue.
        if (util::ascii_upper(stored("FORMAT:DATA")).rfind("ASC", 0) == 0) return true;
        push_error(-221, "Settings conflict");
        return false;
    };
    table_.add("SENSe#:FREQuency:DATA?",
               [this, ascii](const ScpiCall&) -> std::optional<std::string> {
                   if (!ascii()) return std::nullopt;
                   std::string out;
                   for (double f : frequencies()) {
                       if (!out.empty()) out += ',';
                       out += util::full_precision(f);
                   }
                   return out;
               });
    table_.add(
        "CALCulate#:DATA:SDATa?", [this, ascii](const ScpiCall&) -> std::optional<std::string> {
            if (!ascii()) return std::nullopt;
            // Computed anew on each query for the pair the bench currently names, so a change on
            // the bench shows in the next reply without a new sweep.
            const auto f = frequencies();
            const auto s11 =
                mdi_s11(bench_->rate, bench_->impairments[bench_->analyzer_pair], f, calibrated_);
            // Real and imaginary parts get independent errors with a standard deviation of 2e-5,
            // so two readings of the same trace differ slightly.
            std::normal_distribution<double> trace_noise(0.0, 2e-5);
            std::string out;
            for (const auto& s : s11) {
                if (!out.empty()) out += ',';
                out += util::format_exponent(s.real() + trace_noise(bench_->rng()), 9) + "," +
                       util::format_exponent(s.imag() + trace_noise(bench_->rng()), 9);
            }
            return out;
        });
    table_.add("SENSe#:CORRection:COLLect:METHod:SOLT#",
               [this](const ScpiCall& call) -> std::optional<std::string> {
                   // Selecting the method again keeps the standards measured so far.
                   const std::string method =
                       "SOLT" + std::to_string(call.suffixes.back()) + " " + call.arguments;
                   // The comparison is on the text, so the same arguments spelled differently
                   // count as another method and clear the standards. The number is taken from the
                   // last suffix because the first belongs to SENSe#.
                   if (method != method_) open_ = short_ = load_ = false;
                   method_ = method;
                   return std::nullopt;
               });
    // Builds the handler for one standard; the member pointer selects the flag it sets. A method
    // must have been chosen first, otherwise the standard is refused with an execution error.
    auto standard = [this](bool SimVna::*flag) {
        return [this, flag](const ScpiCall&) -> std::optional<std::string> {
            if (method_.empty()) {
                push_error(-200, "Execution error");
                return std::nullopt;
            }
            this->*flag = true;
            return std::nullopt;
        };
    };
    table_.add("SENSe#:CORRection:COLLect:ACQuire:OPEN", standard(&SimVna::open_));
    table_.add("SENSe#:CORRection:COLLect:ACQuire:SHORt", standard(&SimVna::short_));
    table_.add("SENSe#:CORRection:COLLect:ACQuire:LOAD", standard(&SimVna::load_));
    add_command("SENSe#:CORRection:COLLect:SAVE", [this](const ScpiCall&) {
        // All three standards must have been measured since the method last changed, in any order.
        // Once set, calibrated_ holds until on_reset(), even if another method is selected
        // meanwhile.
        if (!(open_ && short_ && load_)) {
            push_error(-200, "Execution error");
            return;
        }
        calibrated_ = true;
    });
}

// The stored settings are already back at their defaults when this runs. The calibration goes too,
// so the method, the three standards and the save have to be repeated.
void SimVna::on_reset() {
    open_ = short_ = load_ = calibrated_ = false;
    method_.clear();
    averaging_since_ = std::chrono::steady_clock::now();
}

// Evenly spaced points with both ends included: the defaults give 201 points 14.9985 MHz apart.
// The lower clamp keeps the divisor above zero and the upper one bounds the size of the reply.
std::vector<double> SimVna::frequencies() const {
    const double start = stored_number("SENSE1:FREQUENCY:START", 3e5);
    const double stop = stored_number("SENSE1:FREQUENCY:STOP", 3e9);
    const int points =
        std::clamp(static_cast<int>(stored_number("SENSE1:SWEEP:POINTS", 201)), 2, 100001);
    std::vector<double> f(points);
    for (int i = 0; i < points; ++i)
        f[i] = start + (stop - start) * i / (points - 1);
    return f;
}

// The count stops at the target. As it is worked out on each call, a changed AVERage:COUNt takes
// effect at once, without restarting the clock.
int SimVna::averages_done() const {
    const int target = static_cast<int>(stored_number("SENSE1:AVERAGE:COUNT", 16));
    return std::min(target, elapsed_averages(averaging_since_, VNA_AVERAGES_PER_SECOND));
}

util::Json SimVna::state() const {
    util::Json out = SimInstrument::state();
    out["calibrated"] = calibrated_;
    out["standards"] = {{"open", open_}, {"short", short_}, {"load", load_}};
    return out;
}

SimRsa::SimRsa(Identity identity, std::shared_ptr<Bench> bench)
    : SimInstrument("rsa", std::move(identity), std::move(bench)),
      averaging_since_(std::chrono::steady_clock::now()) {
    add_setting("INSTrument:SELect", "RTSA");
    add_setting("FREQuency:CENTer", "200000000", Arg::Number);
    add_setting("FREQuency:SPAN", "400000000", Arg::Number);
    add_setting("BANDwidth:RESolution", "100000", Arg::Number);
    add_setting("SWEep:POINts", "1001", Arg::Number);
    // The last argument leaves out the query form, so "DETector:FUNCtion?" ends in an undefined
    // header error.
    add_setting("DETector:FUNCtion", "NORMal", Arg::Text, false);
    add_setting("AVERage:TYPE", "LOG", Arg::Text, false);
    add_setting("AVERage:COUNt", "10", Arg::Number);
    add_setting("AVERage:STATe", "0", Arg::Flag);
    add_setting("INITiate:CONTinuous", "1", Arg::Flag);
    add_command("AVERage:CLEar",
                [this](const ScpiCall&) { averaging_since_ = std::chrono::steady_clock::now(); });
    table_.add("AVERage:COUNt:CURRent?", [this](const ScpiCall&) {
        return std::optional<std::string>(std::to_string(averages_done()));
    });
    // Traces are fetched in the swept analyzer mode only.
    auto swept = [this]() {
        // The default is RTSA, so trace and peak queries are refused until "SA" has been selected,
        // and again after a reset. Unlike the format test above, this needs the whole word.
        if (util::ascii_upper(stored("INSTRUMENT:SELECT")) == "SA") return true;
        push_error(-221, "Settings conflict");
        return false;
    };
    // Read at query time, so a reply follows the latest settings. The fallback of 1001 points
    // matches this instrument's default, not the 10001 of TraceSettings.
    auto settings = [this]() {
        TraceSettings s;
        s.center_hz = stored_number("FREQUENCY:CENTER", 200e6);
        s.span_hz = stored_number("FREQUENCY:SPAN", 400e6);
        s.points = static_cast<int>(stored_number("SWEEP:POINTS", 1001));
        s.rbw_hz = stored_number("BANDWIDTH:RESOLUTION", 100e3);
        return s;
    };
    table_.add("FETCh:SANalyzer#?",
               [this, swept, settings](const ScpiCall&) -> std::optional<std::string> {
                   if (!swept()) return std::nullopt;
                   const Trace t = analyzer_trace(lines(), settings(), bench_->rng());
                   std::string out;
                   // An estimate of the text per point that saves repeated growth; longer text
                   // still fits.
                   out.reserve(t.freq_hz.size() * 24);
                   for (std::size_t i = 0; i < t.freq_hz.size(); ++i) {
                       if (i) out += ',';
                       out += util::full_precision(t.freq_hz[i]) + "," +
                              util::format_fixed(t.level_dbm[i], 3);
                   }
                   return out;
               });
    table_.add("CALCulate:PEAK:TABLe?",
               [this, swept, settings](const ScpiCall&) -> std::optional<std::string> {
                   if (!swept()) return std::nullopt;
                   const TraceSettings s = settings();
                   // The table is limited to the span on screen: the defaults, 200 MHz centre and
                   // 400 MHz span, give 0 to 400 MHz.
                   return analyzer_peak_table(lines(), s.center_hz - s.span_hz / 2,
                                              s.center_hz + s.span_hz / 2, bench_->rng());
               });
}

void SimRsa::on_reset() {
    averaging_since_ = std::chrono::steady_clock::now();
}

int SimRsa::averages_done() const {
    const int target = static_cast<int>(stored_number("AVERAGE:COUNT", 10));
    return std::min(target, elapsed_averages(averaging_since_, RSA_AVERAGES_PER_SECOND));
}

// Outside the dual-tone mode there are no lines, so a trace shows the noise floor alone and the
// peak table is an empty string.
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
    add_setting("OUTPut#:STATe", "0", Arg::Flag);
}

// Runs after the defaults are restored, so the bench gets the output switched off, at 1 MHz and
// 0.1 V.
void SimAwg::on_reset() {
    update_disturber();
}

void SimAwg::update_disturber() {
    Disturber& d = bench_->disturber;
    // A copy, as d refers to the bench's own disturber and is overwritten next.
    const Disturber before = d;
    d.on = stored_flag("OUTPUT1:STATE");
    d.frequency_hz = stored_number("SOURCE1:FREQUENCY", 1e6);
    // This setting is stored unchecked, so text that is not a number arrives here as the fallback
    // 0.
    d.amplitude_vpp = stored_number("SOURCE1:VOLTAGE", 0.0);
    // The bench is touched only on a real change; sending the same values again leaves it alone.
    // Exact comparison works because equal text parses to equal numbers.
    if (d.on != before.on || d.frequency_hz != before.frequency_hz ||
        d.amplitude_vpp != before.amplitude_vpp)
        bench_->touch();
}

util::Json SimAwg::state() const {
    util::Json out = SimInstrument::state();
    out["amplitude_v"] = stored_number("SOURCE1:VOLTAGE", 0.0);
    out["frequency_hz"] = stored_number("SOURCE1:FREQUENCY", 0.0);
    out["output"] = stored_flag("OUTPUT1:STATE");
    return out;
}

}  // namespace kesta::sim
