#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/run_settings.hpp"
#include "sequencer/test_stats.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// What a start after a crash needs to go on with the test that was under
// way: the queue it walked (to check that the same one is rebuilt), where it
// stood, and what the trials of the current step said so far. Rewritten as
// the test advances; removed when the test ends, stops or the project goes.
struct RunRecord {
    std::string started_at;  // local time, "2025-03-14 09:05:27"
    std::string updated_at;
    // The settings that shape the queue and its trials (recorded_settings).
    util::Json settings = util::Json::object();
    std::vector<std::vector<std::string>> steps;  // the code patterns of each step
    std::vector<std::string> item_ids;            // the items of this test, as text
    int step_index = 0;                           // the step shown when it stopped
    int trials_done = 0;                          // trials of that step already stored
    int repeat_count = 1;
    TestStats stats;
    // Code pattern -> the verdicts of each finished trial of the current step
    // (trial_digest), so its final statistics count the trials before the crash.
    util::Json trial_results = util::Json::object();
    std::optional<std::string> overlap_choice;
    std::vector<std::string> overlapping_item_ids;

    util::Json to_json() const;
    // Absent when `json` is not a record this station wrote, or its position
    // lies outside its own queue.
    static std::optional<RunRecord> from_json(const util::Json& json);

    // What the page shows of an interrupted test: the step (from 1) of how
    // many, its patterns, the next trial (from 1) of how many, the times and
    // the counters.
    util::Json summary() const;
};

// The run settings that shape a test's queue and trials, by configuration key.
util::Json recorded_settings(const config::RunSettings& settings);
// The keys of recorded_settings whose value in `config` differs from the record's.
std::vector<std::string> changed_run_settings(const RunRecord& record, const util::Json& config);

// Absent when the file is missing; a record that cannot be read is logged and
// reads as missing (the start-up check keeps such a file aside).
std::optional<RunRecord> read_run_record(const std::filesystem::path& file);
// A failure is logged only: a record left behind is offered again, not lost.
void remove_run_record(const std::filesystem::path& file);

}  // namespace kesta::sequencer
