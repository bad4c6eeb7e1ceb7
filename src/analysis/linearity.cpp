/*
 * Judges the spurious-free dynamic range of a two-tone signal. process_two_tone gets a spectrum
 * either from an analyzer trace or from a waveform through sfdr_process, replaces levels that are
 * not finite, and hands it to sfdr_analyse. That function looks for the two tones and for peaks
 * near the computed intermodulation frequencies, then compares the strongest spur with a limit set
 * from the weaker tone. Tones, segment length, upper frequency and limit all depend on the same
 * rate scale, so one value must be used throughout a run.
 */
#include "analysis/linearity.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/capture_checks.hpp"
#include "analysis/dsp/parabola.hpp"
#include "analysis/dsp/welch.hpp"
#include "analysis/plot/sfdr_chart.hpp"
#include "analysis/psd.hpp"
#include "analysis/result_images.hpp"
#include "config/config_store.hpp"
#include "config/text_lookup.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/trace_csv.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

namespace {

// Stands in for levels that are not finite, such as the minus infinity that the logarithm gives
// for an empty bin.
constexpr double INVALID_LEVEL = -200.0;
constexpr double TONE_LEVEL = -20.0;
// Peaks this far or further below the strongest level are not considered as spurs.
constexpr double SPUR_WINDOW_DB = 70.0;
constexpr int INTERMODULATION_ORDER = 120;
constexpr double NONLINEAR_RELAXATION_DB = 8.0;

// Zero, negative, infinite and NaN scales all become 1; NaN is caught because it fails s > 0. This
// keeps the division in two_tone_segment_length valid.
double checked_scale(double s) {
    return s > 0 && std::isfinite(s) ? s : 1.0;
}

AlgorithmResult failure_result(const char* value) {
    AlgorithmResult r;
    r.indicators.push_back({"SFDR Test Result", value, ""});
    r.status = "FAIL";
    return r;
}

// The translated text is used as a printf format for two doubles, so a replacement in the JSON
// file must keep two matching placeholders. The built-in text serves when the file cannot be read.
std::string dual_tone_warning(const std::string& language, double a_mhz, double b_mhz) {
    const char* fallback = language == "en" ? "Dual tones (%.3f MHz and %.3f MHz) not found"
                                            : "未找到双音信号（%.3f MHz 与 %.3f MHz）";
    std::string format = fallback;
    if (auto texts = util::read_json_file("Resources/ui_texts.json")) {
        config::TextLookupOptions options;
        options.language = language;
        format = config::text_or(
            config::get_text(*texts, "run_test.sfdr_dual_tone_frequency_warning", options),
            fallback);
    }
    const double values[] = {a_mhz, b_mhz};
    return config::format_printf(format, values);
}

std::string with_forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

std::pair<double, double> dual_tone_frequencies_mhz(int dual_tone, double rate_scale) {
    static constexpr double tones[5][2] = {{36.71875, 41.40625},
                                           {78.90625, 80.46875},
                                           {139.84375, 141.40625},
                                           {216.40625, 219.53125},
                                           {310.15625, 313.28125}};
    // Numbers outside 1..4 select the last row, so the index is always within the table.
    const int row = dual_tone >= 1 && dual_tone <= 4 ? dual_tone - 1 : 4;
    const double s = checked_scale(rate_scale);
    return {tones[row][0] * s, tones[row][1] * s};
}

// The limit depends on the upper tone. The cap of 52 applies below about 49.9 MHz: dual tone 1 at
// scale 1 has b = 41.40625, where the formula gives 53.6, so the result is -54.5. Dual tone 5 has
// b = 313.28125, giving 36.04 and a result of -38.54.
double cal_eth_SFDR_thre(int dual_tone, double rate_scale) {
    const double b = dual_tone_frequencies_mhz(dual_tone, rate_scale).second;
    return -(2.5 + std::min(52.0, 58.0 - 20.0 * std::log10(b / 25.0)));
}

std::vector<double> cal_intermodulation_freq(int dual_tone, double rate_scale, int order,
                                             double fc_hz, bool nonlinear) {
    const auto [a, b] = dual_tone_frequencies_mhz(dual_tone, rate_scale);
    std::vector<double> mhz;
    for (int n = 2; n <= order; ++n) {
        mhz.push_back(n * (a + b));
        mhz.push_back(n * std::abs(a - b));
    }
    // With m = (n + 1) / 2 the coefficients m and m - 1 add up to n. For n = 3, m is 2, and 2a - b
    // of dual tone 1 at scale 1 is 32.03125 MHz.
    for (int n = 3; n <= order; ++n) {
        // (n + 1) / 2 is a half-integer for even n; products of those orders are kept.
        const double m = n - (n / 2.0 - 0.5);
        mhz.push_back(m * a + (m - 1) * b);
        mhz.push_back(m * a - (m - 1) * b);
        mhz.push_back(m * b + (m - 1) * a);
        mhz.push_back(m * b - (m - 1) * a);
    }
    // The tones themselves are on the list too, so a peak at a tone's frequency that is too weak
    // to count as the tone can still become a candidate in sfdr_analyse.
    mhz.insert(mhz.end(), {a, b, std::abs(a - b), a + b});
    // Differences can come out negative; their magnitude is the frequency at which the product
    // appears.
    for (double& v : mhz)
        v = std::abs(v);
    // std::unique only drops neighbours, so it needs the sort. The ascending order also survives
    // the filter below, and the binary search in sfdr_analyse relies on it.
    std::sort(mhz.begin(), mhz.end());
    mhz.erase(std::unique(mhz.begin(), mhz.end()), mhz.end());
    std::vector<double> hz;
    for (double v : mhz) {
        const double f = v * 1000000.0;
        if (f < 1000000.0 || f > fc_hz) continue;
        if (nonlinear && f >= 44700000.0 && f <= 45300000.0) continue;
        hz.push_back(f);
    }
    return hz;
}

// The segment grows as the rate falls, 262144 samples at scale 0.5 and 524288 at 0.25, so for the
// same sampling rate the bins narrow along with the tone spacing.
std::size_t two_tone_segment_length(double rate_scale) {
    return static_cast<std::size_t>(std::llround(131072.0 / checked_scale(rate_scale)));
}

SpectrumPoints sfdr_process(std::span<const float> volts, double fs, double rate_scale) {
    const double s = checked_scale(rate_scale);
    const auto n = two_tone_segment_length(rate_scale);
    const auto w = dsp::welch_density(volts, fs, n, dsp::WindowType::Hann);
    // The bin width of the nominal segment, as for the PSD.
    const double bin_width = fs / static_cast<double>(n);
    const double fc = 400000000.0 * s;
    SpectrumPoints out;
    for (std::size_t k = 0; k < w.density.size(); ++k) {
        const double f = w.frequency(k);
        if (f < 0 || f > fc) continue;
        // Density times bin width gives V^2, division by the load gives watts, and division by
        // 0.001 gives milliwatts for the dBm logarithm. A zero density yields minus infinity,
        // which process_two_tone replaces before the analysis.
        out.freq_hz.push_back(f);
        out.level_dbm.push_back(10 *
                                std::log10(w.density[k] * bin_width / LOAD_RESISTANCE / 0.001));
    }
    if (out.freq_hz.empty())
        throw std::invalid_argument("过滤后数据为空：没有 f 值在指定的 freq_range 内");
    return out;
}

SfdrAnalysis sfdr_analyse(bool is_rsa, bool nonlinear, std::span<const double> freq,
                          std::span<const double> level, int dual_tone, double rate_scale) {
    const std::size_t n = freq.size();
    if (level.size() != n) throw std::runtime_error("freq 和 SFDR 的长度必须相同");
    if (n < 3) throw std::runtime_error("频谱点数少于 3 个，无法计算 SFDR");
    const double s = checked_scale(rate_scale);
    const double fc = 400000000.0 * s;
    const auto [a_mhz, b_mhz] = dual_tone_frequencies_mhz(dual_tone, s);
    const double tone_a = a_mhz * 1e6, tone_b = b_mhz * 1e6;
    const auto im = cal_intermodulation_freq(dual_tone, s, INTERMODULATION_ORDER, fc, nonlinear);
    if (im.empty()) throw std::runtime_error("互调频率列表为空");

    // The matching tolerance is two bins, taken from one step, so the frequencies are assumed to
    // be evenly spaced. Reading freq[2] is why at least three points are required.
    const double rbw = 2 * (freq[2] - freq[1]);
    // The first two points are left out so that the level at and next to 0 Hz cannot raise the
    // floor. With a strongest level of -5 dBm, spurs must exceed -75 dBm.
    const double spur_floor = *std::max_element(level.begin() + 2, level.end()) - SPUR_WINDOW_DB;
    auto near_im = [&](double f) {
        // The closest listed frequency is either the first one not below f or the one before it,
        // so only these two are compared.
        auto it = std::lower_bound(im.begin(), im.end(), f);
        double best = INFINITY;
        if (it != im.end()) best = std::abs(*it - f);
        if (it != im.begin()) best = std::min(best, std::abs(*(it - 1) - f));
        return best < rbw;
    };

    SfdrAnalysis out;
    std::optional<SpectrumPeak> tone1, tone2;
    for (std::size_t j = 1; j + 1 < n; ++j) {
        // Equal neighbours are accepted, so a flat top is not lost; it can yield more than one
        // peak.
        if (!(level[j] >= level[j - 1] && level[j] >= level[j + 1])) continue;
        SpectrumPeak p{freq[j], level[j]};
        // Only the spectrum computed from a waveform is refined between bins; trace points are
        // used as they were read.
        if (!is_rsa) {
            const auto v = dsp::parabola_vertex(freq[j], freq[j + 1] - freq[j], level[j - 1],
                                                level[j], level[j + 1]);
            p = {v.x, v.y};
        }
        // The tones are tested before the spurs, so a strong peak at a tone frequency is never
        // counted as a spur. If several peaks match one tone, the last one is kept.
        if (std::abs(tone_a - p.freq_hz) < rbw && p.level_dbm > TONE_LEVEL)
            tone1 = p;
        else if (std::abs(tone_b - p.freq_hz) < rbw && p.level_dbm > TONE_LEVEL)
            tone2 = p;
        else if (near_im(p.freq_hz) && p.level_dbm > spur_floor)
            out.candidates.push_back(p);
    }

    if (tone1 && tone2) {
        out.tones_found = true;
        const bool first_high = tone1->level_dbm >= tone2->level_dbm;
        out.t_hi = {first_high ? tone1->freq_hz : tone2->freq_hz,
                    std::max(tone1->level_dbm, tone2->level_dbm)};
        out.t_lo = {tone1->level_dbm > tone2->level_dbm ? tone2->freq_hz : tone1->freq_hz,
                    std::min(tone1->level_dbm, tone2->level_dbm)};
        // Without this check an empty list would make max_element return end(), which must not be
        // dereferenced.
        if (out.candidates.empty()) throw std::runtime_error("未找到杂散信号");
        out.spur = *std::max_element(
            out.candidates.begin(), out.candidates.end(),
            [](const SpectrumPeak& x, const SpectrumPeak& y) { return x.level_dbm < y.level_dbm; });
    } else {
        // Without both tones, the three strongest candidates take the places of upper tone, lower
        // tone and spur, so a verdict is still reached while tones_found stays false.
        if (out.candidates.size() < 3)
            throw std::runtime_error("未找到双音信号且候选谱线少于 3 条");
        std::vector<SpectrumPeak> sorted = out.candidates;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& x, const auto& y) { return x.level_dbm > y.level_dbm; });
        out.t_hi = sorted[0];
        out.t_lo = sorted[1];
        out.spur = sorted[2];
    }
    // The limit is negative, so adding the relaxation loosens it. For dual tone 1 at scale 1 and a
    // weaker tone of -10 dBm, the spur may reach -64.5 dBm, or -56.5 dBm in the nonlinear test. A
    // spur exactly at the limit passes.
    const double r = cal_eth_SFDR_thre(dual_tone, s) + (nonlinear ? NONLINEAR_RELAXATION_DB : 0.0);
    out.limit_dbm = out.t_lo.level_dbm + r;
    out.test_fail = out.spur.level_dbm > out.limit_dbm;
    // This is the distance from the weaker tone down to the spur, not the margin to the limit.
    out.max_deviation = out.t_lo.level_dbm - out.spur.level_dbm;
    return out;
}

