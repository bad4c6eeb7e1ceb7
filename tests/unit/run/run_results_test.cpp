/*
 * Checks what happens around a run: picking items from the station's tree, prompting through a
 * hook's environment, judging the results and reporting them as an exit status, JUnit, JSON or a
 * text table. The result tests build station-like JSON with trial() and entry(), or finished
 * outcomes with outcome(), and pass them straight to the functions under test. No station is
 * contacted; addresses are only parsed or copied into variables. The tests share no state, so
 * their order does not matter.
 */
#include "kesta-run/run_results.hpp"

#include <gtest/gtest.h>

#include "kesta-run/item_selection.hpp"
#include "kesta-run/prompts.hpp"
#include "kesta-run/station_client.hpp"

namespace kesta::run {
namespace {

using util::Json;

// Builds one trial as the station reports it. The indicator's bare value is the text before the
// first blank, so "8.0 ps" gives "8.0" and "N/A " gives "N/A"; a text without a blank would be
// taken whole.
Json trial(const std::string& at, const std::string& status, const std::string& value,
           const std::string& margin) {
    return {{"timestamp", at},
            {"status", status},
            {"actual_value", value},
            {"actual_value_formatted", value},
            {"margin", margin},
            {"pass_limits", "VALUE <= 5.5 ps"},
            {"indicator_name", "Jitter"},
            {"indicators",
             {{{"name", "Jitter"},
               {"value", value.substr(0, value.find(' '))},
               {"unit", "ps"},
               {"value_formatted", value},
               {"margin", margin},
               {"pass_limits", "VALUE <= 5.5 ps"}},
              {{"name", "Jitter Test Result"}, {"value", status}, {"unit", ""}}}}};
}

// Builds a finished outcome for the report tests, bypassing item_outcomes(). Limit and margin are
// filled only when there is a value, and trials stays empty, which is why the JUnit text below
// says 0 trial(s).
ItemOutcome outcome(std::string id, std::string name, Verdict verdict, std::string value = "",
                    std::string reason = "") {
    ItemOutcome o;
    o.id = std::move(id);
    o.name = std::move(name);
    o.code_pattern = "PAIR_A_TM_2_MASTER";
    o.verdict = verdict;
    o.value = std::move(value);
    o.limit = o.value.empty() ? "" : "VALUE <= 5.5 ps";
    o.margin = o.value.empty() ? "" : "-45%";
    o.reason = std::move(reason);
    return o;
}

Json entry(const std::string& id, Json trials) {
    return {{"test_id", id}, {"test_name", "Item " + id}, {"test_results", std::move(trials)}};
}

// Trials are told from older ones by comparing the results before and after the run. Item 101 has
// t1 in both, so only the passing t2 counts; item 301 has nothing beyond its old pass and
// therefore ends as unknown.
TEST(RunResults, OnlyThisRunsTrialsDecideAnItem) {
    const Json before = Json::array({entry("101", {trial("t1", "FAIL", "8.0 ps", "-45.45%")}),
                                     entry("301", {trial("t1", "PASS", "1.0 ps", "81.82%")})});
    const Json after = Json::array({entry("101", {trial("t1", "FAIL", "8.0 ps", "-45.45%"),
                                                  trial("t2", "PASS", "1.1 ps", "80.00%")}),
                                    entry("301", {trial("t1", "PASS", "1.0 ps", "81.82%")}),
                                    entry("601", {trial("t2", "PASS", "2.0 ps", "60.00%"),
                                                  trial("t3", "FAIL", "6.0 ps", "-9.09%"),
                                                  trial("t4", "FAIL", "7.0 ps", "-27.27%")}),
                                    entry("701", {trial("t2", "UNKNOWN", "N/A ", "-")})});
    // The second field is left empty, so the name "Item 101" expected below can only come from the
    // test_name of the result entry.
    const std::vector<ItemLeaf> items{{"101", "", "PAIR_A_TM_2_MASTER", true},
                                      {"301", "", "PAIR_A_TM_2_MASTER", true},
                                      {"601", "", "PAIR_A_TM_5", true},
                                      {"701", "", "PAIR_A_TM_5", true},
                                      {"1802", "", "PAIR_B_TM_5_RL", true}};
    // Item 1802 has no results at all but is named in the skipped list, which makes it skipped
    // rather than unknown like 301.
    const auto out = item_outcomes(items, {"1802"}, after, trials_before(before));
    ASSERT_EQ(out.size(), 5u);
    // An old failure does not fail the item again.
    EXPECT_EQ(out[0].verdict, Verdict::pass);
    // Old trials are dropped from the outcome as well as from the verdict.
    EXPECT_EQ(out[0].trials.size(), 1u);
    EXPECT_EQ(out[0].value, "1.1 ps");
    EXPECT_EQ(out[0].name, "Item 101");
    // Nothing new: not a pass.
    EXPECT_EQ(out[1].verdict, Verdict::unknown);
    EXPECT_EQ(out[1].reason, "no result from this run");
    // The worst failing trial is the one shown and explained.
    EXPECT_EQ(out[2].verdict, Verdict::fail);
    // The pass at t2 does not rescue the item. Of the two failures, t4 is further out: (5.5 - 7.0)
    // / 5.5 is -27.27%, against -9.09% for t3.
    EXPECT_EQ(out[2].value, "7.0 ps");
    EXPECT_EQ(out[2].margin, "-27.27%");
    EXPECT_EQ(out[2].reason, "Jitter 7.0 ps outside VALUE <= 5.5 ps (margin -27.27%)");
    // Here a new trial exists, but its own status is UNKNOWN, so the item does not pass either.
    EXPECT_EQ(out[3].verdict, Verdict::unknown);
    EXPECT_EQ(out[4].verdict, Verdict::skipped);

    RunSummary summary;
    // The statuses build on each other: 0 for an empty run or one with only passed and skipped
    // items, 1 once an item is unknown, and 2 when the run itself has an error, whatever its items
    // say.
    EXPECT_EQ(exit_status(summary), 0);
    summary.items = {out[0], out[4]};
    EXPECT_EQ(exit_status(summary), 0) << "a skipped item does not fail the run";
    summary.items.push_back(out[3]);
    EXPECT_EQ(exit_status(summary), 1);
    summary.error = "timed out";
    EXPECT_EQ(exit_status(summary), 2);
}

TEST(RunResults, AFailureIsExplainedByTheStationsReasonFirst) {
    // The reason is looked for in steps, and each change to the trial removes the source used
    // before: first the stated reason, then the text made from indicator name, value and limits,
    // and at last a fixed sentence for an empty trial.
    Json t = trial("t", "FAIL", "N/A ", "-");
    t["indicators"] = Json::array();
    t["reason"] = "file not found: /x.bin";
    EXPECT_EQ(failure_reason(t), "file not found: /x.bin");
    t.erase("reason");
    // The blank at the end of "N/A " is trimmed, and a margin of "-" leaves out the bracket that a
    // real margin gets.
    EXPECT_EQ(failure_reason(t), "Jitter N/A outside VALUE <= 5.5 ps");
    Json plain = Json::object();
    EXPECT_EQ(failure_reason(plain), "FAIL without a stated reason");
}

TEST(RunResults, JUnitHasACaseAnItemWithEscapedTexts) {
    RunSummary s;
    s.protocol = "IEEE";
    s.data_rate = "10Gbps";
    const ItemOutcome pass = outcome("101", "Jitter <A> & \"B\"", Verdict::pass);
    // The control character at the end of the reason is not allowed in XML 1.0, even escaped, so
    // the report must replace it; the expected message ends in a blank in its place.
    const ItemOutcome fail =
        outcome("102", "Jitter", Verdict::fail, "8 ps", "Jitter 8 ps outside VALUE <= 5.5 ps\x01");
    const ItemOutcome skip = outcome("103", "Jitter", Verdict::skipped, "", "skipped");
    s.items = {pass, fail, skip};
    s.error = "lost the push connection to the station: End of file";
    const std::string xml = junit_xml(s);
    // Three items give four tests, because the run's error is reported as a case of its own beside
    // them.
    EXPECT_NE(xml.find("tests=\"4\" failures=\"1\" errors=\"1\" skipped=\"1\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"101 Jitter &lt;A&gt; &amp; &quot;B&quot;\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<failure type=\"FAIL\" message=\"Jitter 8 ps outside VALUE &lt;= 5.5 ps \">"
                       "value 8 ps, limit VALUE &lt;= 5.5 ps, margin -45%, 0 trial(s)</failure>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<skipped message=\"skipped\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<error message=\"lost the push connection"), std::string::npos);

    // An error outranks the failed item in the overall outcome. The JSON keeps the reason as it
    // was, control character included, since only the XML has to replace it.
    const Json json = results_json(s);
    EXPECT_EQ(json["outcome"], "error");
    EXPECT_EQ(json["summary"]["FAIL"], 1);
    EXPECT_EQ(json["items"][1]["reason"], fail.reason);
}

TEST(RunResults, TheTextTableLinesUpWideCharacters) {
    EXPECT_EQ(display_width("Jitter"), 6u);
    // Each of the two Chinese characters takes two columns: 2 + 2 + 1 + 2 = 7. Counting bytes or
    // code points would give another number and shift the table.
    EXPECT_EQ(display_width("抖动 ps"), 7u);
    RunSummary s;
    s.items = {outcome("1", "抖动", Verdict::pass, "1 ps"),
               outcome("22", "Jitter", Verdict::fail, "9 ps", "too high")};
    const std::string table = text_table(s);
    // Columns are padded by display width plus two blanks. "Jitter" is 6 wide, so the 4-wide name
    // gets four blanks and PASS starts in the same column as FAIL.
    EXPECT_NE(table.find("1   抖动    PASS"), std::string::npos) << table;
    EXPECT_NE(table.find("22  Jitter  FAIL"), std::string::npos) << table;
    EXPECT_NE(table.find("FAIL 22 Jitter: too high"), std::string::npos);
}

TEST(ItemSelection, ANamedGroupTakesItsLeavesAndUnknownIdsAreReported) {
    // Ids come as numbers and, for 801, as a string; both must match the text ids of a selection.
    // The first group starts checked, so a selection also has to clear what it does not name.
    const Json tree = Json::parse(R"([
        {"Id": 1, "IsLeaf": false, "IsChecked": true, "children": [
            {"Id": 101, "IsLeaf": true, "IsChecked": true, "TestItem": "J", "CodePattern": "PAIR_A_TM_2_MASTER"},
            {"Id": 102, "IsLeaf": true, "IsChecked": true, "TestItem": "J", "CodePattern": "PAIR_B_TM_2_MASTER"}]},
        {"Id": 9, "IsLeaf": false, "IsChecked": false, "children": [
            {"Id": 10, "IsLeaf": false, "IsChecked": false, "children": [
                {"Id": "801", "IsLeaf": true, "IsChecked": false, "TestItem": "T", "CodePattern": "PAIR_A_TM_4_P1"},
                {"Id": 802, "IsLeaf": true, "IsChecked": false, "TestItem": "T", "CodePattern": "PAIR_B_TM_4_P1"}]}]}])");
    // 102 is a leaf, 10 a nested group that brings 801 and 802, and 77 exists nowhere. Given
    // twice, 77 is reported once.
    const SelectionResult r = select_items(tree, {"102", "10", "77", "77"});
    EXPECT_EQ(r.unknown, (std::vector<std::string>{"77"}));
    std::vector<std::string> checked;
    for (const auto& leaf : item_leaves(r.tree))
        if (leaf.checked) checked.push_back(leaf.id);
    EXPECT_EQ(checked, (std::vector<std::string>{"102", "801", "802"}));
    EXPECT_EQ(r.tree[0]["IsChecked"], true) << "a group with a checked leaf is checked";
    EXPECT_EQ(r.tree[1]["children"][0]["IsChecked"], true);
    // Leaves are listed depth first in tree order, 101, 102, 801, 802, so index 2 is 801.
    EXPECT_EQ(item_leaves(r.tree)[2].code_pattern, "PAIR_A_TM_4_P1");

