/*
 * Turns test item records into algorithm results. The records become a list of patterns with their
 * algorithm names; a pattern's name yields the pair letter and the offline key, and these lead to
 * the capture path in the offline data. The full and the single-pattern analysis both end in
 * analyze_one, which picks the processing call by name and then adds to a result what is known
 * about its input. A pattern without a pair letter or an offline record is logged and gives
 * nothing, while the others go on. Settings arrive through a callback that AlgorithmProcessor
 * answers from its store.
 */
#include "analysis/algorithm_processor.hpp"

#include <algorithm>

#include "analysis/clock_frequency.hpp"
#include "analysis/droop.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/input_check.hpp"
#include "analysis/jitter.hpp"
#include "analysis/linearity.hpp"
#include "analysis/psd.hpp"
#include "analysis/result_images.hpp"
#include "analysis/return_loss.hpp"
#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/run_settings.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::analysis {

namespace {

constexpr const char* PSD = "TX_POWER_SPECTRAL_DENSITY";
constexpr const char* POWER_LEVEL = "POWER_LEVEL";
constexpr const char* DROOP = "MAXIMUM_OUTPUT_DROOP";

// Dual tone number and whether it is the non-linearity variant.
std::optional<std::pair<int, bool>> two_tone_of(std::string_view algorithm) {
    // The size test makes sure a character follows the 15-character prefix before it is read.
    // "TWO_TONE_FREQ_P3_NONLINEAR" gives {3, true} and "TWO_TONE_FREQ_P3" gives {3, false};
    // "TWO_TONE_FREQ_P12" leaves "2" as the rest and is refused.
    constexpr std::string_view prefix = "TWO_TONE_FREQ_P";
    if (algorithm.substr(0, prefix.size()) != prefix || algorithm.size() < prefix.size() + 1)
        return std::nullopt;
    const char digit = algorithm[prefix.size()];
    if (digit < '1' || digit > '5') return std::nullopt;
    // Starting at size() is allowed and gives an empty view, so a name that ends with its digit
    // does not throw here.
    const std::string_view rest = algorithm.substr(prefix.size() + 1);
    if (rest.empty()) return std::pair{digit - '0', false};
    if (rest == "_NONLINEAR") return std::pair{digit - '0', true};
    return std::nullopt;
}

// Keeps a missing path distinct from an empty one: no text stays nullopt.
std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::filesystem::path(*s);
}

// One log line such as "a=1.5 dB, b=PASS"; an indicator without a unit gets no trailing space.
std::string indicators_text(const AlgorithmResult& r) {
    std::string out;
    for (const auto& i : r.indicators) {
        if (!out.empty()) out += ", ";
        out += i.name + "=" + i.value + (i.unit.empty() ? "" : " " + i.unit);
    }
    return out;
}

// One calculation yields both results, whichever of them the caller wants. It logs both itself, so
// callers need not.
PsdAndPowerLevel run_psd(const FilePaths& paths, char pair, const AnalysisContext& ctx) {
    util::info("运行算法 PSD/功率电平, 线对", std::string(1, pair),
               "文件:", paths.diff.value_or("无"));
    auto both = process_psd_and_power_level(as_path(paths.diff), pair, ctx);
    util::info("PSD结果:", indicators_text(both.psd_result));
    util::info("功率电平结果:", indicators_text(both.powerlevel_result));
    return both;
}

// A result that holds only an input problem or source files counts as empty. analyze_one asks this
// before annotate() runs, so an annotation cannot keep such a result.
bool non_empty(const AlgorithmResult& r) {
    return !r.indicators.empty() || r.status || !r.result_images.empty();
}

}  // namespace

// The list becomes an object keyed by name, so a repeated name would keep only its last result.
// _build_pattern_algorithm_map drops duplicates beforehand.
util::Json to_json(const AlgorithmMap& map) {
    util::Json out = util::Json::object();
    for (const auto& [name, result] : map)
        out[name] = result.to_json();
    return out;
}

util::Json to_json(const AnalysisResults& results) {
    util::Json out = util::Json::object();
    // A pattern that was skipped still shows up here, as an empty object.
    for (const auto& [pattern, map] : results)
        out[pattern] = to_json(map);
    return out;
}

