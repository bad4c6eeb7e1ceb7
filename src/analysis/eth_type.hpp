#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kesta::analysis {

// The Ethernet type 1..5 of a protocol and data rate, compared without
// regard to case: 1 IEEE 10Gbps, 2 MGBase-T 5Gbps, 3 MGBase-T 2.5Gbps,
// 4 NBase-T 5Gbps, 5 NBase-T 2.5Gbps. Any other pair is type 1 (logged).
int eth_type_from(std::string_view protocol, std::string_view data_rate);

// Data rate / 10 Gb/s: 1, 0.5 or 0.25; 1 for an unknown type.
double rate_scale_for(int eth_type);

// "10GBase-T", "5G MGBase-T", ...; "10GBase-T" for an unknown type.
std::string eth_type_name(int eth_type);

// (lower, upper) power level limits in dBm.
std::pair<double, double> _get_power_level_limits(int eth_type);

}  // namespace kesta::analysis