    // With only an unknown id nothing stays checked, and the group that was checked before is
    // cleared too.
    const SelectionResult none = select_items(tree, {"55"});
    EXPECT_EQ(none.tree[0]["IsChecked"], false);
    for (const auto& leaf : item_leaves(select_all(tree)))
        EXPECT_TRUE(leaf.checked) << leaf.id;
}

TEST(StationAddress, OnlyPlainHttpAddressesOfAStation) {
    // The second text is the normal form, empty where the address must be refused. A missing port
    // becomes 80 and a single slash at the end is dropped, while a path, a user name, an empty
    // host or a port outside 1 to 65535 refuses the address.
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:7000", "http://127.0.0.1:7000"},
        {"http://bench-3:7000/", "http://bench-3:7000"},
        {"http://bench-3", "http://bench-3:80"},
        {"http://[::1]:7000", "http://[::1]:7000"},
        {"https://bench-3:7000", ""},
        {"http://bench-3:7000/page", ""},
        {"http://bench-3:0", ""},
        {"http://bench-3:70000", ""},
        {"http://:7000", ""},
        {"http://user@bench:7000", ""},
    };
    for (const auto& [url, normal] : cases) {
        const auto a = parse_station_url(url);
        EXPECT_EQ(a ? a->url : "", normal) << url;
    }
}

