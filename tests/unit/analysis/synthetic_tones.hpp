#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

// Two tones and a 2A - B spur on bin centres of 131072 points at 1.024 GS/s
// (7812.5 Hz bins), powers in dBm into 100 ohms.
inline std::vector<double> two_tone_record(double pa, double pb, double pspur, std::size_t n) {
    using std::numbers::pi;
    auto amp = [](double dbm) { return std::sqrt(2 * 100 * 1e-3 * std::pow(10, dbm / 10)); };
    const std::size_t N = 131072;
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = amp(pa) * std::cos(2 * pi * double(4700 * i % N) / N) +
               amp(pb) * std::cos(2 * pi * double(5300 * i % N) / N + 1) +
               amp(pspur) * std::cos(2 * pi * double(4100 * i % N) / N + 2);
    return v;
}
