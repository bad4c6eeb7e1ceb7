/*
 * Exercises a test session's bookkeeping and the phase machine of a run. Counters start from the
 * identities collected out of a queue, then move with each verdict and go to a push endpoint as
 * one JSON event per counted update. Save progress follows the same path, but is remembered even
 * when no endpoint is set. The run state is checked on its own, first through its static
 * transition table and then by walking one object from idle to finished.
 */
#include "sequencer/test_session.hpp"

#include <gtest/gtest.h>

#include "sequencer/test_queue.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"

namespace kesta::sequencer {
namespace {

using testing::RecordingPush;

TestStep step_with_ids(std::string pattern, std::vector<std::string> ids) {
    TestStep step;
    step.code_pattern = std::move(pattern);
    step.item_ids = std::move(ids);
    return step;
}

TEST(TestSessionStats, CollectCurrentTestItemsFromTheQueue) {
    TestQueue queue;
    // A grouped queue names its identities on the step; an independent one
    // through the pattern map. Both may name an identity twice.
    queue.test_queue = {step_with_ids("PAIR_A_TM_5", {"7", "3"}), step_with_ids("PAIR_B_TM_5", {}),
                        step_with_ids("PAIR_C_TM_5", {"3", "12"}),
                        step_with_ids("PAIR_D_TM_5", {})};
    // The map is consulted only for a step without identities of its own. The first step yields 7
    // and 3, so its mapped 99 is ignored; the second falls back to 12 and 5; the third adds
    // nothing, as 3 and 12 are already there. The fourth has no identities in either place, and
    // PAIR_X matches no step, so 1 stays out. First appearance decides the order: 7, 3, 12, 5.
    queue.pattern_to_item_ids = {
        {"PAIR_A_TM_5", {"99"}}, {"PAIR_B_TM_5", {"12", "5"}}, {"PAIR_X", {"1"}}};
    TestSession session;
    // An empty queue is accepted and leaves nothing behind that would show up in the next
    // collection.
    session._collect_current_test_items(TestQueue{});
    session._collect_current_test_items(queue);
    EXPECT_EQ(session.current_test_item_ids(), (std::vector<std::string>{"7", "3", "12", "5"}));
    EXPECT_EQ(session._get_test_stats().selected_items_total, 4);
}

// A queue of one step per identity.
TestQueue queue_of(std::vector<std::string> ids) {
    TestQueue queue;
    for (const auto& id : ids)
        queue.test_queue.push_back(step_with_ids("PAIR_A_TM_5", {id}));
    return queue;
}

TEST(TestSessionStats, UpdateCountsVerdictsOfItemsOfThisTestOnly) {
    TestSession session;
    RecordingPush push;
    session.set_push_endpoint(&push);
    session._collect_current_test_items(queue_of({"1", "2", "3"}));

    // Identity 9 was not collected, so the verdict is dropped without touching a counter, and no
    // event goes out either.
    session._update_test_stats("9", "PASS");
    EXPECT_TRUE(push.events.empty());

    session._update_test_stats("1", "PASS");
    session._update_test_stats("2", "FAIL");
    session._update_test_stats("3", "UNKNOWN");
    // In field order: selected, completed, pass, fail, total. UNKNOWN for item 3 counts as neither
    // passed nor failed and does not complete the item, so completed and total both stop at 2 of 3
    // selected.
    const TestStats expected{3, 2, 1, 1, 2};
    EXPECT_EQ(session._get_test_stats(), expected);
    // UNKNOWN still produces an event although it changes no number, hence three. The assertion is
    // fatal because back() below needs at least one entry.
    ASSERT_EQ(push.of("test_stats_updated").size(), 3u);
    EXPECT_EQ(push.of("test_stats_updated").back(), (util::Json{{"test_stats",
                                                                 {{"selected_items_total", 3},
                                                                  {"completed_items_count", 2},
                                                                  {"pass_count", 1},
                                                                  {"fail_count", 1},
                                                                  {"total_count", 2}}}}));
}

// Fails the broadcast that carries the counters; emit_to is overridden only because the interface
// asks for it.
struct ThrowingPush : util::PushEndpoint {
    void emit_all(std::string_view, const util::Json&) override {
        throw std::runtime_error("page gone");
    }
    void emit_to(std::string_view, std::string_view, const util::Json&) override {}
};

TEST(TestSessionStats, AFailedPushKeepsTheCounters) {
    TestSession session;
    ThrowingPush push;
    session.set_push_endpoint(&push);
    session._collect_current_test_items(queue_of({"1"}));
    // The exception from the endpoint must end inside the update. The count of 1 afterwards shows
    // that the verdict is kept even though nobody received it.
    EXPECT_NO_THROW(session._update_test_stats("1", "FAIL"));
    EXPECT_EQ(session._get_test_stats().fail_count, 1);
}

TEST(TestSessionProgress, ReportSaveProgressClampsRemembersAndPushes) {
    TestSession session;
    // Without an endpoint the report must not fail, and the value stays readable from the session.
    session._report_save_progress(40, "before the page is there");
    EXPECT_EQ(session.save_progress(), 40);

    RecordingPush push;
    session.set_push_endpoint(&push);
    // Given value against the value sent: -5 is raised to 0 and 250 is cut to 100. The message is
    // passed through as given, so "step 250" travels with a percentage of 100.
    const std::pair<int, int> cases[] = {{-5, 0}, {0, 0}, {55, 55}, {100, 100}, {250, 100}};
    for (const auto& [given, sent] : cases) {
        session._report_save_progress(given, "step " + std::to_string(given));
        EXPECT_EQ(session.save_progress(), sent);
        EXPECT_EQ(session.save_progress_message(), "step " + std::to_string(given));
        EXPECT_EQ(push.of("save_progress_update").back(),
                  (util::Json{{"percentage", sent}, {"message", "step " + std::to_string(given)}}));
    }
    // One event per report since the endpoint was set: the earlier 40 is not sent afterwards, and
    // the second 0 in a row is pushed again instead of being merged with the first.
    EXPECT_EQ(push.of("save_progress_update").size(), 5u);
}

}  // namespace
}  // namespace kesta::sequencer

