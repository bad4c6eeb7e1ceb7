/*
 * Runs the Implement facade against the simulated bench, so that starts, saves and resumes work on
 * the same store and result cache that the tests inspect. A test prepares a configuration or
 * cached trials, brings a call to its answer with run(), and then compares the JSON answer, the
 * queue and the manager's status. The last test goes through a router instead, to check how
 * request bodies become the facade's arguments.
 */
#include <gtest/gtest.h>

#include "host/implement.hpp"
#include "host/run_routes.hpp"
#include "tests/unit/sequencer/run_fixture.hpp"

namespace kesta::host {
namespace {

using sequencer::testing::leaf;
using sequencer::testing::RunBench;
using sequencer::testing::tree_of;
using util::Json;

// The facade on the simulated bench.
class FacadeRig : public RunBench {
  public:
    // The base class is built first, so store() is ready when implement_ is made from it. wire()
    // has to follow in the body, as it takes the manager that implement_ owns. On destruction
    // implement_ goes before the store and the cache it refers to.
    explicit FacadeRig(Json items, Json config = Json::object())
        : RunBench(std::move(items), std::move(config)), implement_(store()) {
        wire(implement_.test_manager());
        implement_.set_result_cache(&cache());
    }
    Implement& implement() { return implement_; }
    Json overlap_check() { return run(implement_.start_test_with_overlap_check()); }
    Json choose(const std::string& choice, Json ids) {
        return run(implement_.start_test_with_choice(choice, std::move(ids)));
    }
    void cache_trial(const std::string& id, const std::string& status) {
        cache().update_test_result(id, {{"name", "item " + id}, {"status", status}});
    }

