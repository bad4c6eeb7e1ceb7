/*
 * Decides whether the 45 MHz disturber in a recorded peak list sits at the wanted distance below
 * the strongest other line. The peak file is read and trimmed, one of two parsers turns it into
 * frequency and level pairs, and the dual tone must be found in them before any level is compared.
 * Each stage works on the same InterferenceCheck, and a set error_message ends the run early. When
 * the distance is off, the result carries the generator voltage that would correct it. Progress
 * lines go to the caller's logger or, without one, to the system log.
 */
#include "analysis/peak_check.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::analysis {

namespace {

// Both bounds are in Hz, like FreqLevel::freq_hz, and both belong to the band.
constexpr double DISTURBER_LOW = 44000000.0, DISTURBER_HIGH = 46000000.0;
// Offered when no disturber line exists at all, because there is then no measured level to derive
// a voltage from.
constexpr double SUGGESTED_VOLTAGE_MV = 300.0;

// An empty std::function converts to false; calling it would throw std::bad_function_call, so the
// test has to come first.
void say(const PeakCheckLogger& logger, const std::string& line) {
    if (logger)
        logger(line);
    else
        util::info(line);
}

// Accepts a text only if all of it is one number: after trimming, from_chars must stop exactly at
// the end, so "45MHz" gives nullopt, as do an empty text and a value outside the range of double.
// A leading plus is removed because from_chars does not accept one.
std::optional<double> to_number(std::string_view t) {
    t = util::trim(t);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// The first run of characters from `allowed` in `field`.
std::string_view first_run(std::string_view field, std::string_view allowed) {
    const auto b = field.find_first_of(allowed);
    // The empty view is turned into nullopt by to_number, so a field without digits needs no
    // separate check in the parser.
    if (b == std::string_view::npos) return {};
    const auto e = field.find_first_not_of(allowed, b);
    return field.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

std::string mhz_text(double hz) {
    return util::format_fixed(hz / 1e6, 3) + "MHz";
}

}  // namespace

util::Json InterferenceCheck::to_json() const {
    // A missing value becomes a default-constructed Json, so these keys are present in every
    // result, unlike the conditional ones further down.
    auto opt = [](const std::optional<double>& v) { return v ? util::Json(*v) : util::Json(); };
    util::Json j = util::Json::object();
    j["check_passed"] = check_passed;
    j["strongest_signal_dBm"] = opt(strongest_signal_dBm);
    j["interference_signal_dBm"] = opt(interference_signal_dBm);
    j["difference"] = opt(difference);
    j["target_difference"] = target_difference;
    j["deviation"] = opt(deviation);
    if (ideal_voltage_V) j["ideal_voltage_V"] = *ideal_voltage_V;
    if (ideal_voltage_mV) j["ideal_voltage_mV"] = *ideal_voltage_mV;
    j["error_message"] = error_message ? util::Json(*error_message) : util::Json();
    if (dt_signal_not_found) j["dt_signal_not_found"] = true;
    if (interference_not_found) j["interference_not_found"] = true;
    if (suggested_voltage_mV) j["suggested_voltage_mV"] = *suggested_voltage_mV;
    return j;
}

std::pair<double, double> get_dual_tone_frequencies(int dt_number, std::string_view data_rate,
                                                    const PeakCheckLogger& logger) {
    static constexpr double tones[5][2] = {
        {36, 41.4}, {78.9, 80.4}, {139.8, 141.4}, {216.4, 219.5}, {310.1, 313.2}};
    if (dt_number < 1 || dt_number > 5)
        throw std::invalid_argument("双音序号必须在 1-5 范围内，当前值: " +
                                    std::to_string(dt_number));
    // Upper case lets one spelling of each unit match any input case. Both units have four
    // characters, hence the fixed erase length, and every erase shortens the text, so the search
    // ends. "10Gbps" leaves "10"; a blank left over from "5 Gbps" is trimmed by to_number.
    std::string rate = util::ascii_upper(util::trim(data_rate));
    for (const char* unit : {"GBPS", "MBPS"})
        for (auto p = rate.find(unit); p != std::string::npos; p = rate.find(unit))
            rate.erase(p, 4);
    const auto value = to_number(rate);
    if (!value) throw std::invalid_argument("无法解析数据速率: " + std::string(data_rate));
    double scale = 1.0;
    // Comparing doubles with == is sound here, since 10, 5 and 2.5 are exact in binary. The table
    // holds the 10 Gbps tones and the others scale with the rate: dual tone 1 at 5 Gbps gives 18
    // and 20.7 MHz. A number that is not listed only logs a warning and keeps the factor 1.
    if (*value == 10)
        scale = 1.0;
    else if (*value == 5)
        scale = 0.5;
    else if (*value == 2.5)
        scale = 0.25;
    else
        util::warning("未知的数据速率", std::string(data_rate), "，按 10Gbps 处理");
    const auto& row = tones[dt_number - 1];
    say(logger, "双音" + std::to_string(dt_number) +
                    "频率: " + util::full_precision(row[0] * scale) + " MHz, " +
                    util::full_precision(row[1] * scale) + " MHz");
    return {row[0] * scale, row[1] * scale};
}

std::pair<double, double> get_dual_tone_frequencies(std::string_view dt_number,
                                                    std::string_view data_rate,
                                                    const PeakCheckLogger& logger) {
    const auto t = util::trim(dt_number);
    int n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be consumed: "3" is accepted, while "3.0" stops at the dot and throws.
    // The range 1 to 5 is left to the overload taking an int.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        throw std::invalid_argument("双音序号必须是整数或可转换为整数的值，当前值: " +
                                    std::string(dt_number));
    return get_dual_tone_frequencies(n, data_rate, logger);
}

DualToneCheck check_dt_frequency(std::span<const FreqLevel> pairs, double dt_freq_min,
                                 double dt_freq_max, double delta, const PeakCheckLogger& logger) {
    DualToneCheck r;
    if (pairs.empty()) {
        r.error_message = "频率-幅度对列表为空或格式错误";
        return r;
    }
    if (!std::isfinite(dt_freq_min) || !std::isfinite(dt_freq_max) || !std::isfinite(delta)) {
        r.error_message = "频率参数格式错误: 非有限数值";
        return r;
    }
    double lo = dt_freq_min * 1e6, hi = dt_freq_max * 1e6;
    // Sorting the targets makes found_freq_min refer to the lower tone whichever way round the
    // caller passed them.
    if (lo > hi) std::swap(lo, hi);
    // The tolerance is capped at half the tone spacing, so the two windows meet at most at the
    // midpoint and one peak elsewhere cannot stand for both tones. For 78.9 and 80.4 MHz with a
    // delta of 1 MHz the cap applies, and the windows reach 0.75 MHz.
    const double half = std::min(delta * 1e6, (hi - lo) / 2);
    double best_lo = INFINITY, best_hi = INFINITY;
    for (const auto& p : pairs) {
        if (!std::isfinite(p.freq_hz) || !std::isfinite(p.level_dbm)) continue;
        const double d_lo = std::abs(p.freq_hz - lo), d_hi = std::abs(p.freq_hz - hi);
        // The nearest peak inside the window wins, whatever its level; the strict comparison keeps
        // the earlier one at equal distance.
        if (d_lo <= half && d_lo < best_lo) best_lo = d_lo, r.freq_min_match = p;
        if (d_hi <= half && d_hi < best_hi) best_hi = d_hi, r.freq_max_match = p;
    }
    r.found_freq_min = r.freq_min_match.has_value();
    r.found_freq_max = r.freq_max_match.has_value();
    r.check_passed = r.found_freq_min && r.found_freq_max;
    if (!r.check_passed) {
        std::string missing;
        if (!r.found_freq_min) missing = mhz_text(lo);
        if (!r.found_freq_max) missing += (missing.empty() ? "" : ", ") + mhz_text(hi);
        r.error_message = "未找到双音信号频率: " + missing;
    }
    say(logger, r.check_passed ? "双音信号频率检查通过" : *r.error_message);
    return r;
}

std::vector<FreqLevel> GetFrequencyFromPeak(std::string_view content, InterferenceCheck& result,
                                            const PeakCheckLogger& logger) {
    std::vector<FreqLevel> out;
    std::istringstream in{std::string(content)};
    std::string entry;
    while (in >> entry) {
        const auto fields = util::split(entry, ',');
        // An entry of another shape is skipped rather than failing the list; only a list without a
        // single usable entry is an error. The first field is ignored, so "1,45.2MHz,-20.5dBm"
        // yields 45200000 Hz and -20.5 dBm.
        if (fields.size() != 3) continue;
        // The oscilloscope writes MHz; the unit text is not trusted.
        const auto f = to_number(first_run(fields[1], "0123456789."));
        const auto l = to_number(first_run(fields[2], "-0123456789."));
        if (!f || !l) continue;
        out.push_back({*f * 1000000.0, *l});
    }
    if (out.empty()) result.error_message = "未能解析出任何有效的频率-幅值对";
    say(logger, "解析到 " + std::to_string(out.size()) + " 个频率-幅值对");
    return out;
}

std::vector<FreqLevel> GetFrequencyFromRsaPeak(std::string_view content, InterferenceCheck& result,
                                               const PeakCheckLogger& logger) {
    std::vector<std::string_view> items;
    // Blank items are dropped before counting, so a trailing comma does not upset the even count
    // required below.
    for (auto item : util::split(content, ','))
        if (!util::trim(item).empty()) items.push_back(util::trim(item));
    if (items.size() < 2 || items.size() % 2 != 0) {
        result.error_message = "数据格式错误：应该有偶数个值（频率和dBm成对），实际有 " +
                               std::to_string(items.size()) + " 个值";
        return {};
    }
    std::vector<FreqLevel> out;
    for (std::size_t i = 0; i < items.size(); i += 2) {
        // Frequencies are taken as Hz without scaling. Unlike the other parser, this one gives up
        // the whole list at the first bad value, since items pair up by position.
        const auto f = to_number(items[i]), l = to_number(items[i + 1]);
        if (!f || !l) {
            const auto bad = f ? items[i + 1] : items[i];
            result.error_message = "数据解析错误：无法将 '" + std::string(items[i]) + "' 或 '" +
                                   std::string(items[i + 1]) + "' 转换为数值: '" +
                                   std::string(bad) + "' 不是数值";
            return {};
        }
        out.push_back({*f, *l});
    }
    say(logger, "解析到 " + std::to_string(out.size()) + " 个频率-幅值对");
    return out;
}

InterferenceCheck check_interference_amplitude(const std::filesystem::path& peak_file_path,
                                               int dt_number, double current_voltage_V, bool is_rsa,
                                               std::string_view data_rate,
                                               const PeakCheckLogger& logger) {
    InterferenceCheck r;
    try {
        std::error_code ec;
        // With the error_code overload a failing file query reads as "not a regular file" instead
        // of throwing.
        if (!std::filesystem::is_regular_file(peak_file_path, ec)) {
            r.error_message = "文件不存在: " + peak_file_path.string();
            say(logger, *r.error_message);
            return r;
        }
        std::ifstream in(peak_file_path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        const std::string text(util::trim(ss.str()));
        if (text.empty()) {
            r.error_message = "文件内容为空";
            say(logger, *r.error_message);
            return r;
        }
        const auto pairs = is_rsa ? GetFrequencyFromRsaPeak(text, r, logger)
                                  : GetFrequencyFromPeak(text, r, logger);
        // Both parsers report failure through r.error_message, so that field decides here, not the
        // size of the list.
        if (r.error_message) return r;

        const auto [tone_a, tone_b] = get_dual_tone_frequencies(dt_number, data_rate, logger);
        const auto dt = check_dt_frequency(pairs, tone_a, tone_b, 1, logger);
        // check_dt_frequency has already logged its message, which is why this exit does not log
        // again.
        if (!dt.check_passed) {
            r.dt_signal_not_found = true;
            r.error_message = dt.error_message;
            return r;
        }

        std::optional<FreqLevel> disturber, strongest;
        for (const auto& p : pairs) {
            // Lines inside the band compete only for disturber and all others only for strongest,
            // so a disturber louder than the tones is still measured against them.
            if (p.freq_hz >= DISTURBER_LOW && p.freq_hz <= DISTURBER_HIGH) {
                if (!disturber || p.level_dbm > disturber->level_dbm) disturber = p;
            } else if (!strongest || p.level_dbm > strongest->level_dbm) {
                strongest = p;
            }
        }
        if (!disturber) {
            r.error_message = "未找到45MHz干扰信号（频率范围: 44.0-46.0MHz）";
            r.interference_not_found = true;
            r.suggested_voltage_mV = SUGGESTED_VOLTAGE_MV;
            say(logger, *r.error_message);
            return r;
        }
        // No tone of the table, even with the 1 MHz tolerance, reaches the 44 to 46 MHz band, so a
        // passed tone check already provides a line here; the test guards the dereferences below.
        if (!strongest) {
            r.dt_signal_not_found = true;
            r.error_message = "未找到除干扰信号外的其他信号";
            say(logger, *r.error_message);
            return r;
        }
        r.strongest_signal_dBm = strongest->level_dbm;
        r.interference_signal_dBm = disturber->level_dbm;
        // Zero means exactly target_difference below the strongest line. With -10 dBm, a target of
        // 7 and a disturber at -20 dBm the result is 3 dB.
        r.difference = strongest->level_dbm - r.target_difference - disturber->level_dbm;
        r.deviation = std::abs(*r.difference);
        if (*r.deviation <= TOLERANCE_DB) {
            r.check_passed = true;
            say(logger,
                "干扰信号幅度检查通过, 偏差 " + util::format_fixed(*r.deviation, 3) + " dB");
            return r;
        }
        // A positive difference means the disturber is too weak: raise the voltage.
        const double ideal = std::pow(10.0, *r.difference / 20.0) * current_voltage_V;
        r.ideal_voltage_V = std::nearbyint(ideal * 1000.0) / 1000.0;
        r.ideal_voltage_mV = *r.ideal_voltage_V * 1000.0;
        say(logger, "干扰信号幅度偏差 " + util::format_fixed(*r.difference, 3) + " dB, 建议电压 " +
                        util::full_precision(*r.ideal_voltage_mV) + " mV");
        return r;
    } catch (const std::exception& e) {
        // A tone number or rate refused by get_dual_tone_frequencies arrives here, so callers see
        // it as a failed check with the operator's message.
        r.error_message = std::string("检查过程中发生错误: ") + e.what();
    } catch (...) {
        r.error_message = "检查过程中发生错误: 未知错误";
    }
    say(logger, *r.error_message);
    return r;
}

InterferenceCheck check_peak_file_for_pattern(const std::string& code_pattern, int dt_number,
                                              const std::filesystem::path& data_dir,
                                              double current_voltage_V, bool is_rsa,
                                              std::string_view data_rate,
                                              const PeakCheckLogger& logger) {
    return check_interference_amplitude(data_dir / (code_pattern + "_peak.txt"), dt_number,
                                        current_voltage_V, is_rsa, data_rate, logger);
}

}  // namespace kesta::analysis
