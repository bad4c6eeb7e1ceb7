/*
 * Turns the position of a running test into JSON and back, so that an interrupted test can be
 * picked up from a file. RunRecord::to_json and from_json mirror each other, and from_json is
 * strict: it gives a whole record whose position fits its own queue, or nothing. read_run_record
 * relies on that check and treats a refused record like a missing one, apart from a warning.
 * changed_run_settings compares the settings stored in a record with those of a configuration,
 * using recorded_settings to put the current ones into the stored form.
 */
#include "sequencer/run_record.hpp"

#include <system_error>

#include "config/config_values.hpp"
#include "config/project_file_reads.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

namespace fs = std::filesystem;
using util::Json;

namespace {

// A record of another layout is not read as this one.
constexpr int RECORD_VERSION = 1;

// Absent for a missing key as well as for a value of another type: 2 is accepted, 2.0 and "2" are
// not.
std::optional<int> int_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
}

// One element that is not a string refuses the whole list, while an empty array gives an empty
// list, not an absent one. A caller that needs at least one entry has to check for it, as
// from_json does for the patterns of a step.
std::optional<std::vector<std::string>> texts_of(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : value) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::optional<TestStats> stats_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    TestStats stats;
    // Each key is paired with the address of the field it fills, so a new counter needs its own
    // pair here. A single missing, non-integer or negative counter refuses all the statistics, and
    // with them the record.
    for (auto [key, field] :
         {std::pair{"selected_items_total", &stats.selected_items_total},
          std::pair{"completed_items_count", &stats.completed_items_count},
          std::pair{"pass_count", &stats.pass_count}, std::pair{"fail_count", &stats.fail_count},
          std::pair{"total_count", &stats.total_count}}) {
        auto n = int_member(value, key);
        if (!n || *n < 0) return std::nullopt;
        *field = *n;
    }
    return stats;
}

}  // namespace

// A key added here is missing from records written before, so changed_run_settings will report it
// as changed for them.
Json recorded_settings(const config::RunSettings& s) {
    return Json{{"protocol", s.protocol},
                {"data_rate", s.data_rate},
                {"pair1_1_select", s.pair1_1_select},
                {"pair2_1_select", s.pair2_1_select},
                {"pair1_2_select", s.pair1_2_select},
                {"pair2_2_select", s.pair2_2_select},
                {"pair1_d_plus", s.channel_sets[0].d_plus},
                {"pair1_d_minus", s.channel_sets[0].d_minus},
                {"pair2_d_plus", s.channel_sets[1].d_plus},
                {"pair2_d_minus", s.channel_sets[1].d_minus},
                {"signal_d_diff", s.diff_channel},
                {"linearity_test_method", s.linearity_test_method},
                {"repeat_count", s.repeat_count}};
}

std::vector<std::string> changed_run_settings(const RunRecord& record, const Json& config) {
    const Json now = recorded_settings(config::run_settings_of(config));
    std::vector<std::string> changed;
    for (const auto& [key, value] : now.items()) {
        // A key missing from the record counts as changed. Keys found only in the record go
        // unnoticed, because the loop walks the current settings.
        const auto was = record.settings.find(key);
        if (was == record.settings.end() || *was != value) changed.push_back(key);
    }
    return changed;
}

Json RunRecord::to_json() const {
    Json steps_json = Json::array();
    for (const auto& step : steps)
        steps_json.push_back(step);
    // An absent overlap_choice is written as null, which from_json reads the same way as a missing
    // key.
    return Json{{"version", RECORD_VERSION},
                {"started_at", started_at},
                {"updated_at", updated_at},
                {"settings", settings},
                {"steps", std::move(steps_json)},
                {"item_ids", item_ids},
                {"step_index", step_index},
                {"trials_done", trials_done},
                {"repeat_count", repeat_count},
                {"test_stats", stats.to_json()},
                {"trial_results", trial_results},
                {"overlap_choice", overlap_choice ? Json(*overlap_choice) : Json(nullptr)},
                {"overlapping_item_ids", overlapping_item_ids}};
}

