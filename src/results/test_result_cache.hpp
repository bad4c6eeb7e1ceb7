#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/constants.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::results {

inline constexpr std::size_t MAX_CACHED_RECORDS = 25;

struct CacheOptions {
    std::filesystem::path file{config::TEST_RESULTS_CACHE_FILE};
    // Where relative image paths of trials live.
    std::filesystem::path image_dir{config::PROJECT_REPORT_DATA_DIR};
    // Read afresh at every use; empty functions give the defaults.
    std::function<std::filesystem::path()> report_dict_path;
    std::function<std::string()> cache_save_mode;
};

// Whether `data` has the layout of a result cache file (an object whose
// `cached_results` is an object).
bool is_result_cache_data(const util::Json& data);

// Trials per test item (at most 25) with verdict, worst trial and statistics,
// kept in one JSON file that every change rewrites atomically. A file that
// cannot be read is set aside under a time-stamped name, never overwritten.
class TestResultCache {
  public:
    explicit TestResultCache(CacheOptions options = {});

    void set_push_endpoint(util::PushEndpoint* push) { push_ = push; }

    // The live entry, or null.
    const util::Json* get_test_result(const util::Json& id) const;
    // The live map of all entries; report building adds TestItemId to them.
    util::Json& get_all_cached_results() { return data_["cached_results"]; }
    const util::Json& data() const { return data_; }

    // The items (records with Id) that have an entry, in the given order.
    util::Json check_overlapping_items(const util::Json& items) const;

    void update_test_result(const util::Json& id, const util::Json& result);
    void append_test_result(const util::Json& id, const util::Json& result);
    void override_test_result(const util::Json& id, const util::Json& result);
    bool remove_test_item(const util::Json& id);
    bool remove_test_trials(const util::Json& id, const std::vector<long long>& indices);
    void clear_cache();
    void reload();

    void notify_test_results_updated();
    util::Json get_test_results() const;

    // The trial record the cache would store for this incoming result.
    util::Json standardize(const std::string& id, const util::Json& result) const;
    // Fills every derived field of an entry from its trials.
    static void compute_entry(util::Json& entry);

    void save();

  private:
    void load();
    void add_trial(const std::string& id, const util::Json& result, bool trim);
    void trim_trials(util::Json& trials);
    void delete_trial_images(const util::Json& trial) const;

    CacheOptions options_;
    util::Json data_;
    util::PushEndpoint* push_ = nullptr;
};

// One record of the page's result list for a cache entry.
util::Json summary_record(const std::string& id, const util::Json& entry);

}  // namespace kesta::results
