#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>

#include "analysis/dsp/fft.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/psd.hpp"
#include "kesta-sim/dut_model.hpp"

namespace kesta::sim {

namespace {

double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

constexpr double PI = std::numbers::pi;

}  // namespace

double line_dbm(const SpectralLine& line) {
    const double watts = line.amplitude_v * line.amplitude_v / 2.0 / analysis::LOAD_RESISTANCE;
    return 10.0 * std::log10(watts / 1e-3);
}

std::vector<float> design_spectrum_period(int eth_type, double offset_db, double fs, std::size_t n,
                                          std::mt19937_64& rng) {
    const std::size_t bins = n / 2 + 1;
    const double df = fs / static_cast<double>(n);
    std::vector<double> f(bins);
    for (std::size_t k = 0; k < bins; ++k)
        f[k] = static_cast<double>(k) * df;
    const auto masks = analysis::cal_eth_psd_thre(eth_type, f);
    std::size_t first = bins, last = 0;
    for (std::size_t k = 0; k < bins; ++k) {
        if (!std::isnan(masks.lower[k]) && !std::isnan(masks.upper[k])) {
            first = std::min(first, k);
            last = std::max(last, k);
        }
    }
    // Where a lower mask exists the design follows the upper mask `delta`
    // below it, kept at least MARGIN inside both masks; below that range it
    // holds its first value (down to the first line above DC), above it it
    // falls off under the upper mask until -110 dBm/Hz. Delta is chosen for
    // the nominal power level.
    constexpr double MARGIN = 1.5;
    auto design = [&](double delta) {
        std::vector<double> d(bins, -std::numeric_limits<double>::infinity());
        if (first >= bins) return d;
        for (std::size_t k = first; k <= last; ++k) {
            if (std::isnan(masks.lower[k])) continue;
            const double lo = masks.lower[k] + MARGIN, hi = masks.upper[k] - MARGIN;
            d[k] = lo > hi ? (masks.lower[k] + masks.upper[k]) / 2
                           : std::clamp(masks.upper[k] - delta, lo, hi);
        }
        for (std::size_t k = 1; k < first; ++k)
            d[k] = d[first];
        // The analysis removes each segment's mean, which takes some of the
        // lowest megahertz with it; the design stands a dB higher there.
        for (std::size_t k = 1; k < bins && f[k] < 5e6; ++k) {
            if (std::isfinite(d[k]))
                d[k] = std::isnan(masks.upper[k]) ? d[k] + 1.0
                                                  : std::min(d[k] + 1.0, masks.upper[k] - MARGIN);
        }
        // Past the lower mask the signal rolls off 20 dB per lower-mask
        // bandwidth, so the band power does not depend on the wide upper mask.
        const double below = masks.upper[last] - d[last];
        for (std::size_t k = last + 1; k < bins; ++k) {
            const double v =
                std::min(masks.upper[k] - below, d[last] - 20 * (f[k] - f[last]) / f[last]);
            if (std::isnan(masks.upper[k]) || v < -110) break;
            d[k] = v;
        }
        return d;
    };
    auto band_power_dbm = [&](const std::vector<double>& d) {
        double mw = 0;
        for (std::size_t k = 0; k < bins; ++k)
            if (f[k] >= 3e6 && f[k] <= 400e6 && std::isfinite(d[k]))
                mw += std::pow(10.0, d[k] / 10.0) * df;
        return 10 * std::log10(mw);
    };
    const auto [lo, hi] = analysis::_get_power_level_limits(eth_type);
    const double nominal = (lo + hi) / 2;
    double a = 0.0, b = 30.0;
    for (int i = 0; i < 40; ++i) {
        const double mid = (a + b) / 2;
        (band_power_dbm(design(mid)) > nominal ? a : b) = mid;
    }
    const auto d = design((a + b) / 2);

    std::vector<double> time(n);
    fftw_complex* spec = fftw_alloc_complex(bins);
    fftw_plan plan;
    {
        std::lock_guard lock(analysis::dsp::fftw_planner_mutex());
        plan = fftw_plan_dft_c2r_1d(static_cast<int>(n), spec, time.data(), FFTW_ESTIMATE);
    }
    for (std::size_t k = 0; k < bins; ++k) {
        // A line of peak amplitude a carries a^2/2 over 100 ohms; c2r sums
        // both halves of the spectrum, hence a/2.
        double amp = 0;
        if (std::isfinite(d[k]) && k > 0 && k < bins - 1) {
            const double watts = std::pow(10.0, (d[k] + offset_db) / 10.0) * 1e-3 * df;
            amp = std::sqrt(2 * watts * analysis::LOAD_RESISTANCE);
        }
        const double ph = uniform(rng, 0, 2 * PI);
        spec[k][0] = amp / 2 * std::cos(ph);
        spec[k][1] = amp / 2 * std::sin(ph);
    }
    fftw_execute(plan);
    {
        std::lock_guard lock(analysis::dsp::fftw_planner_mutex());
        fftw_destroy_plan(plan);
    }
    fftw_free(spec);
    return {time.begin(), time.end()};
}

}  // namespace kesta::sim
