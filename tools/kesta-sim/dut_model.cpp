/*
 * Synthesizes what the device under test sends in each test mode. A pattern name becomes a DutMode
 * and a rate text a DutRate; DutSignal::generate uses them with the impairments to pick one of
 * four generators, which fill the record. Each generator draws a random start from the caller's
 * generator and shifts it by the skew. dual_tone_lines and mdi_s11 describe the device in the
 * frequency domain, and the first also feeds the time-domain tones. DutSignal keeps its edge
 * buffer and its designed spectrum between calls.
 */
#include "kesta-sim/dut_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "analysis/clock_recovery.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/linearity.hpp"
#include "analysis/return_loss.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace {

constexpr double PI = std::numbers::pi;

// Edge shape: tanh over +-6 time constants, tabulated; 10-90 % in 2.2 tau.
constexpr double EDGE_TAU = 30e-12;
constexpr int EDGE_TABLE = 4096;
constexpr double EDGE_SPAN = 6.0;

const std::array<float, EDGE_TABLE + 1>& edge_table() {
    static const auto table = [] {
        std::array<float, EDGE_TABLE + 1> t{};
        for (int i = 0; i <= EDGE_TABLE; ++i)
            t[i] = static_cast<float>(std::tanh(-EDGE_SPAN + 2 * EDGE_SPAN * i / EDGE_TABLE));
        return t;
    }();
    return table;
}

// tanh(x) for x in time constants.
inline float edge(double x) {
    // tanh(6) is within 0.00002 of 1, so the cut to exactly 1 adds next to no step. It also keeps
    // the index below inside the table; x = 1.5 lands on entry 2560.
    if (x <= -EDGE_SPAN) return -1.0f;
    if (x >= EDGE_SPAN) return 1.0f;
    const double pos = (x + EDGE_SPAN) * (EDGE_TABLE / (2 * EDGE_SPAN));
    const int i = static_cast<int>(pos);
    const float frac = static_cast<float>(pos - i);
    const auto& t = edge_table();
    return t[i] + (t[std::min(i + 1, EDGE_TABLE)] - t[i]) * frac;
}

double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace

std::optional<DutMode> mode_from_pattern(std::string_view pattern) {
    // The length check comes first, as the indexing after it relies on it.
    // PAIR_B_TM_4_P3_NONLINEAR gives DualTone with dual_tone 3 and nonlinear set; the type must
    // match whole, so TM_4_P6 or a trailing extra character yields no mode.
    if (pattern.size() < 8 || pattern.substr(0, 5) != "PAIR_" || pattern[6] != '_') return {};
    if (std::string_view("ABCD").find(pattern[5]) == std::string_view::npos) return {};
    const std::string_view type = pattern.substr(7);
    DutMode m;
    if (type == "TM_2_MASTER") {
        m.mode = TestMode::Master;
    } else if (type == "TM_3_SLAVE") {
        m.mode = TestMode::Slave;
    } else if (type == "TM_5") {
        m.mode = TestMode::Spectrum;
    } else if (type == "TM_5_RL") {
        m.mode = TestMode::ReturnLoss;
    } else if (type == "TM_6_POSITIVE" || type == "TM_6_NEGATIVE") {
        m.mode = TestMode::Droop;
        m.negative = type == "TM_6_NEGATIVE";
    } else if (type.size() >= 7 && type.substr(0, 6) == "TM_4_P" && type[6] >= '1' &&
               type[6] <= '5' && (type.size() == 7 || type.substr(7) == "_NONLINEAR")) {
        m.mode = TestMode::DualTone;
        m.dual_tone = type[6] - '0';
        m.nonlinear = type.size() > 7;
    } else {
        return {};
    }
    return m;
}

std::string mode_name(const DutMode& m) {
    switch (m.mode) {
        case TestMode::Master:
            return "TM2";
        case TestMode::Slave:
            return "TM3";
        case TestMode::DualTone:
            return "TM4 DT" + std::to_string(m.dual_tone) + (m.nonlinear ? " nonlinear" : "");
        case TestMode::Spectrum:
            return "TM5";
        case TestMode::Droop:
            return m.negative ? "TM6 negative" : "TM6 positive";
        case TestMode::ReturnLoss:
            return "return loss";
        case TestMode::None:
            break;
    }
    return "none";
}

