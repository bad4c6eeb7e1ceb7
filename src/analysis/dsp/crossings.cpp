/*
 * Subtracts the threshold from each sample, so that CrossingFinder's sign changes become threshold
 * crossings.
 */
#include "analysis/dsp/crossings.hpp"

namespace kesta::analysis::dsp {

std::vector<double> threshold_crossings(std::span<const double> y, double threshold) {
    CrossingFinder finder;
    for (double v : y)
        finder.push(v - threshold);
    return finder.take_positions();
}

}  // namespace kesta::analysis::dsp
