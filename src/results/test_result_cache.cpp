/*
 * Keeps the trials of each test item in one JSON document, in memory and on disk, with figures
 * derived from them such as pass rate, worst trial and streaks. A change runs as a CacheEdit on a
 * staged document, which is written to the file first and becomes the live data only when the
 * write succeeded. Trials the edit dropped are collected on the way, and their pictures and unused
 * capture folders are deleted after that. Each added trial is first brought to a common form, then
 * the figures of its entry are computed anew. Readers get pointers into the live data or summary
 * records built from it.
 */
#include "results/test_result_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "config/capture_folders.hpp"
#include "config/project_file_reads.hpp"
#include "results/limit_rules.hpp"
#include "results/report_dict.hpp"
#include "results/result_text.hpp"
#include "results/value_statistics.hpp"
#include "results/value_text.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/offload.hpp"
#include "util/time_stamp.hpp"

namespace kesta::results {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Has the shape is_result_cache_data() accepts, so a cleared cache that was saved loads again. The
// time stays null until a change is saved.
Json empty_data() {
    return Json{{"cached_results", Json::object()}, {"last_updated", nullptr}};
}

// The fallback covers a record that is no object, a missing key and a null. An empty string that
// is present comes back empty, which standardize() relies on for the status.
std::string text_field(const Json& record, const char* key, std::string fallback = "") {
    if (!record.is_object() || !record.contains(key) || record[key].is_null()) return fallback;
    return value_as_text(record[key]);
}

// Expects a number already in percent: 66.667 with one decimal gives "66.7%".
std::string percent(double v, int decimals) {
    return util::format_fixed(v, decimals) + "%";
}

// compute_statistics() pairs these names by position with mean, standard deviation, minimum,
// maximum, range and sum, so both orders must change together.
const char* const kActualStatNames[] = {"avg_actual_value",   "stddev_actual_value",
                                        "min_actual_value",   "max_actual_value",
                                        "range_actual_value", "sum_actual_value"};

// Serves as the starting point of compute_statistics() and, in compute_entry(), as the way back
// after a failure, so these keys exist in either case.
void set_default_statistics(Json& entry) {
    for (const char* name : kActualStatNames)
        entry[name] = "0.000";
    for (const char* name : kActualStatNames)
        entry[std::string(name) + "_formatted"] = "0.000";
    // Without a percentage margin (return loss, PSD, unjudged trials) there
    // is no margin to average: "0%" would read as right on the limit.
    for (const char* name : {"average_margin", "stddev_margin", "min_margin", "max_margin",
                             "range_margin", "sum_margin", "margin_range"})
        entry[name] = "-";
}

// Needs at least one trial, for the division and for back(), and needs worst_actual_value set in
// the entry; compute_entry() sees to both.
void compute_statistics(Json& entry, const Json& trials) {
    std::size_t passes = 0;
    for (const auto& t : trials)
        if (text_field(t, "status") == "PASS") ++passes;
    // Two passes in three trials give 100 * 2 / 3, written as "66.7%". Trials with any other
    // status count in the total.
    entry["pass_rate"] =
        percent(100.0 * static_cast<double>(passes) / static_cast<double>(trials.size()), 1);

    // Written first so that a group without a single usable number keeps its defaults.
    set_default_statistics(entry);
    std::vector<double> actuals, margins;
    for (const auto& t : trials) {
        double v =
            extract_numeric_value(t.contains("actual_value") ? t["actual_value"] : Json("0"));
        // Values and margins are filtered apart, so a trial can count in one group and be absent
        // from the other. Infinity would otherwise spoil the mean and the range.
        if (!std::isinf(v)) actuals.push_back(v);
        double m = get_margin_value(t);
        if (!std::isinf(m)) margins.push_back(m);
    }
    if (auto s = value_statistics(actuals)) {
        const double values[] = {s->mean, s->stddev, s->min, s->max, s->range, s->sum};
        for (std::size_t i = 0; i < 6; ++i)
            entry[kActualStatNames[i]] = util::format_fixed(values[i], 3);
    }
    if (auto s = value_statistics(margins)) {
        entry["average_margin"] = percent(s->mean, 2);
        entry["stddev_margin"] = percent(s->stddev, 3);
        entry["min_margin"] = percent(s->min, 2);
        entry["max_margin"] = percent(s->max, 2);
        entry["range_margin"] = percent(s->range, 3);
        entry["sum_margin"] = percent(s->sum, 1);
        // A smallest margin of 5 and a largest of 12.5 read "5.00% - 12.50%".
        entry["margin_range"] = percent(s->min, 2) + " - " + percent(s->max, 2);
    }

    // Counts back from the newest trial while the status stays the same. PASS, FAIL, FAIL gives
    // two failures in a row and no passes; a newest status other than PASS or FAIL leaves both at
    // 0.
    std::string last = text_field(trials.back(), "status");
    long long streak = 0;
    for (auto it = trials.rbegin(); it != trials.rend() && text_field(*it, "status") == last; ++it)
        ++streak;
    entry["consecutive_pass"] = last == "PASS" ? streak : 0;
    entry["consecutive_fail"] = last == "FAIL" ? streak : 0;

    // The unit is taken from the worst trial's value and put on all six figures, so "1.250"
    // becomes "1.250 ns" when that value is in ns. Defaults and figures without a unit are shown
    // bare.
    std::string unit = extract_unit(entry["worst_actual_value"]);
    for (const char* name : kActualStatNames) {
        std::string value = entry[name].get<std::string>();
        bool plain = value.empty() || value == "--" || value == "N/A" || value == "0.000" ||
                     value == "0" || unit.empty();
        entry[std::string(name) + "_formatted"] = plain ? value : value + " " + unit;
    }
}

// Stable order of the trial indices by margin value, best first or worst first.
std::vector<std::size_t> ranked_by_margin(const Json& trials, bool best_first) {
    // Sorts indices rather than trials, so the caller can mark what to keep without losing the
    // order of time. The margins are worked out once beforehand, not in each comparison. Equal
    // margins keep the older trial in front: margins 5, 12, 5 with best first give the order 1, 0,
    // 2.
    std::vector<std::size_t> order(trials.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<double> value(trials.size());
    for (std::size_t i = 0; i < trials.size(); ++i)
        value[i] = get_margin_value(trials[i]);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return best_first ? value[a] > value[b] : value[a] < value[b];
    });
    return order;
}

}  // namespace