namespace {

// Each impairment's name, as the control port and the state line spell it.
constexpr std::array<std::pair<std::string_view, double Impairments::*>, 7> IMPAIRMENT_FIELDS = {{
    {"ppm", &Impairments::ppm},
    {"jitter_ps", &Impairments::jitter_ps},
    {"slave_jitter_ps", &Impairments::slave_jitter_ps},
    {"droop_pct", &Impairments::droop_pct},
    {"psd_offset_db", &Impairments::psd_offset_db},
    {"imd_dbc", &Impairments::imd_dbc},
    {"rl_margin_db", &Impairments::rl_margin_db},
}};

}  // namespace

// Stores the value unchecked; out_of_range is the separate test for limits. An unknown name
// changes nothing.
bool Impairments::set(std::string_view name, double value) {
    for (const auto& [field_name, field] : IMPAIRMENT_FIELDS) {
        if (field_name != name) continue;
        this->*field = value;
        return true;
    }
    return false;
}

std::optional<std::string> Impairments::out_of_range(std::string_view name, double value) {
    if ((name == "jitter_ps" || name == "slave_jitter_ps") && value < 0)
        return "must not be negative (an RMS jitter)";
    // 100 % and more leave no pulse to measure.
    if (name == "droop_pct" && (value < 0 || value >= 100)) return "must lie in 0 to 100 %";
    return std::nullopt;
}

util::Json Impairments::to_json() const {
    util::Json out = util::Json::object();
    for (const auto& [field_name, field] : IMPAIRMENT_FIELDS)
        out[std::string(field_name)] = this->*field;
    return out;
}

// Letter case does not matter. The protocol counts only below 10 Gbps: 5 Gbps is type 2 with
// MGBASE-T and type 4 with anything else, an empty protocol included.
std::optional<DutRate> parse_rate(std::string_view data_rate, std::string_view protocol) {
    const std::string rate = util::ascii_upper(data_rate);
    const std::string proto = util::ascii_upper(protocol);
    DutRate r;
    if (rate == "10GBPS" || rate == "10") {
        r = {10.0, 1};
    } else if (rate == "5GBPS" || rate == "5") {
        r = {5.0, proto == "MGBASE-T" ? 2 : 4};
    } else if (rate == "2.5GBPS" || rate == "2.5") {
        r = {2.5, proto == "MGBASE-T" ? 3 : 5};
    } else {
        return {};
    }
    return r;
}

std::vector<SpectralLine> dual_tone_lines(const DutRate& rate, const DutMode& mode,
                                          const Impairments& imp, const Disturber& disturber) {
    const auto [a_mhz, b_mhz] = analysis::dual_tone_frequencies_mhz(mode.dual_tone, rate.scale());
    const double a = a_mhz * 1e6, b = b_mhz * 1e6;
    const double im = TONE_AMPLITUDE * std::pow(10.0, imp.imd_dbc / 20.0);
    std::vector<SpectralLine> lines = {
        {a, TONE_AMPLITUDE}, {b, TONE_AMPLITUDE}, {2 * a - b, im}, {2 * b - a, im}};
    if (mode.nonlinear && disturber.on && disturber.amplitude_vpp > 0) {
        // The disturber appears 7 dB below a tone, about 0.447 of its amplitude, when its setting
        // equals DISTURBER_VPP_AT_TARGET, and scales linearly from there: half the setting gives
        // half the line.
        const double at_target = TONE_AMPLITUDE * std::pow(10.0, -7.0 / 20.0);
        lines.push_back({disturber.frequency_hz,
                         at_target * disturber.amplitude_vpp / DISTURBER_VPP_AT_TARGET});
    }
    return lines;
}