  private:
    Implement implement_;
};

Json items_1_12() {
    return tree_of(
        {leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"), leaf(12, "PAIR_B_TM_5", "POWER_LEVEL")});
}

std::vector<std::string> queue_patterns(sequencer::TestManager& manager) {
    std::vector<std::string> out;
    for (const auto& step : manager.queue().test_queue)
        out.push_back(step.code_pattern);
    return out;
}

TEST(Facade, PairAndChannelDuplicates) {
    struct Case {
        const char* name;
        Json config;
        std::optional<std::string> message;
    };
    // An empty message stands for no refusal. "A/B/C/D" counts as all four pairs, so a further "B"
    // and " B " make B the one duplicate; the blanks are dropped, and B is named once although it
    // occurs three times. With C, A, A, C it is A that repeats first, hence "pairs A, C".
    const Case cases[] = {
        {"defaults", Json::object(), std::nullopt},
        {"a pair twice after the whole set",
         {{"pair1_1_select", "A/B/C/D"}, {"pair1_2_select", "B"}, {"pair2_1_select", " B "}},
         "pairs B"},
        {"pairs in the order first repeated",
         {{"pair1_1_select", "C"},
          {"pair1_2_select", "A"},
          {"pair2_1_select", "A"},
          {"pair2_2_select", "C"}},
         "pairs A, C"},
        {"a channel twice",
         {{"pair1_d_plus", "CH1"},
          {"pair1_d_minus", "CH3"},
          {"pair2_d_plus", "CH1"},
          {"pair2_d_minus", "CH4"}},
         "channels CH1"},
        // Also with grouped capture off; the names sorted.
        {"channels sorted",
         {{"pair1_1_select", "A/B/C/D"},
          {"pair1_d_plus", "CH4"},
          {"pair1_d_minus", "CH1"},
          {"pair2_d_plus", "CH1"},
          {"pair2_d_minus", "CH4"}},
         "channels CH1, CH4"},
    };
    for (const auto& c : cases) {
        FacadeRig rig(items_1_12(), c.config);
        const auto answer = rig.implement().start_settings_refusal();
        if (!c.message) {
            EXPECT_FALSE(answer.has_value()) << c.name;
            continue;
        }
        EXPECT_EQ(answer, (Json{{"status", "error"}, {"message", *c.message}})) << c.name;
    }
}

TEST(Facade, TheOverlapAnswerListsOnlyTheCachedItems) {
    FacadeRig rig(items_1_12());
    // Items 1 and 12 are both in the tree, but only 12 gets a trial, so the answer must hold a
    // single entry.
    rig.cache_trial("12", "FAIL");
    const Json answer = rig.overlap_check();
    EXPECT_EQ(answer["status"], "overlap_detected");
    // The name expected is the one with the pattern, not the "item 12" that cache_trial() stored,
    // and the id is the number 12 although the trial was cached under text.
    EXPECT_EQ(answer["overlapping_items"], (Json::array({{{"id", 12},
                                                          {"name", "item PAIR_B_TM_5"},
                                                          {"cached_test_count", 1},
                                                          {"cached_failure_count", 1},
                                                          {"cached_status", "FAIL"}}})));
    // An overlap only leads to a question: the sequencer stays idle until a choice is sent.
    EXPECT_EQ(rig.implement().test_manager().status(), "idle");
    // Nothing cached: the check starts the test at once.
    FacadeRig fresh(items_1_12());
    EXPECT_EQ(fresh.overlap_check()["ui"]["current_pattern"], "PAIR_A_TM_2_MASTER");
    EXPECT_EQ(fresh.implement().test_manager().status(), "testing");
}

TEST(Facade, AnUnreachableOscilloscopeIsNamedAndNothingStarts) {
    // The address is a loopback one and port 1 ordinarily has no listener, so the connection is
    // refused on this machine without waiting for a network.
    FacadeRig rig(items_1_12(), {{"scope_ip", "127.0.0.2"}});
    util::write_json_file(rig.path() / "Resources/config.json", {{"scope_port", 1}});
    // The port was written to the file past the store, so a configuration the store had already
    // read would still hold the old one.
    rig.store().invalidate_resources_config_cache();
    EXPECT_EQ(rig.overlap_check(),
              (Json{{"status", "error"}, {"message", "Cannot reach the oscilloscope"}}));
    EXPECT_EQ(rig.implement().test_manager().status(), "idle");
}

TEST(Facade, SkipLeavesThePatternOutOfThisTestOnly) {
    FacadeRig rig(items_1_12());
    rig.cache_trial("12", "PASS");
    // The id is sent as a number here, while the cache key and the choice kept by the manager are
    // text, "12"; the two forms must mean the same item.
    const Json answer = rig.choose("skip", Json::array({12}));
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(queue_patterns(rig.implement().test_manager()),
              (std::vector<std::string>{"PAIR_A_TM_2_MASTER"}));
    // The operator's selection is what the page sees afterwards.
    bool selected = false;
    for (const Json* leaf : config::get_checked_items(rig.store().load_items()))
        selected |= config::item_id_text(*leaf) == "12";
    EXPECT_TRUE(selected);
    const auto& choice = rig.implement().test_manager().overlap_choice();
    EXPECT_EQ(choice.user_choice_for_overlapping_items, "skip");
    EXPECT_EQ(choice.global_overlapping_item_ids, (std::vector<std::string>{"12"}));
}

TEST(Facade, OverrideRemovesTheCachedTrialsAndPicturesFirst) {
    FacadeRig rig(items_1_12());
    const auto picture = rig.path() / "project/report/data/old_12.png";
    std::filesystem::create_directories(picture.parent_path());
    util::write_text_file_atomic(picture, "png");
    // The trial refers to the picture under result_images. An override has to remove the file
    // together with the entry, or the picture would stay behind without a trial that names it.
    rig.cache().update_test_result("12", {{"name", "item 12"},
                                          {"status", "FAIL"},
                                          {"result_images", {{"psd_image", picture.string()}}}});
    const Json answer = rig.choose("override", Json::array({"12"}));
    ASSERT_EQ(answer["status"], "success");
    EXPECT_EQ(rig.cache().get_test_result("12"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(picture));
}

// The choice reaches the analysis of the test's saves: an appended item
// gets a second trial, a choice for another item leaves this one alone.
TEST(Facade, TheChoiceGoesWithEveryAnalysisOfTheTest) {
    struct Case {
        const char* choice;
        const char* listed;
        int trials;
    };
    for (const Case& c : {Case{"append", "1", 2}, Case{"append", "12", 1}}) {
        SCOPED_TRACE(std::string(c.choice) + " " + c.listed);
        FacadeRig rig(tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ")}));
        // This trial makes test_count 1, so a 2 after the save shows that one was added to it.
        rig.cache_trial("1", "PASS");
        ASSERT_EQ(rig.choose(c.choice, Json::array({c.listed}))["status"], "success");
        rig.save();
        EXPECT_EQ((*rig.cache().get_test_result("1"))["test_count"], c.trials);
    }
}

// A reset sequencer over the same project is the station after a restart.
TEST(Facade, AResumeKeepsTheSkippedItemsOutAndAnOverrideEndsTheOffer) {
    FacadeRig rig(
        tree_of({leaf(1, "PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ"),
                 leaf(12, "PAIR_B_TM_5", "POWER_LEVEL"), leaf(13, "PAIR_C_TM_5", "POWER_LEVEL")}));
    sequencer::TestManager& manager = rig.implement().test_manager();
    rig.cache_trial("12", "PASS");
    ASSERT_EQ(rig.choose("skip", Json::array({12}))["status"], "success");
    // Without item 12 the queue is A, then C. Saving the first pattern is what makes the resume
    // below continue at PAIR_C_TM_5 and not at the skipped PAIR_B_TM_5.
    rig.save();
    // The choice is cleared on its own besides the reset, so that the "skip" found after the
    // resume has to come from what the project kept and not from memory.
    auto restart = [&] {
        manager.reset();
        manager.overlap_choice().clear();
    };
    restart();
    ASSERT_TRUE(manager.interrupted_test());
    const Json resumed = rig.run(rig.implement().resume_test());
    ASSERT_EQ(resumed["status"], "success") << resumed.dump();
    EXPECT_EQ(resumed["ui"]["current_pattern"], "PAIR_C_TM_5");
    // The queue still holds the pattern already saved; only the position has moved on.
    EXPECT_EQ(queue_patterns(manager),
              (std::vector<std::string>{"PAIR_A_TM_2_MASTER", "PAIR_C_TM_5"}));
    EXPECT_EQ(manager.overlap_choice().user_choice_for_overlapping_items, "skip");

    // Overriding the results ends the offer even when that start then fails.
    restart();
    Json config = rig.store().load_config();
    // The value "none" for this channel is what makes the start below answer an error.
    config["pair1_d_plus"] = "none";
    rig.store().save_config(config);
    EXPECT_EQ(rig.choose("override", Json::array({1}))["status"], "error");
    EXPECT_FALSE(manager.interrupted_test());
}

TEST(Facade, CancelStartsNothing) {
    FacadeRig rig(items_1_12());
    EXPECT_EQ(rig.choose("cancel", Json::array({1}))["status"], "cancelled");
    EXPECT_EQ(rig.implement().test_manager().status(), "idle");
    // The status alone would not show a command sent before the cancel took effect, so the
    // executor's list of sent commands has to be empty too.
    EXPECT_TRUE(rig.executor->sent.empty());
}

// The run routes: typed fields of the choice, the save answered at once.
TEST(RunRoutes, FieldsOfTheChoiceAndTheSave) {
    FacadeRig rig(items_1_12());
    Router router;
    // The routes keep to the rig's own facade through a pointer. The rig is declared before the
    // router and so outlives it.
    add_run_routes(router, {&rig.implement()});
    // Sends a POST to the router without a socket and runs the handler on the rig until it has
    // answered. The path serves as the target too, as none of these requests has a query.
    auto call = [&](const std::string& path, std::string body) {
        Request r;
        r.method = "POST";
        r.path = path;
        r.target = path;
        r.body = std::move(body);
        return rig.run(router.dispatch(std::move(r)));
    };
    struct Case {
        const char* body;
        int status;
        const char* field;
    };
    // A number as the choice, a text in place of the id list and an object as a list element are
    // each refused with 400, and the answer names the field at fault. Null for the ids is accepted
    // here with "cancel", which gives 200.
    for (const Case& c :
         {Case{R"({"choice": 3})", 400, "choice"},
          Case{R"({"choice": "skip", "overlapping_item_ids": "12"})", 400, "overlapping_item_ids"},
          Case{R"({"choice": "skip", "overlapping_item_ids": [{"id": 12}]})", 400,
               "overlapping_item_ids"},
          Case{R"({"choice": "cancel", "overlapping_item_ids": null})", 200, ""}}) {
        const Response r = call("/start_test_with_choice", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // The 200 answer carries no field to compare, so its empty entry in the table is not
        // looked at.
        if (c.status == 400) {
            EXPECT_EQ(Json::parse(r.body)["field"], c.field) << c.body;
        }
    }
    // Outside a test the save answers the state and starts nothing.
    const Response save = call("/save_waveform", "");
    EXPECT_EQ(save.status, 200);
    EXPECT_EQ(Json::parse(save.body)["ui"]["current_pattern"], "PAIR_A_TM_2_MASTER");
    EXPECT_FALSE(rig.implement().test_manager().save_task_running());
    // This refusal is read from the status in the JSON body, not from the HTTP status.
    EXPECT_EQ(Json::parse(call("/api/open_calibration", "").body)["status"], "error");
}

}  // namespace
}  // namespace kesta::host
