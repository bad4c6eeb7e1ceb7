#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::sequencer {

// What a save of the run is doing, named for the operator, and how long the
// station still expects it and the rest of the test to take, from the
// durations of what it measured in the earlier saves of this server. Used on
// the loop only; the clock is the caller's, so it is pure.
class SaveProgress {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Activity { setup, scaling, disturber, capture, analysis };
    static std::string_view name(Activity activity);

    // A save of a step of `kind` (test_type_kind) begins, planning `activities`
    // in order; `automatic`: the save the station makes itself after a
    // positive droop step.
    void begin(std::string kind, std::vector<Activity> activities, bool automatic,
               Clock::time_point now);
    // The save moves on to `activity`, part `part` of `parts` (channel set 1
    // of 2, attempt 2 of 4); 0 of 0 without parts. An activity not planned
    // is added where it comes.
    void enter(Activity activity, Clock::time_point now, int part = 0, int parts = 0);
    // The save ends; one that `completed` teaches the estimates its times.
    void end(bool completed, Clock::time_point now);
    bool active() const { return current_.has_value(); }

    // The saves the test still makes after the one under way (or the next,
    // between saves), each by its kind.
    void set_remaining(std::vector<std::string> kinds) { remaining_ = std::move(kinds); }

    // Seconds the save under way still takes; absent without estimates.
    std::optional<double> step_seconds_left(Clock::time_point now) const;
    // Seconds the save under way and the remaining saves take; absent
    // without estimates.
    std::optional<double> test_seconds_left(Clock::time_point now) const;
    // How far the save is, 0..99 while it runs; absent without estimates.
    std::optional<int> percent(Clock::time_point now) const;

    // The snapshot's and the progress push's record of the save under way:
    // phase ("saving", or "auto_save"), activity, part and parts when it has
    // them, and the percent and seconds left when the station can estimate
    // them. Null when no save runs.
    util::Json busy(Clock::time_point now) const;

  private:
    struct Mean {
        double total = 0;
        int count = 0;
        std::optional<double> value() const {
            return count ? std::optional<double>(total / count) : std::nullopt;
        }
    };
    struct Current {
        std::string kind;
        std::vector<Activity> planned;
        bool automatic = false;
        Clock::time_point started, entered;
        std::optional<Activity> activity;
        int part = 0, parts = 0;
        std::map<Activity, double> spent;  // seconds, of the activities left behind
    };
    std::optional<double> estimate(const std::string& kind, Activity activity) const;
    std::optional<double> save_estimate(const std::string& kind) const;
    double elapsed(Clock::time_point now) const;

    std::optional<Current> current_;
    std::vector<std::string> remaining_;
    std::map<std::pair<std::string, Activity>, Mean> by_kind_;
    std::map<Activity, Mean> by_activity_;
    std::map<std::string, Mean> saves_by_kind_;
    Mean saves_;
};

// The kind of a step for the estimates: its test type, and whether two pairs
// are captured at once ("TM_2_MASTER", "TM_2_MASTER+2").
std::string test_type_kind(std::string_view code_pattern, bool grouped);

}  // namespace kesta::sequencer