std::vector<std::complex<double>> mdi_s11(const DutRate& rate, const Impairments& imp,
                                          std::span<const double> freq_hz, bool calibrated) {
    const auto limit = analysis::calc_return_loss_thre(rate.eth_type, freq_hz);
    std::vector<std::complex<double>> s11(freq_hz.size());
    for (std::size_t i = 0; i < freq_hz.size(); ++i) {
        const double f = freq_hz[i];
        // A ripple that only deepens the match keeps the tightest margin at rl_margin_db.
        const double ripple = 0.3 * (1 - std::cos(2 * PI * f / 37e6)) / 2;
        // A positive margin puts the match below the limit: a limit of -16 dB with a margin of 3
        // gives -19 to -19.3 dB over the ripple, a magnitude near 0.11. The phase is that of a
        // reflection 0.4 ns away, travelled twice.
        const double db = limit[i] - imp.rl_margin_db - ripple;
        const std::complex<double> s = std::polar(std::pow(10.0, db / 20.0), -4 * PI * f * 0.4e-9);
        if (calibrated) {
            s11[i] = s;
        } else {
            // Directivity, tracking and source match of an uncorrected port.
            const auto e00 = std::polar(0.3, -2 * PI * f * 3e-9);
            const auto e01 = std::polar(0.8, -2 * PI * f * 1.5e-9);
            const auto e11 = std::polar(0.2, -2 * PI * f * 0.7e-9);
            // The usual one-port error model: the port sees its own leakage e00 plus the device's
            // reflection scaled by e01, with the part that e11 sends back to the device again in
            // the denominator.
            s11[i] = e00 + e01 * s / (1.0 - e11 * s);
        }
    }
    return s11;
}

double droop_pulse_length(const DutRate& rate) {
    return 160e-9 / rate.scale();
}

// 10 ns plus a time that grows as the rate falls: 90 ns at 10 Gbps, 170 ns at 5 and 330 ns at 2.5.
double droop_late_point(const DutRate& rate) {
    return 1e-08 + 8e-07 / rate.gbps;
}

// skew is in seconds, positive for a later signal. ReturnLoss and None leave the switch and give
// silence, so old samples in out do not survive.
void DutSignal::generate(const DutRate& rate, const DutMode& mode, const Impairments& imp,
                         const Disturber& disturber, double fs, std::span<float> out,
                         std::mt19937_64& rng, double skew) {
    switch (mode.mode) {
        case TestMode::Master:
        case TestMode::Slave:
            clock(rate, mode.mode == TestMode::Slave, imp, fs, out, rng, skew);
            return;
        case TestMode::DualTone:
            tones(dual_tone_lines(rate, mode, imp, disturber), fs, out, rng, skew);
            return;
        case TestMode::Spectrum:
            spectrum(rate, imp, fs, out, rng, skew);
            return;
        case TestMode::Droop:
            droop(rate, mode, imp, fs, out, rng, skew);
            return;
        case TestMode::ReturnLoss:
        case TestMode::None:
            break;
    }
    std::fill(out.begin(), out.end(), 0.0f);
}

