#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kesta::analysis::dsp {

// Finds where a sequence changes sign, fed one sample at a time so that a
// long record never needs a second copy. Signs are -1, 0 or +1; every step
// i -> i+1 whose signs differ is a crossing at the fractional sample position
// i + (0 - y[i]) / (y[i+1] - y[i]). A sample exactly at zero between samples
// of opposite sign therefore gives two crossings at the same position.
class CrossingFinder {
  public:
    void push(double y) {
        const int s = (y > 0) - (y < 0);
        if (index_ > 0 && s != previous_sign_)
            positions_.push_back(static_cast<double>(index_ - 1) +
                                 (0.0 - previous_) / (y - previous_));
        previous_ = y;
        previous_sign_ = s;
        ++index_;
    }
    std::size_t samples_seen() const { return index_; }
    const std::vector<double>& positions() const { return positions_; }
    std::vector<double> take_positions() { return std::move(positions_); }

  private:
    std::vector<double> positions_;
    double previous_ = 0.0;
    int previous_sign_ = 0;
    std::size_t index_ = 0;
};

// Crossing positions (in samples) of y - threshold.
std::vector<double> threshold_crossings(std::span<const double> y, double threshold);

}  // namespace kesta::analysis::dsp