AlgorithmResult process_two_tone(const std::optional<std::filesystem::path>& diff, char pair,
                                 int dual_tone, bool nonlinear, const AnalysisContext& ctx) {
    if (!diff) {
        util::warning("双音测试缺少文件路径, 双音", dual_tone);
        return failure_result("N/A");
    }
    const std::filesystem::path path = with_forward_slashes(diff->string());
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        util::warning("双音测试文件不存在:", path);
        return failure_result("N/A");
    }
    try {
        const bool is_rsa = ctx.linearity_method == "spectrum_analyzer";
        const double s = checked_scale(ctx.rate_scale);
        const std::string kind =
            "SFDR_P" + std::to_string(dual_tone) + (nonlinear ? "_nonlinear" : "");
        std::optional<std::filesystem::path> png;
        if (ctx.draw_images) png = result_image_path(ctx, pair, kind, image_timestamp());

        SpectrumPoints spec;
        if (is_rsa) {
            auto trace = formats::read_rsa_csv_data(path);
            // A trace row without a usable value ends the test as unmeasured, with the row and its
            // text in the problem, rather than as a calculation error.
            if (trace.no_value_row)
                return unmeasured(
                    failure_result("N/A"),
                    {"no_value", path.string(),
                     "row " + std::to_string(*trace.no_value_row) + ": " + trace.no_value_text});
            spec.freq_hz = std::move(trace.frequencies);
            spec.level_dbm = std::move(trace.amplitudes);
        } else {
            auto capture = read_waveform_capture(path);
            if (capture.problem) return unmeasured(failure_result("N/A"), *capture.problem);
            if (capture.data.samples.empty()) throw std::runtime_error("BIN数据为空");
            util::info("双音测试采样率:", capture.fs);
            spec = sfdr_process(capture.data.samples, capture.fs, s);
        }
        // This must come before sfdr_analyse, whose comparisons and maximum search would be upset
        // by NaN.
        for (double& v : spec.level_dbm)
            if (!std::isfinite(v)) v = INVALID_LEVEL;

        const SfdrAnalysis res =
            sfdr_analyse(is_rsa, nonlinear, spec.freq_hz, spec.level_dbm, dual_tone, s);
        auto point = [](const SpectrumPeak& p) { return plot::SfdrPoint{p.freq_hz, p.level_dbm}; };
        plot::SfdrChartInput chart;
        chart.eth_type = ctx.eth_type;
        chart.dual_tone = dual_tone;
        chart.nonlinear = nonlinear;
        chart.fc_hz = 400000000.0 * s;
        chart.freq_hz = spec.freq_hz;
        chart.level_dbm = spec.level_dbm;
        chart.limit_dbm = res.limit_dbm;
        for (const auto& c : res.candidates)
            chart.candidates.push_back(point(c));
        chart.t_hi = point(res.t_hi);
        chart.t_lo = point(res.t_lo);
        chart.spur = point(res.spur);
        // Missing tones do not stop the test: the verdict from the substitute peaks stands, and
        // the chart and the log carry the warning.
        if (!res.tones_found) {
            const auto [a, b] = dual_tone_frequencies_mhz(dual_tone, s);
            chart.warning = dual_tone_warning(ctx.language, a, b);
            util::warning(chart.warning);
        }
        auto image_problem = draw_result_image(ctx, png, [&](const std::filesystem::path& file) {
            plot::draw_sfdr_chart(chart, file);
        });

        // The verdict rests on the analysis alone; a drawing problem is reported beside it and
        // does not change it.
        const char* verdict = res.test_fail ? "FAIL" : "PASS";
        AlgorithmResult out;
        out.indicators = {{"SFDR Test Result", verdict, ""},
                          {"SFDR Max Deviation", util::format_fixed(res.max_deviation, 3), "dBc"},
                          {"SFDR Fail", res.test_fail ? "1" : "0", ""}};
        out.status = verdict;
        if (png) out.result_images = {{"sfdr_image", png->string()}};
        out.image_problem = std::move(image_problem);
        util::info("双音测试 DT", dual_tone, nonlinear ? "非线性" : "线性", "SFDR",
                   res.max_deviation, "dB, 判定", verdict);
        return out;
    } catch (const std::exception& e) {
        util::error("双音测试计算失败:", e.what());
    } catch (...) {
        util::error("双音测试计算失败: 未知错误");
    }
    // Reached only after one of the handlers above, so a calculation fault reads ERROR while a
    // missing file reads N/A.
    return failure_result("ERROR");
}

}  // namespace kesta::analysis