// Checks the outer shape only; the code that reads single entries tests their form itself. The
// is_object() test comes first so that the iterator is not followed for other kinds of JSON.
bool is_result_cache_data(const Json& data) {
    const auto results = data.is_object() ? data.find("cached_results") : data.end();
    return data.is_object() && results != data.end() && results->is_object();
}

TestResultCache::TestResultCache(CacheOptions options) : options_(std::move(options)) {
    load();
}

// Starts from the empty document, so each early return leaves a cache that can be used. A refused
// read, a parse error and a wrong shape all end in the same branch at the bottom, which sets the
// file aside.
void TestResultCache::load() {
    data_ = empty_data();
    std::error_code ec;
    if (!fs::exists(options_.file, ec)) {
        util::info("[缓存] 缓存文件不存在，创建新的缓存");
        return;
    }
    // A pipe, a device or an oversized file is refused and kept aside there.
    const auto text = config::read_project_text(options_.file);
    auto read = text ? util::parse_json_bounded(*text, util::FILE_JSON_LIMITS).value : std::nullopt;
    if (read && is_result_cache_data(*read)) {
        data_ = std::move(*read);
        if (!data_.contains("last_updated")) data_["last_updated"] = nullptr;
        util::info("[缓存] 已加载缓存,", data_["cached_results"].size(), "个测试项");
        return;
    }
    util::error("[缓存] 缓存文件无法读取, 创建新的缓存:", options_.file.string());
    // Keep what could not be read beside the new cache, so a user's results
    // are never replaced silently by the next save.
    if (fs::exists(fs::symlink_status(options_.file, ec)))
        config::set_aside_project_file(options_.file, "not a result cache");
}

void TestResultCache::reload() {
    load();
}

namespace {

// Returns a pointer into `data`, or null for an unknown id. The const lookup needs
// "cached_results" to exist, which load() and empty_data() ensure.
const Json* entry_in(const Json& data, const Json& id) {
    const auto& results = data["cached_results"];
    auto it = results.find(id_text(id));
    return it == results.end() ? nullptr : &*it;
}

}  // namespace

