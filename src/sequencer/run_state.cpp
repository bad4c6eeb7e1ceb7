/*
 * Holds the phase names, the coarser status derived from them and the table of permitted moves. A
 * caller asks for a move with transition(), which consults the table and changes the phase only if
 * the move is listed, so a refused request leaves the state as it was.
 */
#include "sequencer/run_state.hpp"

#include <string>

#include "util/logger.hpp"

namespace kesta::sequencer {

std::string_view phase_name(RunPhase phase) {
    switch (phase) {
        case RunPhase::idle:
            return "idle";
        case RunPhase::starting:
            return "starting";
        case RunPhase::testing:
            return "testing";
        case RunPhase::saving:
            return "saving";
        case RunPhase::finished:
            return "finished";
    }
    return "idle";
}

std::string_view RunState::status() const {
    switch (phase_) {
        case RunPhase::testing:
        case RunPhase::saving:
            return "testing";
        case RunPhase::finished:
            return "finished";
        case RunPhase::idle:
        case RunPhase::starting:
            break;
    }
    return "idle";
}

// Repeating a phase is refused except for idle. A start can't interrupt a save directly: saving
// must first go to testing, finished or idle.
bool RunState::allowed(RunPhase from, RunPhase to) {
    using P = RunPhase;
    // Stop and reset end any phase.
    if (to == P::idle) return true;
    switch (from) {
        case P::idle:
        case P::finished:
            return to == P::starting;
        case P::starting:
            return to == P::testing;
        // A start during a test begins it again at the first step.
        case P::testing:
            return to == P::saving || to == P::starting || to == P::finished;
        case P::saving:
            return to == P::testing || to == P::finished;
    }
    return false;
}

// The result has to be checked before acting on the new phase. For example, idle to testing
// returns false and stays idle, because starting must come between them.
bool RunState::transition(RunPhase next, std::string_view reason) {
    if (!allowed(phase_, next)) {
        util::warning("测试状态不允许从", std::string(phase_name(phase_)), "变为",
                      std::string(phase_name(next)), "(", std::string(reason), ")");
        return false;
    }
    phase_ = next;
    return true;
}

}  // namespace kesta::sequencer
