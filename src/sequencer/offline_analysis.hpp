#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "analysis/algorithm_processor.hpp"
#include "config/config_store.hpp"
#include "reports/pdf_conversion.hpp"
#include "results/pattern_analysis.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/run_state.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::sequencer {

// Measurements on saved captures, without instruments: the checked items by
// pattern through the pipeline in offline mode, then the reports. Its
// "analyzing" flag is the run state's, so it locks the test page too.
class OfflineAnalysis {
  public:
    // `choice` is the sequencer's overlap choice: an analysis with choice
    // replaces it, every analysis runs with it.
    OfflineAnalysis(config::ConfigStore& store, results::TestResultCache& cache,
                    analysis::AlgorithmProcessor& processor, RunState& run,
                    results::OverlapChoice& choice);

    void set_push_endpoint(util::PushEndpoint* push) { push_ = push; }
    // Tests replace the dispatch and the converters.
    void set_runner_factory(
        std::function<results::AlgorithmRunner(const std::string& language)> f) {
        runner_factory_ = std::move(f);
    }
    void set_converters(reports::ConverterOptions converters) {
        converters_ = std::move(converters);
    }

    std::string_view get_offline_analysis_status() const { return run_.offline_analysis_status(); }
    void set_offline_analysis_status(std::string_view value) {
        run_.set_offline_analysis_running(value == "analyzing");
    }

    boost::asio::awaitable<util::Json> start_offline_analysis();
    // `ids`: the overlapping item ids the page asked about (may be absent).
    boost::asio::awaitable<util::Json> start_offline_analysis_with_choice(
        std::string choice, std::optional<util::Json> ids);
    boost::asio::awaitable<util::Json> execute_analysis(util::Json checked_items);

  private:
    std::string message(const std::string& key);
    util::Json checked_items();

    config::ConfigStore& store_;
    results::TestResultCache& cache_;
    analysis::AlgorithmProcessor& processor_;
    util::PushEndpoint* push_ = nullptr;
    std::function<results::AlgorithmRunner(const std::string&)> runner_factory_;
    reports::ConverterOptions converters_;
    RunState& run_;
    results::OverlapChoice& choice_;
};

}  // namespace kesta::sequencer
