#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "analysis/algorithm_processor.hpp"
#include "analysis/algorithm_result.hpp"
#include "config/config_store.hpp"
#include "results/overlap_choice.hpp"
#include "results/standardized_result.hpp"
#include "results/test_result_cache.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::results {

// pattern name -> algorithm name -> result
using AlgorithmResults = std::map<std::string, std::map<std::string, analysis::AlgorithmResult>>;

// Runs the measurements of the given items; blocking, so it runs off the loop.
using AlgorithmRunner = std::function<AlgorithmResults(const util::Json& items, bool is_offline,
                                                       const std::string& language)>;

// The station's dispatch as a runner over `offline_data` (pair letter ->
// offline key -> path): a save's own capture, or the offline data file.
// Called on the loop: it copies the record and the analysis context, so the
// runner may run on a worker.
AlgorithmRunner dispatch_runner(analysis::AlgorithmProcessor& processor, util::Json offline_data,
                                const std::string& language);
// The same over the project's offline data file (offline analysis).
AlgorithmRunner dispatch_runner(analysis::AlgorithmProcessor& processor,
                                const config::ConfigStore& store, const std::string& language);

AlgorithmResults to_algorithm_results(const analysis::AnalysisResults& results);

struct PatternRunOptions {
    bool is_offline = false;
    std::string language = "zh";
    bool is_repeat_test = false;
    std::filesystem::path report_dict_path;  // empty: the IEEE 10Gbps dictionary
    // Asked once the algorithms have run: true means the run was stopped
    // meanwhile, and nothing is stored or pushed.
    std::function<bool()> abandoned;
    // The operator's text for an input problem; unset: English.
    ProblemText describe_problem;
    // What to do with items that already have cached results.
    OverlapChoice overlap_choice;
};

enum class CacheAction { update, append, override_result, none };

struct OverlapDecision {
    CacheAction action;
    std::string outcome;  // "success", "skipped" or "overlap_detected"
};

// What to do with a new result of an item, given whether it is cached.
OverlapDecision decide_overlap(bool in_cache, bool is_repeat_test, const OverlapChoice& choice,
                               const std::string& id);

// The algorithm name of a test item (a text, or the first of a list).
std::string item_algorithm(const util::Json& item);

// The cache change that stores one pattern run's results (all its items in
// one write), filling `outcomes` (item id -> outcome) as it runs. The
// arguments must outlive the change.
TestResultCache::Edit pattern_results_edit(const std::string& pattern_name, const util::Json& items,
                                           const AlgorithmResults& results, const util::Json& dict,
                                           const OverlapChoice& choice, bool is_repeat_test,
                                           const ProblemText& describe_problem,
                                           util::Json& outcomes);

// Stores the results of one pattern run, writing the cache in the calling
// thread, and answers the pipeline's record: "error" with `store_failure`
// ({path, disk_full, error}) when the cache file could not be written, and
// then nothing of the run is stored.
util::Json store_pattern_results(const std::string& pattern_name, const util::Json& items,
                                 const AlgorithmResults& results, const util::Json& dict,
                                 TestResultCache& cache, const OverlapChoice& choice,
                                 bool is_repeat_test, util::PushEndpoint* push,
                                 const ProblemText& describe_problem = nullptr);

// The whole pipeline in the calling thread (tests, command line).
util::Json analyze_single_pattern_blocking(const std::string& pattern_name, const util::Json& items,
                                           const AlgorithmRunner& runner, TestResultCache& cache,
                                           const PatternRunOptions& options,
                                           util::PushEndpoint* push);

// The pipeline on the loop: the algorithms run through offload on copies,
// the cache is written through its writer; the record as above.
boost::asio::awaitable<util::Json> analyze_single_pattern(std::string pattern_name,
                                                          util::Json items, AlgorithmRunner runner,
                                                          TestResultCache& cache,
                                                          PatternRunOptions options,
                                                          util::PushEndpoint* push);

// Pattern name -> items, patterns in the order of their first item.
util::Json group_test_items_by_pattern(const util::Json& items);

}  // namespace kesta::results