FilePaths _get_file_paths_for_pattern(std::string_view pattern_name, const util::Json& pair_data) {
    FilePaths paths;
    const auto key = config::offline_key_for_pattern(pattern_name);
    // Without a known key or a record object, `diff` stays unset; the algorithms are still called
    // and receive no path.
    if (!key || !pair_data.is_object()) return paths;
    const auto it = pair_data.find(std::string(*key));
    // The type test comes before the typed read, so a null or a number under the key counts as no
    // path.
    if (it != pair_data.end() && it->is_string()) paths.diff = it->get<std::string>();
    return paths;
}

PatternAlgorithmMap _build_pattern_algorithm_map(const util::Json& checked_items) {
    PatternAlgorithmMap map;
    if (!checked_items.is_array()) return map;
    for (const auto& item : checked_items) {
        if (!item.is_object()) continue;
        const auto p = item.find("CodePattern");
        const auto a = item.find("Algorithms");
        if (p == item.end() || !p->is_string() || p->get<std::string>().empty()) continue;
        // Such an item is passed over before an entry is made, so a pattern appears only if at
        // least one of its items has a non-empty `Algorithms`.
        if (a == item.end() || a->is_null() || (a->is_string() && a->get<std::string>().empty()) ||
            (a->is_array() && a->empty()))
            continue;
        const std::string pattern = p->get<std::string>();
        // A linear search over a vector keeps the patterns in the order they were first met, which
        // a sorted map would lose.
        auto entry =
            std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == pattern; });
        if (entry == map.end()) {
            map.emplace_back(pattern, std::vector<std::string>{});
            // emplace_back may move the storage and always invalidates the end iterator, so
            // `entry` must be fetched again before `add` uses it.
            entry = std::prev(map.end());
        }
        auto add = [&](const util::Json& name) {
            if (!name.is_string()) return;
            const std::string s = name.get<std::string>();
            // Items of one pattern are merged: ["A", "B"] followed by ["B", "C"] gives A, B, C.
            if (std::find(entry->second.begin(), entry->second.end(), s) == entry->second.end())
                entry->second.push_back(s);
        };
        // Non-text names are ignored by `add`, so a pattern can end up with an empty algorithm
        // list. perform_single_pattern_analysis checks for that.
        if (a->is_string())
            add(*a);
        else if (a->is_array())
            for (const auto& name : *a)
                add(name);
    }
    return map;
}

AlgorithmResult _process_algorithm(const std::string& algorithm, const FilePaths& file_paths,
                                   char pair_letter, const AnalysisContext& ctx) {
    try {
        // These two return early because run_psd has already logged the outcome. Each call
        // computes both results and drops one, which is why analyze_one handles the two together
        // when both are asked for.
        if (algorithm == PSD) return run_psd(file_paths, pair_letter, ctx).psd_result;
        if (algorithm == POWER_LEVEL)
            return run_psd(file_paths, pair_letter, ctx).powerlevel_result;

        // Droop is given the raw text instead of this path, since its `diff` may name several
        // files separated by ';'.
        const auto diff = as_path(file_paths.diff);
        std::optional<AlgorithmResult> result;
        const bool jitter =
            algorithm == "TX_TIMING_JITTER_MASTER" || algorithm == "TX_TIMING_JITTER_SLAVE";
        // The callback may be unset, and calling an empty std::function throws, which the handler
        // below would turn into an error result for the jitter measurement.
        if (jitter && ctx.import_complete) {
            if (ctx.import_complete("signal") && ctx.import_complete("plotting"))
                util::debug("信号处理与绘图已在后台准备好");
            else
                util::debug("信号处理或绘图尚未在后台准备好, 首次使用时加载");
        }
        if (jitter)
            result = process_tx_timing_jitter(diff, pair_letter,
                                              algorithm == "TX_TIMING_JITTER_SLAVE", ctx);
        else if (algorithm == "TX_CLOCK_FREQ")
            result = process_tx_clock_freq(diff, pair_letter, ctx);
        else if (algorithm == DROOP)
            result = process_maximum_output_droop(file_paths.diff, pair_letter, ctx);
        else if (algorithm == "MDI_RETURN_LOSS")
            result = process_mdi_return_loss(diff, pair_letter, ctx);
        else if (const auto tone = two_tone_of(algorithm))
            result = process_two_tone(diff, pair_letter, tone->first, tone->second, ctx);
        // Still unset only when no branch above accepted the name. The reply carries an indicator,
        // so it passes non_empty() and reaches the caller's results.
        if (!result) {
            util::warning("未找到算法的处理函数:", algorithm);
            AlgorithmResult unknown;
            unknown.indicators = {{"错误", "未找到算法 " + algorithm + " 的处理函数", ""}};
            return unknown;
        }
        util::info("算法", algorithm, "线对", std::string(1, pair_letter),
                   "文件:", file_paths.diff.value_or("无"), "结果:", indicators_text(*result));
        return *result;
    } catch (const std::exception& e) {
        // The algorithms catch their own faults; this only guards the log calls.
        util::error("算法执行异常:", algorithm, e.what());
        // The exception text becomes an indicator value, so the fault shows up among the results
        // and the remaining algorithms of the pattern still run.
        AlgorithmResult r;
        r.indicators = {{"错误", e.what(), ""}};
        return r;
    }
}

