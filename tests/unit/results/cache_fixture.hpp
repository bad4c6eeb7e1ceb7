/*
 * Gives result tests a temporary installation folder, a limit dictionary on disk, ready cache
 * options and a push endpoint that only remembers what it was sent. A test builds the fixture
 * first, makes its cache from options(), feeds it results, and then inspects the cache or the
 * recorded events.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "results/test_result_cache.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::results::testing {

// Broadcast and addressed events land in one list in order of arrival. There is no lock, so events
// must not come from two threads at once.
class RecordingPush : public util::PushEndpoint {
  public:
    struct Event {
        std::string name;
        util::Json data;
    };
    void emit_all(std::string_view event, const util::Json& data) override {
        // The name is copied because the characters behind a string_view need not outlive the
        // call.
        events.push_back({std::string(event), data});
    }
    // The recipient is dropped, so a test cannot tell an addressed event from a broadcast.
    void emit_to(std::string_view, std::string_view event, const util::Json& data) override {
        events.push_back({std::string(event), data});
    }
    std::vector<Event> events;
};

// A temporary installation directory with a small limit dictionary:
// item 1 jitter (VALUE <= 4 ps), item 2 frequency (range), item 3 without limits.
class CacheFixture {
  public:
    CacheFixture() : cwd_(dir_.path()) {
        std::filesystem::create_directories("project/report/data");
        // Item 3 also lacks ReportItemName, and item 2 lists two indicators, of which the first is
        // the one its limits judge.
        util::write_json_file(dict_path(), util::Json::array({
                                               {{"TestItemId", 1},
                                                {"IsLeaf", true},
                                                {"TestItem", "Jitter"},
                                                {"ReportItemName", "Transmitter Timing Jitter"},
                                                {"Indicator", {"Jitter"}},
                                                {"PassLimits", "VALUE <= 4 ps"}},
                                               {{"TestItemId", 2},
                                                {"IsLeaf", true},
                                                {"TestItem", "Clock"},
                                                {"ReportItemName", "Transmit Clock Frequency"},
                                                {"Indicator", {"Frequency", "Offset"}},
                                                {"PassLimits", "-50 <= VALUE <= 50 ppm"}},
                                               {{"TestItemId", 3},
                                                {"IsLeaf", true},
                                                {"TestItem", "Free"},
                                                {"Indicator", {"Level"}}},
                                           }));
    }
    std::filesystem::path dict_path() const { return dir_.path() / "reportDict.json"; }
    std::filesystem::path root() const { return dir_.path(); }

    CacheOptions options(std::string mode = "latest") const {
        CacheOptions o;
        // The callables below capture copies of the path and the mode, so the options hold no
        // reference to this fixture or to the argument.
        auto path = dict_path();
        o.report_dict_path = [path] { return path; };
        o.cache_save_mode = [mode] { return mode; };
        return o;
    }

    // An incoming result with one jitter indicator.
    static util::Json jitter_result(const std::string& value, const std::string& status = "",
                                    const std::string& margin = "", const std::string& image = "") {
        util::Json ind{{"name", "Jitter"}, {"value", value}, {"unit", "ps"}};
        // An empty margin leaves the key out, whereas an empty status is stored as an empty string
        // below.
        if (!margin.empty()) ind["margin"] = margin;
        util::Json r{{"name", "Transmitter Timing Jitter"},
                     {"status", status},
                     {"anchor", "TestabcDetail"},
                     {"indicators", util::Json::array({ind})},
                     {"num_indicators", 1},
                     {"code_pattern", "PAIR_A_TM_2_MASTER"},
                     {"test_mode", "TM2"},
                     {"data_pair", "Pair A"}};
        // A list holding one pair that starts with a string becomes a JSON object, not an array.
        if (!image.empty()) r["result_images"] = {{"jitter_image", image}};
        return r;
    }

  private:
    // Declared before cwd_ so that the folder exists before it is entered and is destroyed after
    // cwd_.
    TempDir dir_;
    ScopedCwd cwd_;
};

}  // namespace kesta::results::testing
