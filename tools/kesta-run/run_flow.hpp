#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesta-run/item_selection.hpp"
#include "kesta-run/prompts.hpp"
#include "kesta-run/run_options.hpp"
#include "kesta-run/run_results.hpp"
#include "kesta-run/simulated_lab.hpp"
#include "kesta-run/station_client.hpp"

namespace kesta::run {

// The run cannot be done; the reason is one line.
struct RunFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One whole test driven through the station's routes and pushes, as the
// page and its operator would drive it.
class RunFlow {
  public:
    RunFlow(RunOptions options, StationClient station, asio::any_io_executor executor,
            SimulatedLab* lab);

    // Throws RunFailure or StationError when the run cannot be done.
    asio::awaitable<void> run();
    // After a failure, an interruption or a time-out: the station's test is
    // stopped and its repeat setting restored, as far as it answers.
    asio::awaitable<void> leave_station();

    RunSummary& summary() { return summary_; }
    // What the run was doing, for a time-out's reason.
    const std::string& activity() const { return activity_; }
    bool test_started() const { return test_started_; }

  private:
    asio::awaitable<void> prepare();
    asio::awaitable<util::Json> start();
    // Answers false once the test has finished.
    asio::awaitable<bool> save_trial(const util::Json& snapshot);
    asio::awaitable<util::Json> calibrate(const util::Json& shown);
    asio::awaitable<void> ask(const Prompt& prompt);
    asio::awaitable<void> collect_results();
    asio::awaitable<void> copy_reports();
    // The answer; RunFailure with `what` and the station's message unless
    // it is a success.
    asio::awaitable<util::Json> post_checked(std::string_view target, const util::Json& body,
                                             std::string_view what);
    void note_trial(const util::Json& current_step);
    void finish_trial();
    void say(const std::string& line) const;

    RunOptions options_;
    StationClient station_;
    SimulatedLab* lab_;
    EventLog events_;
    std::shared_ptr<PushConnection> pushes_;
    RunSummary summary_;
    std::string activity_ = "starting";
    bool test_started_ = false;
    std::optional<util::Json> repeat_before_;  // the station's repeat_count, to restore
    std::vector<ItemLeaf> items_;
    std::set<std::string> skipped_;
    TrialsBefore before_;
    std::chrono::steady_clock::time_point started_;

    // The trial being saved, for the progress line.
    struct Trial {
        int step = 0, steps = 0, trial = 0, trials = 0;
        std::vector<std::string> patterns;
        std::chrono::steady_clock::time_point began;
        bool done = false;
    };
    Trial trial_;
    int trials_done_ = 0;
    std::chrono::steady_clock::duration time_in_trials_{};
    int prompted_step_ = 0;
};

}  // namespace kesta::run
