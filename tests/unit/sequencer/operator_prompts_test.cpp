/*
 * Checks what the operator is told between two test steps and which buttons are offered. A table
 * of step sequences is loaded into a queue, the alerts for the last step are generated and
 * flattened to rows, and these are compared with the expected texts in order. The alerts depend on
 * the step before as well as the one shown, so most cases list two steps. Further tests cover
 * absent prompt texts and the filtering and translation of button templates.
 */
#include "sequencer/operator_prompts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/text_lookup.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"

namespace kesta::sequencer {
namespace {

// The returned function refers to texts and does not copy them, so the caller's object must
// outlive it; a temporary would dangle. params fills the placeholders of the text that path leads
// to.
TextLookup english_lookup(const util::Json& texts) {
    return [&texts](const std::vector<std::string>& path, const util::Json& params) {
        config::TextLookupOptions options;
        options.language = "en";
        options.parameters = params;
        return config::get_text(texts, config::KeyPath(path), options);
    };
}

// Group fields keep their defaults, so the step stands for its one pattern.
TestStep single(std::string pattern) {
    TestStep step;
    step.code_pattern = std::move(pattern);
    return step;
}

// patterns must not be empty, because the first one becomes the step's own pattern. It is copied
// before the vector is moved; the other way round, front() would read a moved-from vector.
TestStep grouped(std::vector<std::string> patterns, std::vector<std::string> pairs) {
    TestStep step;
    step.code_pattern = patterns.front();
    step.is_grouped = true;
    step.has_group_fields = true;
    step.code_patterns = std::move(patterns);
    step.pairs = std::move(pairs);
    return step;
}

// type / message / icon / priority of one alert.
using AlertRow = std::vector<std::string>;

// method is the measuring method passed for the shown step; the steps before it carry none of
// their own.
struct AlertCase {
    const char* name;
    std::vector<TestStep> steps;  // the last one is shown
    const char* method;
    std::vector<AlertRow> expected;
};

// An alert appears for what changes from one step to the next. Going from pair A in mode 4 to pair
// B in mode 2 gives a pair and a mode alert but no fixture alert, while the two droop polarities
// differ in nothing the operator must touch and give none. A lone step has no predecessor, so it
// gets the wording for connecting and setting instead of moving and changing.
TEST(OperatorPrompts, AlertsBetweenSteps) {
    const AlertRow tc1{"fixture_area", "Use TC1", "info", "medium"};
    const std::vector<AlertCase> cases = {
        {"first step",
         {single("PAIR_A_TM_2_MASTER")},
         "oscilloscope",
         {tc1,
          {"pair_switch", "Connect pair A", "swap", "high"},
          {"test_mode_switch", "Set test mode 2", "settings", "high"}}},
        {"droop pair",
         {single("PAIR_A_TM_6_POSITIVE"), single("PAIR_A_TM_6_NEGATIVE")},
         "oscilloscope",
         {}},
        {"pair and mode change",
         {single("PAIR_A_TM_4_P5"), single("PAIR_B_TM_2_MASTER")},
         "oscilloscope",
         {{"pair_switch", "Move from pair A to B", "swap", "high"},
          {"test_mode_switch", "Change test mode 4 to 2", "settings", "high"}}},
        {"dual tones",
         {single("PAIR_D_TM_4_P5"), single("PAIR_A_TM_4_P1_NONLINEAR")},
         "oscilloscope",
         {{"instrument_switch", "Connect generator.", "plug", "high"},
          {"pair_switch", "Move from pair D to A", "swap", "high"},
          {"test_mode_switch", "Change dual tone 5 to 1", "settings", "high"}}},
        // Both in TC1 with the same tones: only the disturber comes in.
        {"same dual tone",
         {single("PAIR_A_TM_4_P3"), single("PAIR_A_TM_4_P3_NONLINEAR")},
         "oscilloscope",
         {{"instrument_switch", "Connect generator.", "plug", "high"}}},
        // The generator also for a disturber the operator sets by hand.
        {"disturber on the analyzer",
         {single("PAIR_A_TM_4_P3_NONLINEAR"), single("PAIR_A_TM_4_P4_NONLINEAR")},
         "spectrum_analyzer",
         {{"test_mode_switch", "Change dual tone 3 to 4", "settings", "high"}}},
        {"spectrum analyzer TC3",
         {single("PAIR_A_TM_5"), single("PAIR_A_TM_4_P1")},
         "spectrum_analyzer",
         {{"fixture_area", "Use TC3", "warning", "high"},
          {"instrument_switch", "Connect RSA. scope is unused.", "plug", "high"},
          {"test_mode_switch", "Set dual tone 1", "settings", "high"}}},
        {"slave",
         {single("PAIR_D_TM_4_P5_NONLINEAR"), single("PAIR_D_TM_3_SLAVE")},
         "oscilloscope",
         {{"fixture_area", "Use TC2", "warning", "high"},
          {"instrument_switch", "Connect link partner. generator is unused.", "plug", "high"},
          {"test_mode_switch", "Set slave mode", "settings", "high"}}},
        {"first step nonlinear",
         {single("PAIR_B_TM_4_P2_NONLINEAR")},
         "oscilloscope",
         {{"fixture_area", "Use TC1 with disturber", "warning", "high"},
          {"pair_switch", "Connect pair B", "swap", "high"},
          {"test_mode_switch", "Set dual tone 2", "settings", "high"}}},
        {"return loss after nonlinear",
         {single("PAIR_B_TM_4_P5_NONLINEAR"), single("PAIR_B_TM_5_RL")},
         "oscilloscope",
         {{"fixture_area", "Use TC3", "warning", "high"},
          {"instrument_switch", "Connect VNA. scope + generator are unused.", "plug", "high"},
          {"test_mode_switch", "Change test mode 4 to 5", "settings", "high"}}},
        {"grouped pairs",
         {grouped({"PAIR_C_TM_2_MASTER", "PAIR_D_TM_2_MASTER"}, {"C", "D"}),
          grouped({"PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"}, {"A", "B"})},
         "oscilloscope",
         {{"pair_switch", "Move from pair C,D to A,B", "swap", "high"}}},
    };

    const util::Json texts = testing::fixture_texts();
    for (const auto& c : cases) {
        TestQueue queue;
        queue.test_queue = c.steps;
        queue.total_patterns = static_cast<int>(c.steps.size());
        // Points at the last step: with two steps the index is 1 and the one before it is at 0;
        // with a single step the index is 0 and nothing precedes it.
        queue.current_pattern_index = queue.total_patterns - 1;
        OperatorPrompts prompts(queue, english_lookup(texts));
        const util::Json alerts =
            prompts._generate_test_step_alerts(c.steps.back().code_pattern, c.method);
        std::vector<AlertRow> rows;
        // Rows keep the order of the alerts, so the comparison also fails when the right alerts
        // come in the wrong order.
        for (const auto& a : alerts) {
            rows.push_back({a["type"].get<std::string>(), a["message"].get<std::string>(),
                            a["icon"].get<std::string>(), a["priority"].get<std::string>()});
        }
        EXPECT_EQ(rows, c.expected) << c.name;
    }
}

// Without any texts the alerts must still be produced, each showing a marker in place of its
// message.
TEST(OperatorPrompts, MissingPromptTextsShowTheirMarker) {
    TestQueue queue;
    queue.test_queue = {single("PAIR_A_TM_2_MASTER")};
    queue.current_pattern_index = 0;
    const util::Json no_texts = util::Json::object();
    OperatorPrompts prompts(queue, english_lookup(no_texts));
    const util::Json alerts = prompts._generate_test_step_alerts("PAIR_A_TM_2_MASTER", "");
    // An assertion that ends the test, since the next line reads index 1. The three are fixture,
    // pair and mode, as for the first step in the table, so index 1 is the pair alert.
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[1]["message"], "[run_test.pair_switch_first_prompt_NOT_FOUND]");
}

TEST(OperatorPrompts, Buttons) {
    // The trigger button has no English text and one entry is a plain string, to exercise the
    // fallback and the skipping of malformed entries.
    const util::Json templates = util::Json::parse(R"([
        {"id": "save", "text": {"zh": "保存", "en": "Save"}},
        {"id": "trigger", "text": {"zh": "触发"}},
        "not a template",
        {"id": "stop", "text": {"zh": "停止", "en": "Stop"}}])");
    using Rows = std::vector<std::pair<std::string, std::string>>;
    auto rows = [](const util::Json& buttons) {
        Rows out;
        for (const auto& b : buttons)
            out.emplace_back(b["id"], b["text"]);
        return out;
    };
    // In English the trigger button falls back to its id, and the string entry is dropped without
    // disturbing the order of the rest.
    EXPECT_EQ(rows(OperatorPrompts::_process_buttons(templates, "en", "testing", "oscilloscope")),
              (Rows{{"save", "Save"}, {"trigger", "trigger"}, {"stop", "Stop"}}));
    // During a test on the spectrum analyzer the trigger button is left out; when idle, as checked
    // next, all three remain.
    EXPECT_EQ(
        rows(OperatorPrompts::_process_buttons(templates, "zh", "testing", "spectrum_analyzer")),
        (Rows{{"save", "保存"}, {"stop", "停止"}}));
    EXPECT_EQ(rows(OperatorPrompts::_process_buttons(templates, "en", "idle", "spectrum_analyzer"))
                  .size(),
              3u);
    // A failed lookup yields a marker string where an array is expected, and that has to end as an
    // empty list of buttons.
    EXPECT_EQ(OperatorPrompts::_process_buttons("[buttons_NOT_FOUND]", "en", "idle", ""),
              util::Json::array());
}

}  // namespace
}  // namespace kesta::sequencer
