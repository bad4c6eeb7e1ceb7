#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/constants.hpp"
#include "util/async_mutex.hpp"
#include "util/file_writer.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::results {

inline constexpr std::size_t MAX_CACHED_RECORDS = 25;

struct CacheOptions {
    std::filesystem::path file{config::TEST_RESULTS_CACHE_FILE};
    // Where relative image paths of trials live.
    std::filesystem::path image_dir{config::PROJECT_REPORT_DATA_DIR};
    // The waveform folder whose capture folders go with the last trial that
    // names one of their files; empty: capture files are never removed.
    std::filesystem::path capture_dir;
    // Read afresh at every use; empty functions give the defaults.
    std::function<std::filesystem::path()> report_dict_path;
    std::function<std::string()> cache_save_mode;
};

// Whether `data` has the layout of a result cache file (an object whose
// `cached_results` is an object).
bool is_result_cache_data(const util::Json& data);

class TestResultCache;

// A file or capture folder of a dropped trial, removed once the change that
// dropped it is stored.
struct Leftover {
    std::filesystem::path path;
    bool folder = false;
};

// The changes of one request, made on a copy of the cache's data: nothing
// of it is live until the cache has written it. Operations as on the cache.
class CacheEdit {
  public:
    // The entry in the copy, or null.
    const util::Json* get_test_result(const util::Json& id) const;

    void update_test_result(const util::Json& id, const util::Json& result);
    void append_test_result(const util::Json& id, const util::Json& result);
    void override_test_result(const util::Json& id, const util::Json& result);
    bool remove_test_item(const util::Json& id);
    bool remove_test_trials(const util::Json& id, const std::vector<long long>& indices);
    void clear();

    bool changed() const { return changed_; }

  private:
    friend class TestResultCache;
    CacheEdit(const TestResultCache& cache, util::Json data)
        : cache_(cache), data_(std::move(data)) {}
    void add_trial(const std::string& id, const util::Json& result, bool trim);
    void trim_trials(util::Json& trials);
    void drop(const util::Json& trial);

    const TestResultCache& cache_;
    util::Json data_;
    // Trials that leave the cache; their images and captures go once the
    // change is stored.
    std::vector<util::Json> dropped_;
    bool changed_ = false;
    bool appended_ = false;
};

// Trials per test item (at most 25) with verdict, worst trial and statistics,
// kept in one JSON file that every change rewrites atomically. A file that
// cannot be read is set aside under a time-stamped name, never overwritten.
// The data in memory is always what the file holds: a change is made on a
// copy, which becomes live only once it is written; a change whose write
// fails leaves everything as it was, and the next change writes all again.
class TestResultCache {
  public:
    using Edit = std::function<void(CacheEdit&)>;

    explicit TestResultCache(CacheOptions options = {});

    void set_push_endpoint(util::PushEndpoint* push) { push_ = push; }
    // The writer that takes the file off the loop; without one, change()
    // writes on the worker pool itself.
    void set_writer(util::FileWriter* writer) { writer_ = writer; }

    // Applies `edit` to a copy and writes it; changes run one at a time, each
    // on what the one before stored. Absent on success (also when the edit
    // changed nothing); the failure otherwise.
    boost::asio::awaitable<std::optional<util::WriteFailure>> change(Edit edit);
    // The same, written in the calling thread (tools, tests, start-up).
    std::optional<util::WriteFailure> change_now(const Edit& edit);

    // The live entry, or null.
    const util::Json* get_test_result(const util::Json& id) const;
    // The live map of all entries; report building adds TestItemId to them.
    util::Json& get_all_cached_results() { return data_["cached_results"]; }
    const util::Json& data() const { return data_; }

    // The items (records with Id) that have an entry, in the given order.
    util::Json check_overlapping_items(const util::Json& items) const;

    // One change each, written in the calling thread; true when stored
    // (the removals: when something was there to remove and it was stored).
    bool update_test_result(const util::Json& id, const util::Json& result);
    bool append_test_result(const util::Json& id, const util::Json& result);
    bool override_test_result(const util::Json& id, const util::Json& result);
    bool remove_test_item(const util::Json& id);
    bool remove_test_trials(const util::Json& id, const std::vector<long long>& indices);
    bool clear_cache();
    void reload();

    void notify_test_results_updated();
    util::Json get_test_results() const;

    // The trial record the cache would store for this incoming result.
    util::Json standardize(const std::string& id, const util::Json& result) const;
    // Fills every derived field of an entry from its trials.
    static void compute_entry(util::Json& entry);

  private:
    friend class CacheEdit;
    void load();
    // After a change is stored: it becomes live; answers the files and
    // folders of its dropped trials to remove.
    std::vector<Leftover> commit(CacheEdit& edit, util::Json stored);
    static void remove_leftovers(const std::vector<Leftover>& leftovers);
    void add_trial_images(const util::Json& trial, std::vector<Leftover>& out) const;
    // The capture folders of `dropped` that no trial kept names a file of.
    void add_capture_folders_left(const std::vector<util::Json>& dropped,
                                  std::vector<Leftover>& out) const;

    CacheOptions options_;
    util::Json data_;
    util::PushEndpoint* push_ = nullptr;
    util::FileWriter* writer_ = nullptr;
    util::AsyncMutex changing_;
};

// One record of the page's result list for a cache entry.
util::Json summary_record(const std::string& id, const util::Json& entry);

}  // namespace kesta::results
