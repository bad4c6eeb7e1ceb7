#include "sequencer/save_progress.hpp"

#include <gtest/gtest.h>

namespace kesta::sequencer {
namespace {

using A = SaveProgress::Activity;
using namespace std::chrono_literals;

// A clock of the test's own: each call moves it on as asked.
struct Steps {
    SaveProgress::Clock::time_point now{};
    SaveProgress::Clock::time_point after(SaveProgress::Clock::duration d) { return now += d; }
};

// One save of `kind` through scaling (2 s), capture (3 s) and analysis (1 s).
void measured_save(SaveProgress& p, Steps& t, const std::string& kind) {
    p.begin(kind, {A::scaling, A::capture, A::analysis}, false, t.now);
    p.enter(A::scaling, t.now);
    p.enter(A::capture, t.after(2s));
    p.enter(A::analysis, t.after(3s));
    p.end(true, t.after(1s));
}

TEST(SaveProgress, TheFirstSaveIsNamedButNotEstimated) {
    SaveProgress p;
    Steps t;
    EXPECT_TRUE(p.busy(t.now).is_null());
    p.begin("TM_2_MASTER+2", {A::scaling, A::capture, A::analysis}, false, t.now);
    p.enter(A::scaling, t.after(100ms), 2, 2);
    const util::Json busy = p.busy(t.now);
    EXPECT_EQ(busy, (util::Json{
                        {"phase", "saving"}, {"activity", "scaling"}, {"part", 2}, {"parts", 2}}));
    EXPECT_FALSE(p.percent(t.now));
}

TEST(SaveProgress, TimeLeftFromTheMeasuredPhasesOfTheSameKind) {
    SaveProgress p;
    Steps t;
    measured_save(p, t, "TM_5");

    p.set_remaining({"TM_5", "TM_5"});
    p.begin("TM_5", {A::scaling, A::capture, A::analysis}, false, t.now);
    p.enter(A::scaling, t.now);
    EXPECT_DOUBLE_EQ(*p.step_seconds_left(t.now), 6.0);
    EXPECT_DOUBLE_EQ(*p.test_seconds_left(t.now), 18.0);
    EXPECT_EQ(*p.percent(t.now), 0);
    // A second into scaling: one second of it and the rest are left.
    EXPECT_DOUBLE_EQ(*p.step_seconds_left(t.after(1s)), 5.0);
    // Scaling takes longer than it did: its share left stays at none, not below.
    EXPECT_DOUBLE_EQ(*p.step_seconds_left(t.after(2s)), 4.0);
    p.enter(A::capture, t.now);
    EXPECT_DOUBLE_EQ(*p.step_seconds_left(t.now), 4.0);
    EXPECT_EQ(*p.percent(t.now), 42);  // 3 s of 7
    const util::Json busy = p.busy(t.after(1500ms));
    EXPECT_EQ(busy["activity"], "capture");
    EXPECT_EQ(busy["time_left_s"], 2.5);
    EXPECT_EQ(busy["test_time_left_s"], 14.5);
    EXPECT_FALSE(busy.contains("part"));
}

TEST(SaveProgress, AnotherKindIsEstimatedFromWhatWasMeasured) {
    SaveProgress p;
    Steps t;
    measured_save(p, t, "TM_5");
    // A kind never seen: each phase as measured for any kind, and a whole
    // save as the saves so far.
    p.set_remaining({"TM_6_POSITIVE"});
    p.begin("TM_4_P1_NONLINEAR", {A::scaling, A::disturber, A::capture, A::analysis}, false, t.now);
    p.enter(A::scaling, t.now);
    EXPECT_FALSE(p.step_seconds_left(t.now)) << "no disturber was measured yet";
    EXPECT_FALSE(p.test_seconds_left(t.now));
    p.enter(A::capture, t.now);
    EXPECT_DOUBLE_EQ(*p.step_seconds_left(t.now), 4.0);
    EXPECT_DOUBLE_EQ(*p.test_seconds_left(t.now), 10.0);
}

TEST(SaveProgress, OnlyCompletedSavesTeachAndTheSetUpWaitIsNotASaveTime) {
    SaveProgress p;
    Steps t;
    // A save stopped early teaches nothing.
    p.begin("TM_5", {A::scaling, A::capture, A::analysis}, false, t.now);
    p.enter(A::scaling, t.now);
    p.end(false, t.after(30s));
    EXPECT_FALSE(p.active());
    p.begin("TM_5", {A::scaling, A::capture, A::analysis}, false, t.now);
    EXPECT_FALSE(p.step_seconds_left(t.now));

    // Waiting 10 s for the set-up, then a save of 6 s: the next is 6 s.
    p.enter(A::setup, t.now);
    p.enter(A::scaling, t.after(10s));
    p.enter(A::capture, t.after(2s));
    p.enter(A::analysis, t.after(3s));
    p.end(true, t.after(1s));
    p.begin("TM_5", {A::scaling, A::capture, A::analysis}, true, t.now);
    EXPECT_DOUBLE_EQ(*p.step_seconds_left(t.now), 6.0);
    EXPECT_EQ(p.busy(t.now)["phase"], "auto_save");
    EXPECT_FALSE(p.busy(t.now).contains("activity")) << "nothing begun yet";
}

TEST(SaveProgress, KindsByTestTypeAndGrouping) {
    EXPECT_EQ(test_type_kind("PAIR_C_TM_2_MASTER", false), "TM_2_MASTER");
    EXPECT_EQ(test_type_kind("PAIR_A_TM_4_P3_NONLINEAR", false), "TM_4_P3_NONLINEAR");
    EXPECT_EQ(test_type_kind("PAIR_A_TM_5", true), "TM_5+2");
}

}  // namespace
}  // namespace kesta::sequencer
