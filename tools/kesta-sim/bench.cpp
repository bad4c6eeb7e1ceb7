/*
 * Holds the simulated wiring and the signals that the instruments read back as volts. Device
 * settings and wires are public state that set_patterns, impair and the Fixture calls change;
 * acquire turns them into one differential record per wired pair, and channel_volts then gives the
 * view of a single wire. So acquire must run before channel_volts, which otherwise yields noise
 * alone. Randomness comes from the one seeded generator, so the same seed and the same calls
 * repeat the same volts.
 */
#include "kesta-sim/bench.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace kesta::sim {

namespace {

constexpr std::size_t NOISE_TABLE = 1 << 20;
// Must stay a power of two: channel_volts wraps its index with a mask.
constexpr std::size_t COMMON_MODE_PERIOD = 1 << 14;
constexpr double COMMON_MODE_V = 0.012;
constexpr double COMMON_MODE_RIPPLE_V = 0.004;
// Each pair's delay behind pair A: traces and driver of one PHY, one clock.
constexpr double PAIR_SKEW_S[4] = {0.0, 180e-12, -120e-12, 260e-12};

bool is_pair(char p) {
    return p >= 'A' && p <= 'D';
}

}  // namespace

Fixture::Fixture() {
    connect_set('A', 1);
}

void Fixture::disconnect_all() {
    wires_.fill(ChannelWire{});
}

// Clears the pair's old wires first, so it never sits on more channels than asked for. Another
// pair that loses one channel here keeps its other wire. Channel numbers are not checked and must
// lie in 1 to 4.
void Fixture::connect(char pair, int dp_channel, int dn_channel) {
    for (auto& w : wires_)
        if (w.pair == pair) w = {};
    wires_[dp_channel - 1] = {pair, 1};
    wires_[dn_channel - 1] = {pair, -1};
}

void Fixture::connect_probe(char pair, int channel) {
    for (auto& w : wires_)
        if (w.pair == pair) w = {};
    wires_[channel - 1] = {pair, 0};
}

void Fixture::connect_set(char pair, int set) {
    const auto [dp, dn] = sets_[set - 1];
    connect(pair, dp, dn);
}

// Changes only the mapping; wires already connected stay until the next connect_set.
void Fixture::set_channel_set(int set, int dp_channel, int dn_channel) {
    sets_[set - 1] = {dp_channel, dn_channel};
}

util::Json Fixture::to_json() const {
    util::Json out = util::Json::object();
    for (int ch = 1; ch <= SCOPE_CHANNELS; ++ch) {
        const auto& w = wires_[ch - 1];
        if (!w.pair) continue;
        auto& pair = out[std::string(1, w.pair)];
        if (w.sign > 0) pair["d_plus"] = ch;
        if (w.sign < 0) pair["d_minus"] = ch;
        if (w.sign == 0) pair["probe"] = ch;
    }
    return out;
}

Bench::Bench(std::uint64_t seed) : rng_(seed) {
    // A DC part and a ripple of one table period (about 1.2 MHz at 20 GS/s).
    common_mode_.resize(COMMON_MODE_PERIOD);
    for (std::size_t n = 0; n < COMMON_MODE_PERIOD; ++n)
        common_mode_[n] = static_cast<float>(
            COMMON_MODE_V +
            COMMON_MODE_RIPPLE_V * std::sin(2 * std::numbers::pi * n / COMMON_MODE_PERIOD));
    noise_.resize(NOISE_TABLE);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (auto& v : noise_)
        v = gauss(rng_);
    reset();
}

void Bench::reset() {
    mode = {};
    patterns.clear();
    for (char p : std::string("ABCD"))
        impairments[p] = Impairments{};
    fixture = Fixture();
    disturber = Disturber{};
    analyzer_pair = 'A';
    touch();
}