TEST(Prompts, AHookFindsTheStepInItsEnvironment) {
    const Json snapshot = Json::parse(R"({"status": "success", "ui": {
        "alerts": [{"type": "pair_switch", "message": "Move to pair B"}, {"type": "x", "message": "Mode 5"}],
        "images": {"connection": {"src": "/Resources/images/tc1_pair_B.png", "caption": "TC1", "visible": true},
                   "waveform": {"visible": false}},
        "current_step": {"code_patterns": ["PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"], "pairs": ["A", "B"],
                         "fixture_area": "TC1", "step": 2, "steps": 7, "trial": 1, "trials": 3}}})");
    const Prompt p = prompt_from_snapshot("cabling", snapshot);
    const auto env = prompt_environment(p, "http://127.0.0.1:7000", "127.9.9.1:4000");
    // Returns a visible marker for a missing variable, so that one set to an empty text, as for
    // the hidden waveform picture, can be told from one that was not set.
    const auto value = [&](const std::string& name) {
        for (const auto& [n, v] : env)
            if (n == name) return v;
        return std::string("<unset>");
    };
    EXPECT_EQ(value("KESTA_PROMPT"), "cabling");
    EXPECT_EQ(value("KESTA_STEP"), "2");
    EXPECT_EQ(value("KESTA_STEPS"), "7");
    EXPECT_EQ(value("KESTA_TRIALS"), "3");
    EXPECT_EQ(value("KESTA_PATTERNS"), "PAIR_A_TM_2_MASTER,PAIR_B_TM_2_MASTER");
    EXPECT_EQ(value("KESTA_PAIRS"), "A,B");
    EXPECT_EQ(value("KESTA_FIXTURE_AREA"), "TC1");
    // Only the file name of the picture is passed on, without the station's resource path.
    EXPECT_EQ(value("KESTA_CONNECTION_PICTURE"), "tc1_pair_B.png");
    EXPECT_EQ(value("KESTA_WAVEFORM_PICTURE"), "");
    EXPECT_EQ(value("KESTA_ALERTS"), "Move to pair B\nMode 5");
    EXPECT_EQ(value("KESTA_LAB_CONTROL"), "127.9.9.1:4000");
    EXPECT_EQ(value("KESTA_STATION"), "http://127.0.0.1:7000");
    EXPECT_NE(prompt_text(p).find("Move to pair B"), std::string::npos);
    // Without a lab control address the variable is left out altogether, not set to an empty text.
    const auto bench = prompt_environment(p, "http://127.0.0.1:7000", "");
    EXPECT_TRUE(std::none_of(bench.begin(), bench.end(),
                             [](const auto& e) { return e.first == "KESTA_LAB_CONTROL"; }));
}

}  // namespace
}  // namespace kesta::run
