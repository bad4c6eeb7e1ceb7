#pragma once

#include <string_view>

namespace kesta::sequencer {

// Where a test run stands. The page sees only "idle", "testing" and
// "finished": a start in progress reads as idle, a running save as testing.
enum class RunPhase { idle, starting, testing, saving, finished };

std::string_view phase_name(RunPhase phase);

// The run's one state machine, with the offline-analysis flag that locks the
// test page as a run does. Every move goes through transition(), which
// refuses (and logs) a move the run does not allow.
class RunState {
  public:
    RunPhase phase() const { return phase_; }
    // "idle", "testing" or "finished".
    std::string_view status() const;

    // False, with a log line naming `reason`, when the move is not allowed.
    bool transition(RunPhase next, std::string_view reason);
    static bool allowed(RunPhase from, RunPhase to);

    bool test_starting() const { return phase_ == RunPhase::starting; }
    // A test is under way: a step is shown or being saved.
    bool in_test() const { return phase_ == RunPhase::testing || phase_ == RunPhase::saving; }
    bool saving() const { return phase_ == RunPhase::saving; }

    // "analyzing" while an offline analysis runs, else "idle".
    std::string_view offline_analysis_status() const {
        return offline_analysis_running_ ? "analyzing" : "idle";
    }
    bool offline_analysis_running() const { return offline_analysis_running_; }
    void set_offline_analysis_running(bool running) { offline_analysis_running_ = running; }

    // Whether the page must lock its controls.
    bool ui_locked() const {
        return phase_ == RunPhase::starting || in_test() || offline_analysis_running_;
    }

  private:
    RunPhase phase_ = RunPhase::idle;
    bool offline_analysis_running_ = false;
};

}  // namespace kesta::sequencer
