#include "analysis/plot/chart_titles.hpp"

namespace kesta::analysis::plot {

std::string eth_type_title_name(int eth_type, const std::string& fallback) {
    switch (eth_type) {
        case 1:
            return "10GBase-T";
        case 2:
            return "5G MGBase-T";
        case 3:
            return "2.5G MGBase-T";
        case 4:
            return "5G NBase-T";
        case 5:
            return "2.5G NBase-T";
        default:
            return fallback;
    }
}

}  // namespace kesta::analysis::plot