namespace {

// What the operator needs besides the value: why the input did not serve,
// and which capture the result came from.
AlgorithmResult& annotate(AlgorithmResult& result, const std::string& pattern,
                          const std::string& algorithm, const FilePaths& paths,
                          const AnalysisContext& ctx) {
    if (algorithm == DROOP) {  // reads value files of the test run, never offline
        // Any pattern name without this ending passes false.
        check_pulse_polarity(result, pattern.ends_with("_POSITIVE"));
        // The two value files measured; the screen picture that follows
        // them is among the images.
        if (paths.diff) {
            // For "a.csv; b.csv; c.png" the first two parts are recorded, with the blanks around
            // them trimmed. A part for which source_file_of gives nothing is left out.
            const auto parts = util::split(*paths.diff, ';');
            for (std::size_t i = 0; i < parts.size() && i < 2; ++i)
                if (auto source = source_file_of(std::string(util::trim(parts[i]))))
                    result.source_files.push_back(std::move(*source));
        }
        return result;
    }
    // What the file is wins over what the algorithm made of its content.
    if (auto problem =
            check_input_file(paths.diff, expected_input_for(algorithm, ctx.linearity_method)))
        result.input_problem = std::move(problem);
    // Replaces whatever list the result had, whereas the droop branch appends to it.
    if (auto source = source_file_of(paths.diff)) result.source_files = {std::move(*source)};
    return result;
}

// The paths are looked up once and shared by the pattern's algorithms. `context` is called on the
// caller's thread, right before the run that uses it.
AlgorithmMap analyze_one(const std::string& pattern, const std::vector<std::string>& algorithms,
                         const util::Json& pair_data, char pair,
                         const std::function<AnalysisContext()>& context, bool is_offline) {
    AlgorithmMap out;
    const FilePaths paths = _get_file_paths_for_pattern(pattern, pair_data);
    const bool has_psd = std::find(algorithms.begin(), algorithms.end(), PSD) != algorithms.end();
    const bool has_power =
        std::find(algorithms.begin(), algorithms.end(), POWER_LEVEL) != algorithms.end();
    if (has_psd && has_power) {
        const AnalysisContext ctx = context();
        // A single call serves both entries, so the same capture is not processed twice.
        auto both = run_psd(paths, pair, ctx);
        out.emplace_back(PSD, std::move(annotate(both.psd_result, pattern, PSD, paths, ctx)));
        out.emplace_back(POWER_LEVEL, std::move(annotate(both.powerlevel_result, pattern,
                                                         POWER_LEVEL, paths, ctx)));
        return out;
    }
    for (const auto& algorithm : algorithms) {
        // Tested before the context is asked for, so a skipped algorithm costs no read of the
        // configuration.
        if (is_offline && algorithm == DROOP) {
            util::info("离线分析跳过跌落测试:", pattern);
            continue;
        }
        // The run and its annotation share one context. The expected input depends on the
        // linearity method, so the check must see the same method the algorithm used.
        const AnalysisContext ctx = context();
        auto result = _process_algorithm(algorithm, paths, pair, ctx);
        if (non_empty(result))
            out.emplace_back(algorithm,
                             std::move(annotate(result, pattern, algorithm, paths, ctx)));
    }
    return out;
}

}  // namespace

