/*
 * Checks how the results of several trials become one verdict per item, and which instruments a
 * queue asks for. Verdicts are drawn from the trials first and from a cache lookup for items that
 * no trial mentions; the same trials are then reduced to digests, which must lead to the same
 * verdicts. The instrument part is a table of queues and settings, with one expected answer per
 * kind of instrument.
 */
#include "sequencer/trial_statistics.hpp"

#include <gtest/gtest.h>

#include "sequencer/instrument_needs.hpp"
#include "tests/unit/sequencer/item_tree_builder.hpp"

namespace kesta::sequencer {
namespace {

using testing::leaf;
using util::Json;

// Reduces verdicts to what the expectations spell out. Order is kept, so comparing the result also
// checks the order of the items.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::vector<ItemVerdict>& v) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& x : v)
        out.emplace_back(x.id, x.verdict);
    return out;
}

TEST(TrialStatistics, OneFailingTrialFailsTheItemAndUnmentionedItemsTakeTheCache) {
    const Json leaves =
        Json::array({leaf(1, "P", "X"), leaf(2, "P", "X"), leaf(3, "P", "X"), leaf(4, "P", "X"),
                     leaf(5, "P", "X"), leaf(9, "P", "X"), leaf(1, "P", "X")});
    const Json trials = Json::parse(R"([
        {"status": "success", "results": {
            "1": {"status": "success", "result": {"status": "PASS"}},
            "2": {"status": "success", "result": {"status": "pass"}},
            "3": {"status": "failed"}}},
        {"status": "success", "results": {
            "1": {"status": "success", "result": {"status": "fail"}},
            "2": {"status": "success", "result": {"status": "PASS"}}}},
        {"status": "error", "message": "no dictionary"}
    ])");
    // Nullopt means that the cache knows nothing of the item. The spelling "Fail" is deliberate
    // input: it has to come out as "FAIL".
    const auto cached = [](const std::string& id) -> std::optional<std::string> {
        if (id == "4") return "Fail";
        if (id == "5") return "UNKNOWN";
        return std::nullopt;
    };
    // 9 is not an item of this test; 1 appears twice among the leaves.
    const auto verdicts =
        final_item_verdicts(leaves, trials, {"1", "2", "3", "4", "5", "6"}, cached);
    // Item 1 passes once and fails once, so FAIL; item 2 passes in either letter case; item 3
    // failed to run and has no result, which counts as FAIL. Items 4 and 5 come from the cache,
    // where UNKNOWN turns into PASS. Item 6 is selected but has no leaf and gets no entry. The
    // third trial has no results and changes nothing.
    EXPECT_EQ(pairs_of(verdicts),
              (std::vector<std::pair<std::string, std::string>>{
                  {"1", "FAIL"}, {"2", "PASS"}, {"3", "FAIL"}, {"4", "FAIL"}, {"5", "PASS"}}));

    // Trials kept across a restart as their digests count the same, and a
    // digest kept again is unchanged.
    Json digests = Json::array();
    // The errored trial is digested too, so a digest must also exist for a trial without results.
    for (const auto& trial : trials)
        digests.push_back(trial_digest(trial));
    EXPECT_EQ(
        pairs_of(final_item_verdicts(leaves, digests, {"1", "2", "3", "4", "5", "6"}, cached)),
        pairs_of(verdicts));
    for (const auto& digest : digests)
        EXPECT_EQ(trial_digest(digest), digest);
}

TEST(InstrumentNeeds, ByTheQueuesPatterns) {
    // Sets nothing but the pattern, so the answers below cannot depend on any other field of a
    // step.
    auto queue_of = [](std::vector<std::string> patterns) {
        TestQueue q;
        for (auto& p : patterns) {
            TestStep s;
            s.code_pattern = p;
            q.test_queue.push_back(s);
        }
        return q;
    };
    struct Case {
        std::vector<std::string> patterns;
        const char* method;
        const char* awg;
        bool scope, vna, rsa, awg_needed;
    };
    // The flags stand for oscilloscope, network analyzer, spectrum analyzer and generator.
    // PAIR_A_TM_4_P1 moves from the oscilloscope to the spectrum analyzer with the method alone,
    // and the nonlinear pattern can need the generator on top of its capturing instrument. In the
    // return-loss case the second step would need the oscilloscope, yet only the network analyzer
    // is reported.
    const Case cases[] = {
        {{}, "oscilloscope", "QX", false, false, false, false},
        {{"PAIR_A_TM_2_MASTER"}, "oscilloscope", "QX", true, false, false, false},
        // A return-loss step first ends the scan.
        {{"PAIR_A_TM_5_RL", "PAIR_A_TM_2_MASTER"}, "oscilloscope", "QX", false, true, false, false},
        {{"PAIR_A_TM_4_P1"}, "spectrum_analyzer", "QX", false, false, true, false},
        {{"PAIR_A_TM_4_P1"}, "oscilloscope", "QX", true, false, false, false},
        {{"PAIR_A_TM_4_P1_NONLINEAR"}, "spectrum_analyzer", "QX", false, false, true, true},
        {{"PAIR_A_TM_4_P1_NONLINEAR"}, "oscilloscope", "OTHER", true, false, false, false},
        // Any method but the spectrum analyzer's captures on the oscilloscope.
        {{"PAIR_A_TM_4_P1"}, "", "QX", true, false, false, false},
        // The slave type on another pair is still a slave capture; an unknown type needs nothing.
        {{"PAIR_A_TM_3_SLAVE"}, "oscilloscope", "QX", true, false, false, false},
        {{"PAIR_A_TM_9"}, "oscilloscope", "QX", false, false, false, false},
    };
    using config::InstrumentKind;
    for (const auto& c : cases) {
        const TestQueue q = queue_of(c.patterns);
        // The leading colons are needed: plain testing here finds the project's own namespace, the
        // one leaf comes from, before GoogleTest's.
        const std::string name = ::testing::PrintToString(c.patterns) + " " + c.method;
        auto needs = [&](InstrumentKind kind) {
            return needs_instrument(q, kind, c.method, c.awg);
        };
        EXPECT_EQ(needs(InstrumentKind::Oscilloscope), c.scope) << name;
        EXPECT_EQ(needs(InstrumentKind::NetworkAnalyzer), c.vna) << name;
        EXPECT_EQ(needs(InstrumentKind::SpectrumAnalyzer), c.rsa) << name;
        EXPECT_EQ(needs(InstrumentKind::Generator), c.awg_needed) << name;
    }
}

}  // namespace
}  // namespace kesta::sequencer
