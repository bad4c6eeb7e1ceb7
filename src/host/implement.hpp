#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "results/test_result_cache.hpp"
#include "sequencer/test_manager.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::host {

// The service facade between the HTTP layer and the rest of the station.
// It owns the one sequencer and holds the push endpoint, which it hands on;
// it decides the checks before a start and applies the operator's answer to
// the overlap question. Everything else the routes reach on the sequencer.
class Implement {
  public:
    explicit Implement(config::ConfigStore& store);

    sequencer::TestManager& test_manager() { return test_manager_; }

    // The server hands the endpoint over once it exists (null: pushes off).
    void set_push_endpoint(util::PushEndpoint* endpoint);
    util::PushEndpoint* push_endpoint() const { return push_endpoint_; }
    // The loop on which background work such as a step's set-up runs.
    void set_executor(boost::asio::any_io_executor loop);

    // Both answer the page state. The awaitable forms answer once the set-up
    // of a step shown for the first time has been sent.
    util::Json load_run_data();
    util::Json load_ui_status_only();
    boost::asio::awaitable<util::Json> load_run_data_async();

    // The one result cache of the process, once it exists (not owned).
    void set_result_cache(results::TestResultCache* cache) { result_cache_ = cache; }

    // Absent when a start may take the stored configuration's run settings
    // (config::read_run_settings); else the error answer.
    std::optional<util::Json> start_settings_refusal();
    // The checks before a start: the oscilloscope (when the queue needs it),
    // the pair layout, a selection, and cached results of selected items,
    // which the operator is asked about ("overlap_detected"). Otherwise the
    // sequencer's start answer. With `confirm_plan` nothing starts: the
    // overlap answer carries the test plan, and without an overlap the
    // answer is the plan with `status` "confirm_plan", for the operator to
    // check before starting for real.
    boost::asio::awaitable<util::Json> start_test_with_overlap_check(bool confirm_plan = false);
    // The operator's answer for the overlapping items: "cancel" starts
    // nothing, "override" removes their results first, "append" adds to
    // them, "skip" leaves them out of this test only.
    boost::asio::awaitable<util::Json> start_test_with_choice(std::string choice,
                                                              util::Json overlapping_item_ids);

    // Goes on with the interrupted test; the items its start skipped stay
    // out of its queue again.
    boost::asio::awaitable<util::Json> resume_test();

    // Forgets the in-memory state: overlap choice, result cache and
    // configuration cache.
    void clear_all_caches();

  private:
    // A start (or a resume) with the items `skip` left out of its queue.
    boost::asio::awaitable<util::Json> start_skipping(std::vector<std::string> skip, bool resume);
    std::string message(const std::string& key, const util::Json& params = util::Json::object());
    util::Json error(const std::string& key, const util::Json& params = util::Json::object());

    config::ConfigStore& store_;
    sequencer::TestManager test_manager_;
    util::PushEndpoint* push_endpoint_ = nullptr;
    results::TestResultCache* result_cache_ = nullptr;
};

}  // namespace kesta::host