// Holds the turn until the write and the commit are over; otherwise a second edit could start from
// data the first is about to replace, and undo it. An empty result means saved or nothing to save,
// a filled one means that the live data is as it was.
boost::asio::awaitable<std::optional<util::WriteFailure>> TestResultCache::change(Edit edit) {
    util::AsyncMutex::Guard turn = co_await changing_.lock();
    CacheEdit staged(*this, data_);
    edit(staged);
    // An edit that altered nothing costs no write and leaves the time stamp alone.
    if (!staged.changed_) co_return std::nullopt;
    staged.data_["last_updated"] = iso_local_now();
    // The writer renders on a worker from a snapshot of its own; once it is
    // written the snapshot becomes the live data.
    auto snapshot = std::make_shared<Json>(std::move(staged.data_));
    // The render function holds the document through a const pointer, so the worker can read it
    // but not change it.
    std::shared_ptr<const Json> view = snapshot;
    util::FileWriter::Render render = [view] { return util::dump_json(*view, 2); };
    const auto failure =
        co_await util::write_file_off_loop(writer_, options_.file, std::move(render));
    // Gives up this function's second hold on the snapshot. If the writer has released its own by
    // now, the count is 1 and the document can be moved into place below; otherwise it is copied,
    // since someone may still read it.
    view.reset();
    // Returning before the commit also keeps the files of dropped trials, which the data still in
    // force refers to.
    if (failure) {
        util::error("[缓存] 保存缓存失败, 本次更改未保存:", failure->text);
        co_return failure;
    }
    auto leftovers =
        commit(staged, snapshot.use_count() == 1 ? std::move(*snapshot) : Json(*snapshot));
    // Capture folders hold hundreds of megabytes: removed off the loop.
    auto remove = [leftovers = std::move(leftovers)] { remove_leftovers(leftovers); };
    co_await util::offload(std::move(remove));
    // Only appended trials are announced, and only once the new data is live, because the message
    // carries the full list of results.
    if (staged.appended_) notify_test_results_updated();
    co_return std::nullopt;
}

// The same steps as change() for callers that cannot wait on a coroutine: edit, write, commit,
// delete, announce. The bool methods below negate its result, so no failure becomes true.
std::optional<util::WriteFailure> TestResultCache::change_now(const Edit& edit) {
    CacheEdit staged(*this, data_);
    edit(staged);
    if (!staged.changed_) return std::nullopt;
    staged.data_["last_updated"] = iso_local_now();
    if (auto failure = util::write_file_now(options_.file, util::dump_json(staged.data_, 2))) {
        util::error("[缓存] 保存缓存失败, 本次更改未保存:", failure->text);
        return failure;
    }
    // commit() takes only the dropped trials from the edit, so the document may be moved out of it
    // in the same call.
    remove_leftovers(commit(staged, std::move(staged.data_)));
    if (staged.appended_) notify_test_results_updated();
    return std::nullopt;
}

// The new data must be in place before the folders are looked up. That search asks which trials
// are still stored, and with the old data the dropped ones would keep their own folders alive.
std::vector<Leftover> TestResultCache::commit(CacheEdit& edit, Json stored) {
    data_ = std::move(stored);
    std::vector<Leftover> leftovers;
    for (const auto& trial : edit.dropped_)
        add_trial_images(trial, leftovers);
    add_capture_folders_left(edit.dropped_, leftovers);
    return leftovers;
}

// Works on a list prepared earlier and touches no cache data, so change() can run it on another
// thread. Errors are logged and the loop goes on; a picture that is already gone is passed over in
// silence.
void TestResultCache::remove_leftovers(const std::vector<Leftover>& leftovers) {
    for (const auto& [path, folder] : leftovers) {
        std::error_code ec;
        if (folder) {
            fs::remove_all(path, ec);
            if (ec)
                util::warning("[缓存] 删除采集文件夹失败:", path.string(), ec.message());
            else
                util::info("[缓存] 已删除采集文件夹:", path.string());
        } else if (fs::exists(path, ec) && !fs::remove(path, ec)) {
            util::warning("[缓存] 删除图片失败:", path.string(), ec.message());
        }
    }
}

