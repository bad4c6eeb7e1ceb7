/*
 * Turns protocol and rate texts into a small type number, then maps that number to a rate scale, a
 * display name and power limits. The number is the only link between the functions, so the row
 * table and the switches must agree on its meaning.
 */
#include "analysis/eth_type.hpp"

#include <algorithm>
#include <cctype>

#include "util/logger.hpp"

namespace kesta::analysis {

namespace {
bool same_text(std::string_view a, std::string_view b) {
    // The size check comes first because std::equal reads b for the length of a. The casts keep
    // negative char values out of std::tolower, where they are undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

int eth_type_from(std::string_view protocol, std::string_view data_rate) {
    struct Row {
        const char* protocol;
        const char* rate;
        int type;
    };
    static constexpr Row rows[] = {{"IEEE", "10Gbps", 1},
                                   {"MGBase-T", "5Gbps", 2},
                                   {"MGBase-T", "2.5Gbps", 3},
                                   {"NBase-T", "5Gbps", 4},
                                   {"NBase-T", "2.5Gbps", 5}};
    // Both texts must match in full, so "10 Gbps" with a space finds no row and falls through to
    // the warning.
    for (const Row& r : rows)
        if (same_text(protocol, r.protocol) && same_text(data_rate, r.rate)) return r.type;
    util::warning("未匹配的协议与速率组合，使用10GBase-T:", std::string(protocol),
                  std::string(data_rate));
    return 1;
}

double rate_scale_for(int eth_type) {
    switch (eth_type) {
        case 2:
        case 4:
            return 0.5;
        case 3:
        case 5:
            return 0.25;
        default:
            return 1.0;
    }
}

std::string eth_type_name(int eth_type) {
    switch (eth_type) {
        case 2:
            return "5G MGBase-T";
        case 3:
            return "2.5G MGBase-T";
        case 4:
            return "5G NBase-T";
        case 5:
            return "2.5G NBase-T";
        default:
            return "10GBase-T";
    }
}

std::pair<double, double> _get_power_level_limits(int eth_type) {
    // Only type 1 has the higher range; any other value, even outside 1..5, gets the lower one.
    if (eth_type == 1) return {3.2, 5.2};
    return {1.0, 3.0};
}

}  // namespace kesta::analysis
