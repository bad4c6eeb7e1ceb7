#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/algorithm_result.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::analysis {

// algorithm name -> result, in run order
using AlgorithmMap = std::vector<std::pair<std::string, AlgorithmResult>>;
// code pattern -> its algorithm map, patterns in the order their first item was met
using AnalysisResults = std::vector<std::pair<std::string, AlgorithmMap>>;
// code pattern -> algorithm names, same order
using PatternAlgorithmMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

util::Json to_json(const AlgorithmMap& map);
util::Json to_json(const AnalysisResults& results);

// Which capture each algorithm reads. Only `diff` is ever set.
struct FilePaths {
    std::optional<std::string> dp, dn, diff;
};

// `pair_data` is the offline record of the pattern's pair letter.
FilePaths _get_file_paths_for_pattern(std::string_view pattern_name, const util::Json& pair_data);

// From test item records (`CodePattern`, `Algorithms` as text or array):
// first occurrence of each pattern and of each of its algorithms kept.
PatternAlgorithmMap _build_pattern_algorithm_map(const util::Json& checked_items);

// Runs one algorithm. Never throws; an unknown name gives the "错误" indicator.
AlgorithmResult _process_algorithm(const std::string& algorithm, const FilePaths& file_paths,
                                   char pair_letter, const AnalysisContext& ctx);

// The analysis of every pattern of `map` against an offline data record
// (pair letter -> offline key -> path). `context` is asked afresh for every
// algorithm run. Pure apart from the algorithms' own files and images, so it
// may run off the loop.
AnalysisResults analyze_patterns(const PatternAlgorithmMap& map, const util::Json& offline_data,
                                 const std::function<AnalysisContext()>& context, bool is_offline);

// The dispatch over the project: reads the configuration (Ethernet type,
// linearity method) and the offline data record from the store. The store
// is loop-only, so call these on the loop, or copy what they read first.
class AlgorithmProcessor {
  public:
    explicit AlgorithmProcessor(config::ConfigStore& store) : store_(store) {}

    // Handed to every analysis context (see AnalysisContext::import_complete).
    void set_import_status(std::function<bool(std::string_view)> status) {
        import_status_ = std::move(status);
    }

    // 1..5 from the configured protocol and data rate; 1 on any fault.
    int _get_eth_type_from_config();
    // Ethernet type, rate scale, linearity method, language and image directory.
    AnalysisContext analysis_context(const std::string& language = "zh");

    AnalysisResults perform_algorithm_analysis(const util::Json& checked_items,
                                               bool is_offline = false,
                                               const std::string& language = "zh");
    // One pattern; empty (logged) when it has no algorithms, no pair letter or
    // no offline entry. Never skips the droop algorithm.
    AlgorithmMap perform_single_pattern_analysis(const std::string& pattern_name,
                                                 const util::Json& checked_items,
                                                 const std::string& language = "zh");

  private:
    config::ConfigStore& store_;
    std::function<bool(std::string_view)> import_status_;
};

}  // namespace kesta::analysis