// The pointer leads into the live data and must not be kept across a change or a reload, which
// replace the document.
const Json* TestResultCache::get_test_result(const Json& id) const {
    return entry_in(data_, id);
}

// Gives back the items whose id already has an entry, in their given order, so a caller can tell
// beforehand which results a run would meet.
Json TestResultCache::check_overlapping_items(const Json& items) const {
    Json out = Json::array();
    if (!items.is_array()) return out;
    for (const auto& item : items)
        if (item.is_object() && item.contains("Id") && get_test_result(item["Id"]))
            out.push_back(item);
    return out;
}

// Builds the stored form of a trial by picking known keys; other keys of `result` are left behind.
// The headline value, margin and limits are not copied but worked out again from the main
// indicator and the limit dictionary.
Json TestResultCache::standardize(const std::string& id, const Json& result) const {
    Json trial = Json::object();
    trial["name"] = text_field(result, "name");
    trial["status"] = text_field(result, "status", "UNKNOWN");
    trial["timestamp"] = text_field(result, "timestamp", iso_local_now());
    trial["anchor"] = text_field(result, "anchor");
    trial["indicators"] = result.contains("indicators") && result["indicators"].is_array()
                              ? result["indicators"]
                              : Json::array();
    // Pictures may come under either key; "result_images" wins when both are there.
    if (result.contains("result_images"))
        trial["result_images"] = result["result_images"];
    else if (result.contains("image_paths"))
        trial["result_images"] = result["image_paths"];
    else
        trial["result_images"] = Json::object();
    // These blanks also create the keys. Adding a member to an ordered object can move the others,
    // and the reference to the indicators taken below must stay valid while the values are filled
    // in.
    trial["actual_value"] = "";
    trial["margin"] = "";
    trial["actual_value_formatted"] = "";
    trial["num_indicators"] =
        result.contains("num_indicators") && result["num_indicators"].is_number_integer()
            ? result["num_indicators"].get<long long>()
            : 0;
    trial["indicator_name"] = text_field(result, "indicator_name");
    trial["pass_limits"] = "";
    trial["code_pattern"] = text_field(result, "code_pattern");
    trial["test_mode"] = text_field(result, "test_mode");
    trial["data_pair"] = text_field(result, "data_pair");
    for (const char* note : {"reason", "image_error"})
        if (result.contains(note) && result[note].is_string()) trial[note] = result[note];
    if (result.contains("source_files") && result["source_files"].is_array())
        trial["source_files"] = result["source_files"];

    auto& indicators = trial["indicators"];
    for (auto& ind : indicators) {
        if (!ind.is_object() || !ind.contains("value") || !ind.contains("unit")) continue;
        std::string value = value_as_text(ind["value"]), unit = value_as_text(ind["unit"]);
        // Without a value or a unit there is nothing to format, so the value is shown as it came.
        ind["value_formatted"] = !value.empty() && !unit.empty()
                                     ? Json(format_value_for_display(value + " " + unit))
                                     : ind["value"];
    }

    // The dictionary is loaded for each trial, so a change of its path or content counts from the
    // next one. If it cannot be loaded the entry stays null and the limits with it.
    Json entry = nullptr;
    fs::path dict_path = options_.report_dict_path ? options_.report_dict_path() : fs::path();
    if (auto dict = load_report_dict(dict_path)) {
        auto index = index_report_dict(*dict);
        if (auto it = index.find(id); it != index.end()) entry = it->second;
    }
    std::optional<std::size_t> main = find_main_indicator(indicators, entry);
    // Falls back to the first indicator, where build_standardized_result() would leave the
    // headline value empty.
    if (!main && !indicators.empty()) main = 0;
    if (main && indicators[*main].is_object()) {
        const auto& ind = indicators[*main];
        trial["actual_value"] = text_field(ind, "value") + " " + text_field(ind, "unit");
        trial["margin"] = text_field(ind, "margin");
        trial["actual_value_formatted"] = format_value_for_display(trial["actual_value"]);
        trial["indicator_name"] = text_field(ind, "name");
        trial["pass_limits"] = text_field(ind, "pass_limits");
    }
    // The dictionary's limits replace those of the indicator set just above. Without a PassLimits
    // entry the field becomes null, and neither margin nor status is worked out below.
    trial["pass_limits"] =
        entry.is_object() && entry.contains("PassLimits") ? entry["PassLimits"] : Json();
    std::string actual = trial["actual_value"].get<std::string>();
    bool has_limits =
        trial["pass_limits"].is_string() && !trial["pass_limits"].get<std::string>().empty();
    // Only blanks are filled; a margin or status that came with the result stands. A missing
    // status has already become "UNKNOWN", so the check runs only for one given as an empty
    // string.
    if (has_limits && !actual.empty()) {
        std::string limits = trial["pass_limits"].get<std::string>();
        if (trial["margin"].get<std::string>().empty())
            trial["margin"] = calculate_margin(actual, limits);
        if (trial["status"].get<std::string>().empty())
            trial["status"] = check_pass_fail(actual, limits);
    }
    return trial;
}