std::optional<RunRecord> RunRecord::from_json(const Json& json) {
    // A missing version gives an empty optional, which never equals RECORD_VERSION, so such a
    // record is refused too.
    if (!json.is_object() || int_member(json, "version") != RECORD_VERSION) return std::nullopt;
    RunRecord record;
    record.started_at = config::text_value(json, "started_at");
    record.updated_at = config::text_value(json, "updated_at");

    const auto settings = json.find("settings");
    if (settings == json.end() || !settings->is_object()) return std::nullopt;
    record.settings = *settings;

    const auto steps = json.find("steps");
    if (steps == json.end() || !steps->is_array() || steps->empty()) return std::nullopt;
    for (const auto& step : *steps) {
        auto patterns = texts_of(step);
        if (!patterns || patterns->empty()) return std::nullopt;
        record.steps.push_back(std::move(*patterns));
    }
    // item_ids and test_stats default to null, which their parsers refuse, so both are required.
    // overlapping_item_ids defaults to an empty array and may be left out.
    auto ids = texts_of(json.value("item_ids", Json()));
    auto overlapping = texts_of(json.value("overlapping_item_ids", Json::array()));
    auto stats = stats_of(json.value("test_stats", Json()));
    auto index = int_member(json, "step_index");
    auto done = int_member(json, "trials_done");
    auto repeats = int_member(json, "repeat_count");
    if (!ids || !overlapping || !stats || !index || !done || !repeats) return std::nullopt;
    // With 3 steps the index may be 0 to 2, which is what lets summary use it without a check.
    if (*index < 0 || *index >= static_cast<int>(record.steps.size())) return std::nullopt;
    // trials_done must stay below repeat_count, so that the record points at a trial still to be
    // run: with 3 repeats, 0 to 2 pass and 3 is refused.
    if (*repeats < 1 || *repeats > 999 || *done < 0 || *done >= *repeats) return std::nullopt;
    record.item_ids = std::move(*ids);
    record.overlapping_item_ids = std::move(*overlapping);
    record.stats = *stats;
    record.step_index = *index;
    record.trials_done = *done;
    record.repeat_count = *repeats;

    const Json trials = json.value("trial_results", Json::object());
    if (!trials.is_object()) return std::nullopt;
    // Only the outer shape is checked: each pattern must hold an array, whose entries are taken as
    // they are.
    for (const auto& [pattern, list] : trials.items())
        if (!list.is_array()) return std::nullopt;
    record.trial_results = trials;

    const auto choice = json.find("overlap_choice");
    if (choice != json.end() && !choice->is_null()) {
        if (!choice->is_string()) return std::nullopt;
        record.overlap_choice = choice->get<std::string>();
    }
    return record;
}

// Turns the zero-based position into counts from 1: step_index 1 with trials_done 2 shows as step
// 2, trial 3. steps must not be empty and step_index must lie inside it; from_json ensures this, a
// default-constructed record does not.
Json RunRecord::summary() const {
    return Json{{"step", step_index + 1},
                {"total_steps", steps.size()},
                {"code_patterns", steps[static_cast<std::size_t>(step_index)]},
                {"trial", trials_done + 1},
                {"trials", repeat_count},
                {"started_at", started_at},
                {"updated_at", updated_at},
                {"test_stats", stats.to_json()}};
}

std::optional<RunRecord> read_run_record(const fs::path& file) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone passes this check
    // instead of reading as no record at all.
    if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
    auto json = config::read_project_json(file);
    auto record = json ? RunRecord::from_json(*json) : std::nullopt;
    if (!record) util::warning("[测试记录] 中断测试的记录无法读取:", file.string());
    return record;
}

void remove_run_record(const fs::path& file) {
    std::error_code ec;
    // A file that is already gone sets no error, so removing it twice stays silent.
    fs::remove(file, ec);
    if (ec) util::error("[测试记录] 删除测试记录失败:", file.string(), ec.message());
}

}  // namespace kesta::sequencer