namespace kesta::sequencer {
namespace {

TEST(RunState, MovesOfARunAndThePagesWord) {
    using P = RunPhase;
    struct Case {
        P from, to;
        bool allowed;
    };
    // Saving may return to testing, and testing may go back to starting, but saving may not go to
    // starting directly. A second save during a save is refused as well.
    const Case cases[] = {
        {P::idle, P::starting, true},    {P::finished, P::starting, true},
        {P::starting, P::testing, true}, {P::starting, P::idle, true},
        {P::testing, P::saving, true},   {P::saving, P::testing, true},
        {P::saving, P::finished, true},  {P::testing, P::starting, true},
        {P::saving, P::idle, true},      {P::idle, P::testing, false},
        {P::idle, P::saving, false},     {P::idle, P::finished, false},
        {P::starting, P::saving, false}, {P::saving, P::starting, false},
        {P::saving, P::saving, false},   {P::finished, P::testing, false},
        {P::finished, P::saving, false}, {P::starting, P::finished, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunState::allowed(c.from, c.to), c.allowed)
            << phase_name(c.from) << " -> " << phase_name(c.to);
    }

    RunState run;
    // A refused move returns false and leaves the phase as it was, so the walk below still begins
    // at idle.
    EXPECT_FALSE(run.transition(P::saving, "save outside a test"));
    EXPECT_EQ(run.phase(), P::idle);
    // The order matters, since each phase is entered from the one before it. The page's word is
    // coarser than the phase: starting still reads "idle" and saving still reads "testing".
    const std::pair<P, const char*> words[] = {{P::starting, "idle"},
                                               {P::testing, "testing"},
                                               {P::saving, "testing"},
                                               {P::finished, "finished"}};
    for (const auto& [phase, word] : words) {
        ASSERT_TRUE(run.transition(phase, "test")) << phase_name(phase);
        EXPECT_EQ(run.status(), word) << phase_name(phase);
        // The lock follows the phase and not the word: the page is locked during starting although
        // its status says "idle".
        EXPECT_EQ(run.ui_locked(), phase != P::finished) << phase_name(phase);
    }
    // The run is finished at this point and no longer locks the page, so the lock seen next comes
    // from the offline analysis alone.
    run.set_offline_analysis_running(true);
    EXPECT_TRUE(run.ui_locked());
    EXPECT_EQ(run.offline_analysis_status(), "analyzing");
}

}  // namespace
}  // namespace kesta::sequencer