// Derives the figures of an entry from its trials and must run after each change to them. The
// worst trial is found before the statistics, which read their unit from it.
void TestResultCache::compute_entry(Json& entry) {
    if (!entry["test_results"].is_array()) entry["test_results"] = Json::array();
    // A copy: adding keys to the ordered entry moves its members.
    const Json trials = entry["test_results"];
    entry["test_count"] = trials.size();
    long long failures = 0;
    for (const auto& t : trials)
        if (text_field(t, "status") == "FAIL") ++failures;
    entry["failure_count"] = failures;
    // Without trials only the two counts are set, and the code below can rely on a first and a
    // last one.
    if (trials.empty()) return;

    // One failed trial among those stored makes the item fail, even if a later one passed: FAIL,
    // PASS gives FAIL. Without failures the newest trial decides, so PASS, UNKNOWN gives UNKNOWN.
    entry["status"] = failures > 0 ? "FAIL" : text_field(trials.back(), "status", "UNKNOWN");
    // The smallest margin is the worst, and a tie keeps the earlier trial: margins 12, 3, 3 pick
    // index 1.
    std::size_t worst = 0;
    double worst_value = get_margin_value(trials[0]);
    for (std::size_t i = 1; i < trials.size(); ++i) {
        double v = get_margin_value(trials[i]);
        if (v < worst_value) worst = i, worst_value = v;
    }
    entry["worst_actual_value"] = text_field(trials[worst], "actual_value");
    entry["worst_margin"] = text_field(trials[worst], "margin");
    entry["worst_actual_values_formatted"] = text_field(trials[worst], "actual_value_formatted");
    const Json& last = trials.back();
    // The newest trial describes the item; a key it lacks leaves the entry's value as it is.
    for (const char* key : {"name", "pass_limits", "num_indicators", "indicator_name"})
        if (last.is_object() && last.contains(key)) entry[key] = last[key];
    // A failure here must not lose the trial being added, so the figures fall back to defaults and
    // the edit goes on.
    try {
        compute_statistics(entry, trials);
    } catch (const std::exception& e) {
        util::error("[缓存] 统计计算失败:", e.what());
        set_default_statistics(entry);
        entry["pass_rate"] = "0%";
        entry["consecutive_pass"] = 0;
        entry["consecutive_fail"] = 0;
    }
}

// Only lists paths and deletes nothing. Entries that are not text are skipped, and so are empty
// ones, which would resolve to the picture folder itself.
void TestResultCache::add_trial_images(const Json& trial, std::vector<Leftover>& out) const {
    if (!trial.is_object() || !trial.contains("result_images") ||
        !trial["result_images"].is_object())
        return;
    for (const auto& [key, value] : trial["result_images"].items()) {
        if (!value.is_string() || value.get<std::string>().empty()) continue;
        std::string text = value.get<std::string>();
        fs::path path(text);
        // Of a relative path only the file name counts, looked up in the picture folder: both
        // "a/b/eye.png" and "a\b\eye.png" lead to eye.png there. Absolute paths are taken as they
        // are.
        if (path.is_relative()) {
            auto cut = text.find_last_of("/\\");
            path = options_.image_dir / (cut == std::string::npos ? text : text.substr(cut + 1));
        }
        out.push_back({path, false});
    }
}

