/*
 * Guards the type-name lookup for chart titles, so a type outside 1..5 yields the caller's
 * fallback.
 */
#include "analysis/plot/chart_titles.hpp"

#include "analysis/eth_type.hpp"

namespace kesta::analysis::plot {

std::string eth_type_title_name(int eth_type, const std::string& fallback) {
    return eth_type >= 1 && eth_type <= 5 ? eth_type_name(eth_type) : fallback;
}

}  // namespace kesta::analysis::plot
