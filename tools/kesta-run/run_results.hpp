#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kesta-run/item_selection.hpp"
#include "util/json_file.hpp"

namespace kesta::run {

// What one item came to in this run.
enum class Verdict {
    pass,
    fail,
    unknown,  // no trial of this run, or trials the station could not judge
    skipped,  // left out by --choice skip
};
std::string verdict_text(Verdict v);

struct ItemOutcome {
    std::string id, name, code_pattern;
    Verdict verdict = Verdict::unknown;
    // Of the worst trial of this run: the one that failed, else the one with
    // the smallest margin.
    std::string value, limit, margin;
    std::string reason;                       // why it is not a PASS
    util::Json trials = util::Json::array();  // this run's trial records, as the station keeps them
};

// Per item id, the trials its results held before the run, each known by
// what the station wrote into it when it was stored.
using TrialsBefore = std::map<std::string, std::set<std::string>>;
TrialsBefore trials_before(const util::Json& results_list);

// One outcome per item of the run, in the run's order, from the result
// list the station answers after the test.
std::vector<ItemOutcome> item_outcomes(const std::vector<ItemLeaf>& items,
                                       const std::set<std::string>& skipped,
                                       const util::Json& results_after, const TrialsBefore& before);

// Why a trial failed, in one line: the station's reason, else the
// indicators outside their limits, else the main value against its limit.
std::string failure_reason(const util::Json& trial);

// Everything a run leaves for its reader.
struct RunSummary {
    std::string station, software_version, protocol, data_rate;
    std::string started, finished;  // local ISO 8601
    double wall_time_s = 0;
    int repeat = 1;
    std::string choice;
    util::Json instruments = util::Json::object();
    util::Json report = util::Json::object();  // what became of the report copies
    std::vector<ItemOutcome> items;
    std::string error;  // why the run could not be done; empty when it was
};

// 2 when the run could not be done, 1 when an item did not pass (skipped
// items aside), else 0.
int exit_status(const RunSummary& summary);

util::Json results_json(const RunSummary& summary);
// One test case per item; a FAIL or UNKNOWN item is a failure with its
// reason, a skipped one is skipped, a run that could not be done an error.
std::string junit_xml(const RunSummary& summary);
// The table of items with verdict, value, limit and margin, a total line
// and the reasons of the items that did not pass.
std::string text_table(const RunSummary& summary);

// Columns a text takes on a terminal (East Asian wide characters take two).
std::size_t display_width(std::string_view utf8);

}  // namespace kesta::run