namespace {

// The station's capture folders in `capture_dir` that `trial` names files of.
void add_capture_folders(const Json& trial, const fs::path& capture_dir,
                         std::set<fs::path>& folders) {
    if (!trial.is_object() || !trial.contains("source_files") || !trial["source_files"].is_array())
        return;
    for (const auto& file : trial["source_files"]) {
        if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) continue;
        // Normalised as text so that "." and ".." do not upset the comparison of folders below.
        const fs::path path = fs::path(file["path"].get<std::string>()).lexically_normal();
        const fs::path folder = config::capture_folder_of(path);
        // Only folders directly inside the capture folder qualify, so a capture the user opened
        // from another place is not put up for deletion.
        if (!folder.empty() && folder.parent_path() == capture_dir) folders.insert(folder);
    }
}

}  // namespace

// Finds the capture folders that only dropped trials used. Without a configured capture folder
// nothing is listed.
void TestResultCache::add_capture_folders_left(const std::vector<Json>& dropped,
                                               std::vector<Leftover>& out) const {
    if (options_.capture_dir.empty() || dropped.empty()) return;
    const fs::path capture_dir = fs::absolute(options_.capture_dir).lexically_normal();
    std::set<fs::path> candidates;
    for (const auto& trial : dropped)
        add_capture_folders(trial, capture_dir, candidates);
    if (candidates.empty()) return;
    // A capture serves every item of its patterns: a folder stays while any
    // kept trial reads from it.
    std::set<fs::path> kept;
    // Goes through the trials of all items, not just the one edited. If item 3 drops a trial and
    // item 7 still has one from the same folder, the folder stays.
    for (const auto& [id, entry] : data_["cached_results"].items())
        if (entry.is_object() && entry.contains("test_results") && entry["test_results"].is_array())
            for (const auto& trial : entry["test_results"])
                add_capture_folders(trial, capture_dir, kept);
    for (const auto& folder : candidates)
        if (kept.count(folder) == 0) out.push_back({folder, true});
}

bool TestResultCache::update_test_result(const Json& id, const Json& result) {
    return !change_now([&](CacheEdit& e) { e.update_test_result(id, result); });
}

bool TestResultCache::append_test_result(const Json& id, const Json& result) {
    return !change_now([&](CacheEdit& e) { e.append_test_result(id, result); });
}

bool TestResultCache::override_test_result(const Json& id, const Json& result) {
    return !change_now([&](CacheEdit& e) { e.override_test_result(id, result); });
}

bool TestResultCache::remove_test_item(const Json& id) {
    bool removed = false;
    // The left side runs first and sets `removed`. The result is true only if something was
    // removed and the change was also saved.
    return !change_now([&](CacheEdit& e) { removed = e.remove_test_item(id); }) && removed;
}

bool TestResultCache::remove_test_trials(const Json& id, const std::vector<long long>& indices) {
    bool removed = false;
    return !change_now([&](CacheEdit& e) { removed = e.remove_test_trials(id, indices); }) &&
           removed;
}

bool TestResultCache::clear_cache() {
    return !change_now([](CacheEdit& e) { e.clear(); });
}

// ---- the edit ----

const Json* CacheEdit::get_test_result(const Json& id) const {
    // Looks into the staged document, so an edit sees its own earlier steps.
    return entry_in(data_, id);
}

// Only notes the trial; its files are dealt with after the save has succeeded.
void CacheEdit::drop(const Json& trial) {
    dropped_.push_back(trial);
}