AnalysisResults analyze_patterns(const PatternAlgorithmMap& map, const util::Json& offline_data,
                                 const std::function<AnalysisContext()>& context, bool is_offline) {
    AnalysisResults results;
    for (const auto& [pattern, algorithms] : map) {
        // Added before the checks, so a pattern skipped below keeps its place with an empty map,
        // and results.back() is the entry to fill.
        results.emplace_back(pattern, AlgorithmMap{});
        const auto pair = config::extract_pair_from_pattern_name(pattern);
        if (!pair) {
            util::warning("无法从码型中提取线对:", pattern);
            continue;
        }
        const std::string& letter = *pair;
        // The order matters: operator[] on a const JSON object requires the key to exist, so
        // contains() has to come first.
        if (!offline_data.is_object() || !offline_data.contains(letter) ||
            !offline_data[letter].is_object()) {
            util::warning("离线数据中没有线对", letter, "的记录:", pattern);
            continue;
        }
        results.back().second =
            analyze_one(pattern, algorithms, offline_data[letter], letter[0], context, is_offline);
    }
    return results;
}

int AlgorithmProcessor::_get_eth_type_from_config() {
    try {
        const config::RunSettings settings = config::run_settings_of(store_.load_config());
        return eth_type_from(settings.protocol, settings.data_rate);
    } catch (const std::exception& e) {
        util::error("读取配置失败, 使用10GBase-T:", e.what());
        // The same value as the default `eth_type` of AnalysisContext.
        return 1;
    }
}

AnalysisContext AlgorithmProcessor::analysis_context(const std::string& language) {
    AnalysisContext ctx;
    ctx.eth_type = _get_eth_type_from_config();
    // Derived from the type just set, so it has to follow that line; on a configuration fault it
    // is the scale of type 1.
    ctx.rate_scale = rate_scale_for(ctx.eth_type);
    ctx.linearity_method = config::run_settings_of(store_.load_config()).linearity_test_method;
    ctx.language = language;
    ctx.image_dir = store_.path_of(config::PROJECT_REPORT_DATA_DIR);
    ctx.import_complete = import_status_;
    return ctx;
}

AnalysisResults AlgorithmProcessor::perform_algorithm_analysis(const util::Json& checked_items,
                                                               bool is_offline,
                                                               const std::string& language) {
    const auto map = _build_pattern_algorithm_map(checked_items);
    const auto offline = store_.load_offline_data();
    util::info("开始算法分析:", map.size(), "个码型, 离线:", is_offline, "语言:", language);
    // The callback goes back to the store before each run, so this whole call belongs on the loop.
    // It borrows `language`, which is enough because analyze_patterns does not keep the callback.
    return analyze_patterns(
        map, offline, [&] { return analysis_context(language); }, is_offline);
}

AlgorithmMap AlgorithmProcessor::perform_single_pattern_analysis(const std::string& pattern_name,
                                                                 const util::Json& checked_items,
                                                                 const std::string& language) {
    try {
        // The map is built from all items, not just the first match, so algorithms spread over
        // several items of this pattern are merged.
        const auto map = _build_pattern_algorithm_map(checked_items);
        const auto entry = std::find_if(map.begin(), map.end(),
                                        [&](const auto& e) { return e.first == pattern_name; });
        if (entry == map.end() || entry->second.empty()) {
            util::warning("码型没有需要运行的算法:", pattern_name);
            return {};
        }
        const auto pair = config::extract_pair_from_pattern_name(pattern_name);
        if (!pair) {
            util::warning("无法从码型中提取线对:", pattern_name);
            return {};
        }
        const auto offline = store_.load_offline_data();
        const std::string& letter = *pair;
        if (!offline.is_object() || !offline.contains(letter) || !offline[letter].is_object()) {
            util::warning("离线数据中没有线对", letter, "的记录:", pattern_name);
            return {};
        }
        util::info("开始单码型分析:", pattern_name, "语言:", language);
        // Passing false for `is_offline` is what keeps the droop algorithm in.
        return analyze_one(
            pattern_name, entry->second, offline[letter], letter[0],
            [&] { return analysis_context(language); }, false);
    } catch (const std::exception& e) {
        // Results gathered before the fault are lost with analyze_one's local map; the caller gets
        // an empty one.
        util::error("单码型分析失败:", pattern_name, e.what());
        return {};
    }
}

}  // namespace kesta::analysis