// Works in two passes over the edges: the first sums the unscaled phase modulation and measures
// the period jitter it causes, the second scales it to the wanted RMS and places the edges in
// time. Only then are samples drawn, edge by edge.
void DutSignal::clock(const DutRate& rate, bool slave, const Impairments& imp, double fs,
                      std::span<float> out, std::mt19937_64& rng, double skew) {
    const double nominal = analysis::dut_freq_for(rate.eth_type);
    const double period = 1.0 / (nominal * (1 + imp.ppm * 1e-6));
    // Period jitter as a sum of slow phase modulations, all inside the 4 MHz
    // band the station measures in (2 MHz either side of the clock). The
    // amplitude is set from the jitter this record really carries in that
    // band (each term through the band's first-order response), so a short
    // record holds the RMS period jitter asked for, not just its expectation.
    constexpr int TERMS = 16;
    std::array<double, TERMS> freq{}, phase{}, gain{};
    std::array<std::complex<double>, TERMS> lag{};
    const double half_band = analysis::CLOCK_BANDWIDTH / 2;
    for (int i = 0; i < TERMS; ++i) {
        freq[i] = uniform(rng, 0.2e6, 0.6e6);
        phase[i] = uniform(rng, 0, 2 * PI);
        const double x = freq[i] / half_band;
        // For a phase term sin(2 pi f t), the change over one period T is 2 sin(pi f T) cos(2 pi f
        // t + pi f T). gain and lag hold that amplitude and phase, combined with a first-order
        // low-pass at half_band, which adds 1/sqrt(1 + x^2) and -atan(x).
        gain[i] = 2 * std::sin(PI * freq[i] * period) / std::sqrt(1 + x * x);
        lag[i] = std::polar(1.0, PI * freq[i] * period - std::atan(x));
    }
    const double rms = (slave ? imp.slave_jitter_ps : imp.jitter_ps) * 1e-12;

    const double duration = static_cast<double>(out.size()) / fs;
    const double start = -uniform(rng, 0, period) + skew;
    // The 3 extra places put the last nominal edge more than half a period past the end of the
    // record.
    const std::size_t count = static_cast<std::size_t>((duration - start) / (period / 2)) + 3;
    edges_.resize(count);
    double in_band = 0;
    std::size_t rising = 0;
    // Each term's phase at the nominal edge times advances by a fixed step:
    // rotating phasors instead of sines, re-anchored now and then.
    std::array<std::complex<double>, TERMS> z{}, step{};
    for (std::size_t j = 0; j < count; ++j) {
        if (j % 1024 == 0) {
            const double t = start + static_cast<double>(j) * period / 2;
            for (int i = 0; i < TERMS; ++i) {
                z[i] = std::polar(1.0, 2 * PI * freq[i] * t + phase[i]);
                step[i] = std::polar(1.0, PI * freq[i] * period);
            }
        }
        double tie = 0, p = 0;
        for (int i = 0; i < TERMS; ++i) {
            tie += z[i].imag();
            if (j % 2 == 0) p += gain[i] * (z[i] * lag[i]).real();
            z[i] *= step[i];
        }
        if (j % 2 == 0) {
            in_band += p * p;
            ++rising;
        }
        edges_[j] = tie;
    }
    const double unit_rms = rising ? std::sqrt(in_band / static_cast<double>(rising)) : 0.0;
    // tie is a plain number, so theta carries the seconds: 2 ps wanted over a unit_rms of 0.005
    // gives 400 ps. With zero jitter theta is 0 and the edges fall on the even grid.
    const double theta = unit_rms > 0 ? rms / unit_rms : 0.0;
    for (std::size_t j = 0; j < count; ++j)
        edges_[j] = start + static_cast<double>(j) * period / 2 + theta * edges_[j];
    // Edge j rises for even j; each sample follows its nearest edge, so the
    // samples between two midpoints belong to one edge. Only those within
    // the edge's span are computed; the rest sit at the level.
    const double span = EDGE_SPAN * EDGE_TAU;
    const auto index_at = [&](double t) {
        // The first sample at or after t, limited to the record; at 20 GS/s, 1.02 ns gives sample
        // 21. One edge's end is the next one's start and both go through here, so the ranges join
        // without a gap or overlap.
        return static_cast<std::size_t>(std::clamp(std::ceil(t * fs), 0.0, double(out.size())));
    };
    for (std::size_t j = 0; j < count; ++j) {
        const double from = j == 0 ? -1.0 : (edges_[j - 1] + edges_[j]) / 2;
        const double to = j + 1 == count ? duration + 1 : (edges_[j] + edges_[j + 1]) / 2;
        const std::size_t a = index_at(from), b = index_at(to);
        if (a >= b) continue;
        const float sign = (j % 2 == 0) ? 1.0f : -1.0f;
        const float level = sign * static_cast<float>(CLOCK_AMPLITUDE);
        // Both limits are clamped in order between a and b, so a pulse shorter than the edge's
        // span still gives valid ranges for the two fills.
        const std::size_t near_a = std::clamp(index_at(edges_[j] - span), a, b);
        const std::size_t near_b = std::clamp(index_at(edges_[j] + span), near_a, b);
        std::fill(out.begin() + a, out.begin() + near_a, -level);
        for (std::size_t n = near_a; n < near_b; ++n)
            out[n] = level * edge((static_cast<double>(n) / fs - edges_[j]) / EDGE_TAU);
        std::fill(out.begin() + near_b, out.begin() + b, level);
    }
}

void DutSignal::tones(const std::vector<SpectralLine>& lines, double fs, std::span<float> out,
                      std::mt19937_64& rng, double skew) {
    std::fill(out.begin(), out.end(), 0.0f);
    for (const auto& line : lines) {
        // A rotating phasor, re-anchored every block so rounding never accumulates.
        const double w = 2 * PI * line.frequency_hz / fs;
        // Delaying a tone by skew turns its phase back by 2 pi f skew; at 100 MHz and 180 ps that
        // is 0.113 rad. The random part is drawn once per line, in line order, so equally seeded
        // calls agree on it.
        const double phase0 = uniform(rng, 0, 2 * PI) - w * skew * fs;
        constexpr std::size_t BLOCK = 4096;
        for (std::size_t b = 0; b < out.size(); b += BLOCK) {
            std::complex<double> z =
                std::polar(line.amplitude_v, phase0 + w * static_cast<double>(b));
            const std::complex<double> step = std::polar(1.0, w);
            const std::size_t end = std::min(out.size(), b + BLOCK);
            for (std::size_t n = b; n < end; ++n) {
                out[n] += static_cast<float>(z.imag());
                z *= step;
            }
        }
    }
}