// Brings the list down to MAX_CACHED_RECORDS. "best" and "worst" keep the trials at that end of
// the margin ranking; any other mode text drops the oldest.
void CacheEdit::trim_trials(Json& trials) {
    if (trials.size() <= MAX_CACHED_RECORDS) return;
    const auto& options = cache_.options_;
    std::string mode = options.cache_save_mode ? options.cache_save_mode() : "latest";
    std::size_t excess = trials.size() - MAX_CACHED_RECORDS;
    try {
        std::vector<bool> keep(trials.size(), true);
        if (mode == "best" || mode == "worst") {
            // The ranking only marks what goes. With two trials too many, the last two of the
            // ranking are unmarked, wherever they stand in time.
            auto order = ranked_by_margin(trials, mode == "best");
            for (std::size_t i = MAX_CACHED_RECORDS; i < order.size(); ++i)
                keep[order[i]] = false;
        } else {
            for (std::size_t i = 0; i < excess; ++i)
                keep[i] = false;
        }
        // Rebuilt in the old order, because the last element is read elsewhere as the newest
        // trial.
        Json kept = Json::array();
        for (std::size_t i = 0; i < trials.size(); ++i) {
            if (keep[i])
                kept.push_back(trials[i]);
            else
                drop(trials[i]);
        }
        trials = std::move(kept);
    } catch (const std::exception& e) {
        util::error("[缓存] 裁剪测试记录失败:", e.what());
        // If choosing fails, the oldest are cut off, so the limit holds all the same.
        Json kept(trials.begin() + static_cast<std::ptrdiff_t>(excess), trials.end());
        trials = std::move(kept);
    }
}

// Expects the id already as text. An entry or trial list of the wrong type is replaced by an empty
// one, so damaged data in one item does not block new results.
void CacheEdit::add_trial(const std::string& id, const Json& result, bool trim) {
    Json trial = cache_.standardize(id, result);
    changed_ = true;
    auto& results = data_["cached_results"];
    if (results.contains(id)) {
        auto& entry = results[id];
        if (!entry.is_object()) entry = Json::object();
        if (!entry["test_results"].is_array()) {
            util::error("[缓存] 测试项", id, "的 test_results 不是数组，已重置");
            entry["test_results"] = Json::array();
        }
        entry["test_results"].push_back(std::move(trial));
        // Trimmed before the figures are computed, so that they describe only the trials that are
        // kept.
        if (trim) trim_trials(entry["test_results"]);
        TestResultCache::compute_entry(entry);
    } else {
        // Put together apart from the results and moved in when complete. The blanks set the order
        // of the members; compute_entry() then fills them from the single trial.
        Json entry = Json::object();
        std::string status = trial["status"].get<std::string>();
        entry["test_results"] = Json::array({trial});
        entry["test_count"] = 1;
        entry["failure_count"] = status == "FAIL" ? 1 : 0;
        entry["status"] = status;
        entry["worst_actual_value"] = "";
        entry["worst_margin"] = "";
        entry["worst_actual_values_formatted"] = "";
        entry["name"] = trial["name"];
        entry["pass_limits"] = "";
        entry["num_indicators"] = trial["num_indicators"];
        entry["indicator_name"] = "";
        TestResultCache::compute_entry(entry);
        results[id] = std::move(entry);
    }
}

// Adds a trial as append_test_result() does, but neither trims the list nor causes an
// announcement.
void CacheEdit::update_test_result(const Json& id, const Json& result) {
    add_trial(id_text(id), result, false);
}

void CacheEdit::append_test_result(const Json& id, const Json& result) {
    add_trial(id_text(id), result, true);
    appended_ = true;
}

// Notes all old trials as dropped and erases the entry, so add_trial() starts a fresh one whose
// figures rest on the new trial alone.
void CacheEdit::override_test_result(const Json& id, const Json& result) {
    std::string key = id_text(id);
    auto& results = data_["cached_results"];
    if (results.contains(key)) {
        if (results[key].is_object() && results[key]["test_results"].is_array())
            for (const auto& t : results[key]["test_results"])
                drop(t);
        results.erase(key);
    }
    add_trial(key, result, false);
}

// For an unknown id nothing is marked as changed, so no save follows.
bool CacheEdit::remove_test_item(const Json& id) {
    std::string key = id_text(id);
    auto& results = data_["cached_results"];
    if (!results.contains(key)) return false;
    if (results[key].is_object() && results[key]["test_results"].is_array())
        for (const auto& t : results[key]["test_results"])
            drop(t);
    results.erase(key);
    changed_ = true;
    return true;
}

