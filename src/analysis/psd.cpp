/*
 * Measures the power spectral density and the band power of one differential waveform and judges
 * both. process_psd_and_power_level reads the capture, and psd_process turns it into two filtered
 * bin lists and a band total. cal_eth_psd_thre then evaluates the masks at those same frequencies,
 * and psd_judge compares bin by bin, so the vectors must stay index-aligned. The helpers throw on
 * bad input; the entry function turns exceptions from its measuring steps into a pair of failure
 * records.
 */
#include "analysis/psd.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "analysis/capture_checks.hpp"
#include "analysis/dsp/welch.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/plot/psd_chart.hpp"
#include "analysis/result_images.hpp"
#include "formats/kesta_bin.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

namespace {

constexpr double PSD_MAX_FREQ = 3000000000.0;
constexpr double BAND_LOW = 3000000.0, BAND_HIGH = 400000000.0;

// `f` is in MHz. The limits are tested in ascending order, so the first match picks the segment,
// and neighbouring segments meet: for type 1 at 730 MHz both formulas give -89.5.
double mask_upper(int t, double f) {
    switch (t) {
        case 1:
            if (f <= 70) return -78.5;
            if (f <= 150) return -78.5 - (f - 70) / 80;
            if (f <= 730) return -79.5 - (f - 150) / 58;
            if (f <= 1790) return -79.5 - (f - 330) / 40;
            return -116.0;
        case 2:
            if (f <= 35) return -75.5;
            if (f <= 75) return -75.5 - (f - 35) / 40;
            if (f <= 365) return -76.5 - (f - 75) / 29;
            if (f <= 955) return -76.5 - (f - 165) / 20;
            return -116.0;
        case 3:
            if (f <= 17.5) return -72.5;
            if (f <= 37.5) return -72.5 - (f - 17.5) / 20;
            if (f <= 182.5) return -73.5 - (f - 37.5) / 14.5;
            if (f <= 507.5) return -73.5 - (f - 82.5) / 10;
            return -116.0;
        default: {  // 4 and 5: the larger of a rate-scaled part and a floor
            // Type 5 halves `m`, which doubles `g` and makes `l` about -3.01, so its mask is
            // squeezed in frequency and raised by 3 dB. At 100 MHz type 4 has g = 200 and type 5
            // has g = 400.
            const double m = t == 4 ? 1.0 : 0.5;
            const double g = 2 * f / m, l = 10 * std::log10(m);
            double u;
            // The end of the last slope depends on `m` so that it arrives exactly at -116: for
            // type 4 at g = 1822, -78.7 - 1492 / 40 = -116.
            if (g <= 70)
                u = -77.7 - l;
            else if (g <= 150)
                u = -77.7 - l - (g - 70) / 80;
            else if (g <= 730)
                u = -78.7 - l - (g - 150) / 58;
            else if (g <= 1822 - 400 * std::log10(m))
                u = -78.7 - l - (g - 330) / 40;
            else
                u = -116.0;
            // The type 1 upper mask lowered by 6 dB, taken at the unscaled frequency.
            double floor;
            if (f <= 70)
                floor = -84.5;
            else if (f <= 150)
                floor = -78.5 - (f - 70) / 80 - 6;
            else if (f <= 730)
                floor = -79.5 - (f - 150) / 58 - 6;
            else if (f <= 1790)
                floor = -79.5 - (f - 330) / 40 - 6;
            else
                floor = -122.0;
            // The floor takes over at high frequencies: type 4 at 1000 MHz has u = -116 but floor
            // = -102.25, so -102.25 applies.
            return std::max(u, floor);
        }
    }
}

double mask_lower(int t, double f) {
    // NaN marks a frequency without a lower limit; psd_judge relies on it to skip that side.
    constexpr double none = NAN;
    switch (t) {
        case 1:
            if (f < 5) return none;
            if (f <= 50) return -83.0;
            if (f <= 200) return -83 - (f - 50) / 50;
            if (f <= 400) return -86 - (f - 200) / 25;
            return none;
        case 2:
            if (f < 2.5) return none;
            if (f <= 25) return -80.0;
            if (f <= 100) return -80 - (f - 25) / 25;
            if (f <= 200) return -83 - (f - 100) / 12.5;
            return none;
        case 3:
            if (f < 1.25) return none;
            if (f <= 12.5) return -77.0;
            if (f <= 50) return -77 - (f - 12.5) / 12.5;
            if (f <= 100) return -80 - (f - 50) / 6.25;
            return none;
        default: {
            const double m = t == 4 ? 1.0 : 0.5;
            const double g = 2 * f / m, l = 10 * std::log10(m);
            // In real frequency the limit covers type 4 above 2.5 and up to 200 MHz, and type 5
            // above 1.25 and up to 100 MHz.
            if (g > 5 && g <= 50) return -82.2 - l;
            if (g > 50 && g <= 200) return -82.2 - l - (g - 50) / 50;
            if (g > 200 && g <= 400) return -85.2 - l - (g - 200) / 25;
            return none;
        }
    }
}

// V^2 into the load, in dBm.
double to_dbm(double volts_squared) {
    // Dividing by 0.001 converts watts to milliwatts: 1 V^2 into 100 ohms is 10 mW, or 10 dBm. A
    // density in V^2/Hz gives dBm/Hz the same way, and zero gives minus infinity.
    return 10 * std::log10(volts_squared / LOAD_RESISTANCE / 0.001);
}

AlgorithmResult single(const char* name, const char* value, const char* unit) {
    AlgorithmResult r;
    r.indicators.push_back({name, value, unit});
    // A value that could not be measured must not count as a pass.
    r.status = "FAIL";
    return r;
}

PsdAndPowerLevel failure_record(const char* value) {
    return {single("PSD Power", value, "dBm/Hz"), single("Power Level", value, "dBm")};
}

std::string with_forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

PsdMasks cal_eth_psd_thre(int eth_type, std::span<const double> freq_hz) {
    // The mask functions treat every type other than 1 to 3 as a scaled one, so the range has to
    // be enforced here.
    if (eth_type < 1 || eth_type > 5)
        throw std::invalid_argument("不支持的 eth_type: " + std::to_string(eth_type) +
                                    "。支持值: 1, 2, 3, 4, 5。");
    PsdMasks m;
    m.upper.reserve(freq_hz.size());
    m.lower.reserve(freq_hz.size());
    for (double hz : freq_hz) {
        // Written as a negation so that NaN is rejected too.
        if (!(hz >= 0)) throw std::invalid_argument("频率 freq 必须非负。");
        const double f = hz / 1e6;
        m.upper.push_back(mask_upper(eth_type, f));
        m.lower.push_back(mask_lower(eth_type, f));
    }
    return m;
}

PsdSpectrum psd_process(std::span<const float> volts, double fs) {
    // The record is split into windowed segments whose spectra are averaged; the densities are in
    // V^2/Hz.
    const auto w = dsp::welch_density(volts, fs, PSD_SEGMENT_LENGTH, dsp::WindowType::Blackman);
    // The bin width of the full segment, also for a short record.
    const double bin_width = fs / static_cast<double>(PSD_SEGMENT_LENGTH);
    PsdSpectrum out;
    double band_sum = 0;
    for (std::size_t k = 0; k < w.density.size(); ++k) {
        const double f = w.frequency(k), p = w.density[k];
        if (f >= 0 && f <= PSD_MAX_FREQ) {
            out.freq_hz.push_back(f);
            out.psd_dbm_hz.push_back(to_dbm(p));
        }
        // Both edges count. At 20 GHz a bin is about 2.44 MHz wide, so the band holds bins 2 (4.88
        // MHz) to 163 (397.9 MHz).
        if (f >= BAND_LOW && f <= BAND_HIGH) {
            out.band_freq_hz.push_back(f);
            out.band_power_dbm.push_back(to_dbm(p * bin_width));
            // The total is summed as linear density and converted to dBm once at the end, because
            // dB values cannot be added as power.
            band_sum += p;
        }
    }
    out.power_level_dbm = to_dbm(band_sum * bin_width);
    return out;
}

// A level exactly on a mask passes. Unequal lengths are refused, since the masks are read by the
// index of the PSD.
PsdJudgement psd_judge(std::span<const double> psd, const PsdMasks& masks) {
    if (masks.upper.size() != psd.size() || masks.lower.size() != psd.size())
        throw std::invalid_argument("freq 和 PSD 的长度必须相同");
    PsdJudgement j;
    j.upper_fail.resize(psd.size());
    j.lower_fail.resize(psd.size());
    double worst = 0, tightest = INFINITY;
    for (std::size_t i = 0; i < psd.size(); ++i) {
        const double u = masks.upper[i], l = masks.lower[i], p = psd[i];
        // NaN comparisons are false, so a side without a limit never fails.
        j.upper_fail[i] = p > u;
        j.lower_fail[i] = p < l;
        // A bin adds one violation at most, with the lower side looked at first.
        if (j.lower_fail[i])
            worst = std::max(worst, std::abs(p - l));
        else if (j.upper_fail[i])
            worst = std::max(worst, std::abs(p - u));
        if (j.upper_fail[i] || j.lower_fail[i]) j.test_fail = true;
        if (!std::isnan(u)) tightest = std::min(tightest, u - p);
        if (!std::isnan(l)) tightest = std::min(tightest, p - l);
    }
    // The sign tells the verdict: a bin at -77 against an upper limit of -78.5 gives -1.5, while a
    // passing trace whose closest bin is 0.4 dB inside gives 0.4.
    j.max_deviation = j.test_fail ? -worst : tightest;
    return j;
}

PsdAndPowerLevel process_psd_and_power_level(const std::optional<std::filesystem::path>& diff,
                                             char pair, const AnalysisContext& ctx) {
    if (!diff) {
        util::warning("PSD 测试缺少差分波形文件路径");
        return failure_record("N/A");
    }
    const std::filesystem::path path = with_forward_slashes(diff->string());
    std::error_code ec;
    // The error_code overload makes a failed lookup count as a missing file instead of throwing,
    // which matters because the try block starts further down.
    if (!std::filesystem::exists(path, ec)) {
        util::warning("PSD 差分波形文件不存在:", path);
        return failure_record("N/A");
    }
    try {
        // Taken once so that both images of a run carry the same stamp.
        const std::string stamp = image_timestamp();
        std::optional<std::filesystem::path> psd_png, power_png;
        // Without drawing, both paths stay empty and no image is listed in the results.
        if (ctx.draw_images) {
            psd_png = result_image_path(ctx, pair, "PSD", stamp);
            power_png = result_image_path(ctx, pair, "Powerlevel", stamp);
        }

        auto capture = read_waveform_capture(path);
        if (capture.problem) {
            util::warning("PSD 波形无法测量:", capture.problem->kind, capture.problem->detail);
            // An unusable capture is reported as "N/A" with its problem attached, apart from the
            // "ERROR" that exceptions lead to.
            const auto na = failure_record("N/A");
            return {unmeasured(na.psd_result, *capture.problem),
                    unmeasured(na.powerlevel_result, *capture.problem)};
        }
        auto& data = capture.data;
        // Thrown to reach the handler below, which yields the "ERROR" records.
        if (data.samples.empty()) throw std::runtime_error("BIN数据为空");
        const double fs = capture.fs;
        if (data.sample_rate && *data.sample_rate > 0)
            util::info("PSD 使用文件采样率:", fs);
        else
            util::info("PSD 文件无采样率，使用默认采样率:", fs);

        const PsdSpectrum spec = psd_process(data.samples, fs);
        // The spectrum holds all that is needed from here on; nothing below may read the samples.
        data.samples = {};
        const auto [lower, upper] = _get_power_level_limits(ctx.eth_type);
        auto power_image_problem =
            draw_result_image(ctx, power_png, [&](const std::filesystem::path& file) {
                plot::draw_power_level_chart(
                    spec.band_freq_hz, spec.band_power_dbm, file,
                    plot::PowerLevelLimits{lower, upper, spec.power_level_dbm});
            });
        if (spec.freq_hz.empty())
            throw std::runtime_error("过滤后数据为空：没有 f 值在指定的 freq_range 内");
        // Built from the spectrum's own frequencies, which gives psd_judge the equal lengths it
        // demands.
        const PsdMasks masks = cal_eth_psd_thre(ctx.eth_type, spec.freq_hz);
        const PsdJudgement judged = psd_judge(spec.psd_dbm_hz, masks);
        auto psd_image_problem =
            draw_result_image(ctx, psd_png, [&](const std::filesystem::path& file) {
                // The initializer is positional and must follow the field order of PsdChartInput:
                // upper before lower, for masks and flags alike.
                plot::draw_psd_chart({ctx.eth_type, spec.freq_hz, spec.psd_dbm_hz, masks.upper,
                                      masks.lower, judged.upper_fail, judged.lower_fail},
                                     file);
            });

        const double level = spec.power_level_dbm;
        const std::string level_text = util::format_fixed(level, 3);
        PsdAndPowerLevel out;
        const char* psd_verdict = judged.test_fail ? "FAIL" : "PASS";
        out.psd_result.indicators = {
            {"PSD Power", level_text, "dBm/Hz"},
            {"PSD Max Deviation", util::format_fixed(judged.max_deviation, 3), "dBm/Hz"},
            {"PSD Test Result", psd_verdict, ""},
            {"PSD Fail", judged.test_fail ? "1" : "0", ""},
        };
        out.psd_result.status = psd_verdict;
        if (psd_png) out.psd_result.result_images = {{"psd_image", psd_png->string()}};
        out.psd_result.image_problem = std::move(psd_image_problem);

        // Both limits are inclusive and compared with the unrounded level, so the three-decimal
        // text can show a limit's value beside a FAIL. A NaN level fails.
        const bool level_ok = level >= lower && level <= upper;
        const char* level_verdict = level_ok ? "PASS" : "FAIL";
        out.powerlevel_result.indicators = {
            {"Power Level", level_text, "dBm"},
            {"Power Level Upper Limit", util::full_precision(upper), "dBm"},
            {"Power Level Lower Limit", util::full_precision(lower), "dBm"},
            {"Power Level Test Result", level_verdict, ""},
            {"Power Level Fail", level_ok ? "0" : "1", ""},
        };
        out.powerlevel_result.status = level_verdict;
        if (power_png)
            out.powerlevel_result.result_images = {{"powerlevel_image", power_png->string()}};
        out.powerlevel_result.image_problem = std::move(power_image_problem);
        util::info("PSD 结果: 功率", level_text, "dBm, 最大偏差", judged.max_deviation, "判定",
                   psd_verdict);
        return out;
    } catch (const std::exception& e) {
        util::error("PSD 与功率电平计算失败:", e.what());
    } catch (...) {
        util::error("PSD 与功率电平计算失败: 未知错误");
    }
    // Reached only after an exception; results gathered before it are dropped and both records
    // read "ERROR".
    return failure_record("ERROR");
}

}  // namespace kesta::analysis
