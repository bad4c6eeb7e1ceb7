#pragma once

#include <string>

namespace kesta::analysis::plot {

// The Ethernet type's name as chart titles write it ("10GBase-T", ...);
// `fallback` for a type outside 1..5.
std::string eth_type_title_name(int eth_type, const std::string& fallback = "10GBase-T");

}  // namespace kesta::analysis::plot