bool CacheEdit::remove_test_trials(const Json& id, const std::vector<long long>& indices) {
    std::string key = id_text(id);
    auto& results = data_["cached_results"];
    if (!results.contains(key) || !results[key].is_object() ||
        !results[key]["test_results"].is_array() || results[key]["test_results"].empty()) {
        util::warning("[缓存] 测试项没有可删除的记录:", key);
        return false;
    }
    auto& entry = results[key];
    auto& trials = entry["test_results"];
    // Sorted from high to low and without duplicates, because erasing shifts the later trials
    // down. Indices 1, 3, 3 erase 3 and then 1; the other way round, index 3 would hit the trial
    // that used to be at 4.
    std::set<long long, std::greater<>> distinct(indices.begin(), indices.end());
    bool removed = false;
    for (long long index : distinct) {
        // A bad index is logged and skipped; the valid ones are still removed.
        if (index < 0 || index >= static_cast<long long>(trials.size())) {
            util::warning("[缓存] 测试记录索引超出范围:", key, index);
            continue;
        }
        // Must come before the erase, while the trial is still there to be noted.
        drop(trials[static_cast<std::size_t>(index)]);
        trials.erase(static_cast<std::size_t>(index));
        removed = true;
    }
    if (!removed) return false;
    // An item that lost its last trial disappears altogether instead of staying with outdated
    // figures.
    if (trials.empty())
        results.erase(key);
    else
        TestResultCache::compute_entry(entry);
    changed_ = true;
    return true;
}

// No trials are noted as dropped here, so pictures and capture folders stay on disk.
void CacheEdit::clear() {
    data_ = empty_data();
    changed_ = true;
}

// Makes the flat record for lists and pushes. Missing and null fields get a placeholder, so a
// reader finds the same keys for each item.
Json summary_record(const std::string& id, const Json& entry) {
    auto field = [&](const char* key, const char* fallback) -> Json {
        if (entry.is_object() && entry.contains(key) && !entry[key].is_null()) return entry[key];
        return fallback;
    };
    Json worst = entry.is_object() && entry.contains("worst_actual_value")
                     ? entry["worst_actual_value"]
                     : Json("--");
    // The worst value stands for the item, and the text made from it here fills both the plain and
    // the formatted field; the stored formatted text is not used.
    std::string shown = format_actual_value_for_summary(worst);
    Json out = Json::object();
    out["test_id"] = id;
    out["test_name"] = field("name", "未知测试项");
    out["status"] = field("status", "unknown");
    out["actual_value"] = shown;
    out["pass_limits"] = field("pass_limits", "--");
    out["margin"] = field("worst_margin", "--");
    out["test_count"] =
        entry.is_object() && entry.contains("test_count") ? entry["test_count"] : Json(0);
    out["pass_rate"] = field("pass_rate", "--");
    out["average_margin"] = field("average_margin", "--");
    out["test_results"] =
        entry.is_object() && entry.contains("test_results") ? entry["test_results"] : Json::array();
    out["worst_actual_value"] = field("worst_actual_value", "--");
    out["worst_margin"] = field("worst_margin", "--");
    out["worst_actual_values_formatted"] = shown;
    for (const char* key : kActualStatNames)
        out[key] = field(key, "--");
    for (const char* key :
         {"stddev_margin", "min_margin", "max_margin", "range_margin", "sum_margin"})
        out[key] = field(key, "--");
    return out;
}

// If one record fails, the list comes back empty rather than cut short.
Json TestResultCache::get_test_results() const {
    Json out = Json::array();
    try {
        for (const auto& [id, entry] : data_["cached_results"].items())
            out.push_back(summary_record(id, entry));
    } catch (const std::exception& e) {
        util::error("[缓存] 获取测试结果失败:", e.what());
        return Json::array();
    }
    return out;
}

// Does nothing without a push target. Errors are only logged, since the change is already saved
// and must not be reported as failed.
void TestResultCache::notify_test_results_updated() {
    if (!push_) return;
    try {
        double seconds =
            std::chrono::duration<double>(util::Clock::now().time_since_epoch()).count();
        push_->emit_all("test_results_updated", Json{{"message", "测试结果已更新"},
                                                     {"test_results", get_test_results()},
                                                     {"timestamp", seconds}});
    } catch (const std::exception& e) {
        util::error("[缓存] 推送测试结果更新失败:", e.what());
    }
}

}  // namespace kesta::results
