/*
 * Reduces a captured spectrum to the few lines the disturber check needs and stores them as peak
 * text. write_peak_file reads an analyzer trace as it stands, or transforms an oscilloscope
 * waveform with sfdr_process, and hands the points to find_check_peaks. That picks at most four
 * points through strongest_in, levels them with line_level, and one of the two text functions
 * formats the result. No state is kept between calls, and a failure comes back as a returned
 * message.
 */
#include "analysis/peak_list.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "analysis/linearity.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/trace_csv.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

namespace {

// Reach to either side of a tone, so a full window is 2 MHz wide.
constexpr double TONE_WINDOW_HZ = 1e6;
constexpr double DISTURBER_LOW_HZ = 44e6, DISTURBER_HIGH_HZ = 46e6;
constexpr double LINE_RANGE_DB = 50.0;
// A Hann window's main lobe spans two bins either side of a line: the
// density summed over it is the line's power, wherever it falls between bins.
constexpr std::size_t MAIN_LOBE_BINS = 3;

// Index of the highest point with from <= f <= to; absent when there is none.
std::optional<std::size_t> strongest_in(std::span<const double> f, std::span<const double> l,
                                        double from, double to, bool outside = false) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const bool inside = f[i] >= from && f[i] <= to;
        // With `outside` set the test flips and points within the range are skipped. A NaN level
        // must not become `best`, since no later comparison could replace it.
        if (inside == outside || !std::isfinite(l[i])) continue;
        if (!best || l[i] > l[*best]) best = i;
    }
    return best;
}

// Bins are added in milliwatts, not in dB: two bins of -10 dBm give about -6.99 dBm. `l` must not
// be empty, or size() - 1 wraps around.
double line_level(std::span<const double> l, std::size_t at, bool sum_bins) {
    if (!sum_bins) return l[at];
    // The index is unsigned, so a line at bin 2 starts at 0 instead of wrapping.
    const std::size_t from = at >= MAIN_LOBE_BINS ? at - MAIN_LOBE_BINS : 0;
    const std::size_t to = std::min(l.size() - 1, at + MAIN_LOBE_BINS);
    double mw = 0;
    for (std::size_t i = from; i <= to; ++i)
        mw += std::pow(10.0, l[i] / 10);
    return 10 * std::log10(mw);
}

}  // namespace

std::vector<FreqLevel> find_check_peaks(std::span<const double> freq_hz,
                                        std::span<const double> level_dbm, int dual_tone,
                                        double rate_scale, bool sum_bins) {
    const std::size_t n = std::min(freq_hz.size(), level_dbm.size());
    const auto f = freq_hz.first(n), l = level_dbm.first(n);
    const auto [a_mhz, b_mhz] = dual_tone_frequencies_mhz(dual_tone, rate_scale);
    const double a = a_mhz * 1e6, b = b_mhz * 1e6;
    // Tones 1 MHz apart get 0.5 MHz each, so the two windows meet only at the midpoint.
    const double half = std::min(TONE_WINDOW_HZ, std::abs(b - a) / 2);
    std::vector<std::size_t> found;
    for (const auto& index :
         {strongest_in(f, l, a - half, a + half), strongest_in(f, l, b - half, b + half),
          strongest_in(f, l, DISTURBER_LOW_HZ, DISTURBER_HIGH_HZ),
          strongest_in(f, l, DISTURBER_LOW_HZ, DISTURBER_HIGH_HZ, true)}) {
        // The search outside the disturber window can land on a tone already found; comparing
        // indexes keeps it from being listed twice.
        if (index && std::find(found.begin(), found.end(), *index) == found.end())
            found.push_back(*index);
    }
    std::vector<FreqLevel> peaks;
    for (std::size_t i : found)
        peaks.push_back({f[i], line_level(l, i, sum_bins)});
    double strongest = -INFINITY;
    for (const auto& p : peaks)
        strongest = std::max(strongest, p.level_dbm);
    // Uses the final levels, after any bin summing: with the strongest at -7 dBm, lines below -57
    // dBm go.
    std::erase_if(peaks,
                  [&](const FreqLevel& p) { return p.level_dbm < strongest - LINE_RANGE_DB; });
    // The lines were collected in search order, not by frequency.
    std::sort(peaks.begin(), peaks.end(),
              [](const FreqLevel& x, const FreqLevel& y) { return x.freq_hz < y.freq_hz; });
    return peaks;
}

std::string scope_peak_text(const std::vector<FreqLevel>& peaks) {
    std::string out;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        if (i) out += ' ';
        // Numbering starts at 1, and six decimals of a MHz keep 1 Hz steps.
        out += std::to_string(i + 1) + "," + util::format_fixed(peaks[i].freq_hz / 1e6, 6) +
               "MHz," + util::format_fixed(peaks[i].level_dbm, 3) + "dBm";
    }
    return out;
}

std::string analyzer_peak_text(const std::vector<FreqLevel>& peaks) {
    std::string out;
    for (const auto& p : peaks) {
        if (!out.empty()) out += ',';
        out += util::full_precision(p.freq_hz) + "," + util::format_fixed(p.level_dbm, 3);
    }
    return out;
}

std::optional<std::string> write_peak_file(const std::filesystem::path& capture,
                                           const std::filesystem::path& peak_file, int dual_tone,
                                           double rate_scale, bool is_rsa) {
    try {
        std::vector<FreqLevel> peaks;
        if (is_rsa) {
            const formats::TraceData trace = formats::read_rsa_csv_data(capture);
            // Returning here leaves an earlier peak file untouched.
            if (trace.frequencies.empty()) return "频谱数据为空: " + capture.string();
            peaks =
                find_check_peaks(trace.frequencies, trace.amplitudes, dual_tone, rate_scale, false);
        } else {
            const formats::KestaBinData data = formats::read_kesta_bin_file(capture);
            if (!data.sample_rate || data.samples.empty())
                return "波形文件没有采样率或采样: " + capture.string();
            const SpectrumPoints spectrum =
                sfdr_process(data.samples, *data.sample_rate, rate_scale);
            peaks =
                find_check_peaks(spectrum.freq_hz, spectrum.level_dbm, dual_tone, rate_scale, true);
        }
        util::write_text_file_atomic(peak_file,
                                     is_rsa ? analyzer_peak_text(peaks) : scope_peak_text(peaks));
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string("峰值文件生成失败: ") + e.what();
    }
}

}  // namespace kesta::analysis
