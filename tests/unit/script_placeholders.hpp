#pragma once

#include <map>
#include <string>

#include "util/number_text.hpp"

// The values the script executor gives the placeholders of plain commands at
// data rate `r` (10, 5 or 2.5) for a single-pair step on the default
// channels, and for the second pair of a grouped one; the resource and
// simulator tests fill scripts with them as the station would.
inline std::map<std::string, std::string> script_placeholder_values(double r,
                                                                    const std::string& pattern,
                                                                    double awg_voltage = 0.3) {
    using kesta::util::full_precision;
    return {
        {"{chDp}", "1"},
        {"{chDn}", "3"},
        {"{chDiff}", "1"},
        {"{pair1ChDp}", "1"},
        {"{pair1ChDn}", "3"},
        {"{pair2ChDp}", "2"},
        {"{pair2ChDn}", "4"},
        {"{droop_time_scale}", full_precision(r == 2.5 ? 1e-07 : 2e-07 / r)},
        {"{droop_time_offset}", full_precision(r == 2.5 ? 1.5e-07 : 7.5e-07 / r)},
        {"{cursor_bx}", full_precision(1e-08 + 8e-07 / r)},
        {"{vna_stop_frequency}", std::to_string(static_cast<long>(50e6 * r))},
        {"{end_frequency}", std::to_string(static_cast<long>(40e6 * r))},
        {"{center_frequency}", std::to_string(static_cast<long>(20e6 * r))},
        {"{resolution_bandwidth}", r == 10 ? "100000.0" : "10000.0"},
        {"{sweep_points}", r == 10 ? "10000" : "2000"},
        {"{awg_voltage}", full_precision(awg_voltage)},
        {"{code_pattern}", pattern},
    };
}