void DutSignal::spectrum(const DutRate& rate, const Impairments& imp, double fs,
                         std::span<float> out, std::mt19937_64& rng, double skew) {
    constexpr std::size_t PERIOD = 1 << 20;
    // A new period is designed only when type, level or sample rate changed; otherwise the stored
    // one is replayed from a random place. A record longer than its 1048576 samples repeats it, at
    // 20 GS/s after about 52 us.
    if (spectrum_period_.empty() || spectrum_type_ != rate.eth_type ||
        spectrum_offset_ != imp.psd_offset_db || spectrum_fs_ != fs) {
        spectrum_period_ =
            design_spectrum_period(rate.eth_type, imp.psd_offset_db, fs, PERIOD, rng);
        spectrum_type_ = rate.eth_type;
        spectrum_offset_ = imp.psd_offset_db;
        spectrum_fs_ = fs;
    }
    const auto delay = static_cast<std::size_t>(std::llround(std::abs(skew) * fs)) % PERIOD;
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, PERIOD - 1)(rng);
    // A later signal starts earlier in the stored period. PERIOD is added before subtracting
    // because the indices are unsigned: at = 1 with a delay of 4 becomes 1048573. The skew is
    // rounded to whole samples, so 180 ps at 20 GS/s moves by 4.
    at = skew >= 0 ? (at + PERIOD - delay) % PERIOD : (at + delay) % PERIOD;
    for (std::size_t n = 0; n < out.size(); ++n) {
        out[n] = spectrum_period_[at];
        if (++at == PERIOD) at = 0;
    }
}

void DutSignal::droop(const DutRate& rate, const DutMode&, const Impairments& imp, double fs,
                      std::span<float> out, std::mt19937_64& rng, double skew) {
    const double pulse = droop_pulse_length(rate) / (1 + imp.ppm * 1e-6);
    // Exponential decay through each pulse, so that the level at the late
    // point is droop_pct below the level at 10 ns.
    const double keep = std::clamp(1 - imp.droop_pct / 100.0, 1e-6, 1.0);
    const double tau = keep >= 1.0 ? std::numeric_limits<double>::infinity()
                                   : (droop_late_point(rate) - 1e-8) / -std::log(keep);
    const double start = -uniform(rng, 0, 2 * pulse) + skew;
    auto level = [&](long j, double since) {
        // Also right for j = -1, the pulse before the first, where the remainder is -1 and the
        // sign negative. since is held at 0 or above, as skew can place the first pulse after
        // sample 0.
        const double sign = (j % 2 == 0) ? 1.0 : -1.0;
        return sign * DROOP_AMPLITUDE * std::exp(-std::max(since, 0.0) / tau);
    };
    // Pulse by pulse: the decay by one factor a sample, the edges blended
    // with the neighbouring pulse.
    const double decay = std::exp(-1.0 / (fs * tau));
    const double span = EDGE_SPAN * EDGE_TAU;
    std::size_t n = 0;
    for (long j = 0; n < out.size(); ++j) {
        const double begin = start + static_cast<double>(j) * pulse;
        const auto end = static_cast<std::size_t>(
            std::clamp(std::ceil((begin + pulse) * fs), 0.0, double(out.size())));
        double since = static_cast<double>(n) / fs - begin;
        double v = level(j, since);
        for (; n < end; ++n, v *= decay) {
            since = static_cast<double>(n) / fs - begin;
            double value = v;
            // At the boundary itself both branches weigh the two pulses by one half, so the curve
            // meets: a tail of -0.8 and a new level of 1 pass through 0.1.
            if (since < span) {
                const double w = (1 + edge(since / EDGE_TAU)) / 2;
                value = level(j - 1, since + pulse) * (1 - w) + v * w;
            } else if (pulse - since < span) {
                const double w = (1 + edge((since - pulse) / EDGE_TAU)) / 2;
                value = v * (1 - w) + level(j + 1, 0) * w;
            }
            out[n] = static_cast<float>(value);
        }
    }
}

}  // namespace kesta::sim
