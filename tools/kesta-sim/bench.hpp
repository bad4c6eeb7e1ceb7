#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kesta-sim/dut_model.hpp"
#include "util/json_file.hpp"

namespace kesta::sim {

inline constexpr int SCOPE_CHANNELS = 4;

// Which pair's wire reaches an oscilloscope channel: D+ (sign +1), D- (-1),
// or both through a differential probe (sign 0).
struct ChannelWire {
    char pair = 0;  // 0: nothing connected
    int sign = 1;
};

// The test fixture's cabling from the four pairs to the oscilloscope's
// channels; channel sets 1 and 2 are the station's default mapping.
class Fixture {
  public:
    Fixture();
    void disconnect_all();
    // Connects D+ and D- of `pair` to two channels (1..4), taking them from
    // whatever they carried before.
    void connect(char pair, int dp_channel, int dn_channel);
    // A differential probe on one channel.
    void connect_probe(char pair, int channel);
    // Connects `pair` to channel set 1 or 2 (its default channels).
    void connect_set(char pair, int set);
    void set_channel_set(int set, int dp_channel, int dn_channel);
    const ChannelWire& wire(int channel) const { return wires_[channel - 1]; }
    util::Json to_json() const;

  private:
    std::array<ChannelWire, SCOPE_CHANNELS> wires_{};
    std::array<std::pair<int, int>, 2> sets_{{{1, 3}, {2, 4}}};
};

// The virtual device under test with its fixture and the disturber that the
// generator injects: what every simulated instrument measures. One bench is
// shared by the four instruments of a lab.
class Bench {
  public:
    explicit Bench(std::uint64_t seed = 1);

    DutRate rate;
    DutMode mode;
    std::vector<std::string> patterns;
    std::map<char, Impairments> impairments;  // A..D
    Fixture fixture;
    Disturber disturber;
    // Pair on the network and spectrum analyzer ports (the pattern's pair).
    char analyzer_pair = 'A';
    // Counts changes of the device and fixture, so a running oscilloscope
    // knows its last acquisition no longer shows them.
    std::uint64_t revision = 0;
    void touch() { ++revision; }

    // Sets mode, patterns and fixture from one or two code patterns; false
    // (nothing changed) when a name is not a code pattern or two patterns
    // differ in test type.
    bool set_patterns(const std::vector<std::string>& names);
    // Applies to one pair or, with pair '*', to all four; false for an unknown name.
    bool impair(char pair, const std::string& name, double value);
    void reset();

    // A new acquisition of `samples` points at `fs`: the signal of every pair
    // wired to a channel is generated once, so D+ and D- of a pair belong
    // together. Buffers are reused between acquisitions.
    // Only the pairs on `channels` (1..4; empty: all) are generated.
    void acquire(double fs, std::size_t samples, std::vector<int> channels = {});
    // Single-ended volts at a channel in the last acquisition: common mode,
    // half the differential with the wire's sign, and the channel's own noise.
    void channel_volts(int channel, std::span<float> out);

    std::mt19937_64& rng() { return rng_; }
    util::Json to_json() const;

  private:
    std::mt19937_64 rng_;
    std::vector<float> noise_;  // unit Gaussian samples, indexed from random offsets
    std::map<char, DutSignal> signals_;
    std::map<char, std::vector<float>> differential_;
    std::vector<float> common_mode_;              // one period, shared by all pairs
    std::map<char, std::size_t> common_mode_at_;  // each pair's phase in it
};

// Volts of noise on each single-ended channel, RMS.
inline constexpr double CHANNEL_NOISE_V = 0.002;

}  // namespace kesta::sim