bool Bench::set_patterns(const std::vector<std::string>& names) {
    if (names.empty() || names.size() > 2) return false;
    std::vector<DutMode> modes;
    for (const auto& n : names) {
        const auto m = mode_from_pattern(n);
        if (!m) return false;
        modes.push_back(*m);
    }
    // Index 5 is the pair letter and index 7 starts the test type: PAIR_A_TM_5 gives 'A' and TM_5.
    // mode_from_pattern has already refused names too short for this.
    if (names.size() == 2 && names[0].substr(7) != names[1].substr(7)) return false;
    mode = modes[0];
    patterns = names;
    fixture.disconnect_all();
    for (std::size_t i = 0; i < names.size(); ++i)
        fixture.connect_set(names[i][5], static_cast<int>(i) + 1);
    analyzer_pair = names[0][5];
    touch();
    return true;
}

bool Bench::impair(char pair, const std::string& name, double value) {
    touch();
    if (pair == '*') {
        // Tries the name on a throwaway object, so an unknown one changes no pair's impairments.
        if (!Impairments{}.set(name, value)) return false;
        for (auto& [p, imp] : impairments)
            imp.set(name, value);
        return true;
    }
    if (!is_pair(pair)) return false;
    return impairments[pair].set(name, value);
}

void Bench::acquire(double fs, std::size_t samples, std::vector<int> channels) {
    if (channels.empty()) channels = {1, 2, 3, 4};
    std::vector<char> wired;
    for (int ch : channels) {
        const char p = fixture.wire(ch).pair;
        if (p && std::find(wired.begin(), wired.end(), p) == wired.end()) wired.push_back(p);
    }
    // The pairs come from one clock: they draw the same start and differ by their skew.
    const std::uint64_t clock_seed = rng_();
    for (char p : wired) {
        auto& diff = differential_[p];
        diff.resize(samples);
        // A fresh generator from the same seed repeats the same draws for each pair; sharing one
        // would give the pairs unrelated starts.
        std::mt19937_64 clock(clock_seed);
        signals_[p].generate(rate, mode, impairments[p], disturber, fs, diff, clock,
                             PAIR_SKEW_S[p - 'A']);
        common_mode_at_[p] =
            std::uniform_int_distribution<std::size_t>(0, COMMON_MODE_PERIOD - 1)(rng_);
    }
}

// A channel without a wire, or whose pair has no record of at least this length, gets noise alone.
// With 1 V differential and 12 mV common mode, D+ reads 0.512 V and D- reads -0.488 V before
// noise, and their difference is 1 V again; a probe reads the full 1 V.
void Bench::channel_volts(int channel, std::span<float> out) {
    const ChannelWire& w = fixture.wire(channel);
    // A new random offset for each call, so that channels reading the same table do not show the
    // same noise.
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, NOISE_TABLE - 1)(rng_);
    const float sigma = static_cast<float>(CHANNEL_NOISE_V);
    const auto diff = differential_.find(w.pair);
    const bool signal = w.pair && diff != differential_.end() && diff->second.size() >= out.size();
    const float* d = signal ? diff->second.data() : nullptr;
    const float half = w.sign * 0.5f;
    // The common mode is the same on both wires of a pair (a probe sees none).
    const float* cm = common_mode_.data();
    std::size_t cm_at = signal ? common_mode_at_[w.pair] : 0;
    const bool with_cm = d && w.sign != 0;
    for (std::size_t n = 0; n < out.size(); ++n) {
        float v = sigma * noise_[at];
        if (++at == NOISE_TABLE) at = 0;
        if (d) v += with_cm ? cm[cm_at] + half * d[n] : d[n];
        cm_at = (cm_at + 1) & (COMMON_MODE_PERIOD - 1);
        out[n] = v;
    }
}

util::Json Bench::to_json() const {
    util::Json imps = util::Json::object();
    for (const auto& [p, imp] : impairments)
        imps[std::string(1, p)] = imp.to_json();
    return {{"mode", mode_name(mode)},
            {"patterns", patterns},
            {"data_rate", rate.gbps},
            {"eth_type", rate.eth_type},
            {"impairments", imps}};
}

}  // namespace kesta::sim
