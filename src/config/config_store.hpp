#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_values.hpp"
#include "util/file_writer.hpp"
#include "util/json_file.hpp"

namespace kesta::config {

// The project's configuration, item tree, offline data and the read-only
// resources configuration, each with its cache. The server holds one
// instance; everything else receives it by reference. Not thread-safe: it is
// used on the loop only.
//
// Cached objects are handed out live: a caller that changes the returned
// tree in place changes what the next load_items returns while the file is
// unchanged.
class ConfigStore {
  public:
    // Every relative path resolves under `base_dir`, the installation directory.
    explicit ConfigStore(std::filesystem::path base_dir);

    const std::filesystem::path& base_dir() const { return base_dir_; }
    std::filesystem::path resources_dir() const;
    std::filesystem::path project_dir() const;
    // `relative` (a constant such as CONFIG_FILE) under the installation directory.
    std::filesystem::path path_of(std::string_view relative) const;

    // The configuration object. Missing `language` and pair-layout keys are
    // added and written back. A missing, broken or non-object file gives an
    // object holding only language "zh", neither cached nor written.
    util::Json& load_config(bool use_cache = true);
    // Completes `config` (an object), writes it and makes it the cache. A
    // second-pair selection left out (or null) keeps the stored one; an empty
    // text clears it.
    // Throws std::invalid_argument for a non-object, std::runtime_error when the
    // write fails (the cache is then unchanged).
    util::Json& save_config(util::Json config);
    // The configuration as save_config would write it, without writing.
    util::Json completed_for_save(util::Json config);
    void invalidate_config_cache();
    void clear_config_cache();

    std::string get_language();
    void set_language(std::string language);

    // The item tree (array of root nodes); an empty array when the file is
    // missing, broken or not an array. Re-read whenever the file's
    // modification time changes.
    util::Json& load_items(bool use_cache = true);
    // Backs the previous file up to items.json.backup, then writes. Any failure
    // forgets the cache and is thrown on (std::runtime_error or
    // std::filesystem::filesystem_error).
    void save_items(util::Json tree);
    void clear_items_cache();
    void invalidate_items_cache();

    // Never cached; four empty pair objects when missing or broken.
    util::Json load_offline_data() const;
    // Throws std::invalid_argument for a non-object, std::runtime_error when
    // the write fails.
    void save_offline_data(const util::Json& data) const;

    // Absolute path of the limit dictionary. Absent or empty arguments are
    // taken from the configuration; an unknown combination gives IEEE 10Gbps.
    std::filesystem::path get_report_dict_path(std::optional<std::string> protocol = std::nullopt,
                                               std::optional<std::string> data_rate = std::nullopt);
    // Item tree template of a protocol and data rate; absent when either
    // name is not a plain folder name (so request text never leaves the
    // dictionary folder). The file itself may not exist.
    std::optional<std::filesystem::path> get_items_template_path(std::string_view protocol,
                                                                 std::string_view data_rate) const;

    // The pairs whose item tree template has the layout of `tree`: the
    // project's real combination when its configuration is lost.
    std::vector<Combination> combinations_of_items(const util::Json& tree) const;

    // The writer that takes project files off the loop; without one the
    // *_off_loop writes run on the worker pool by themselves.
    void set_writer(util::FileWriter* writer) { writer_ = writer; }
    util::FileWriter* writer() const { return writer_; }
    // save_config and save_offline_data with the file written off the loop:
    // the cache changes only once the file holds the new content. A failed
    // write throws util::WriteError; a non-object, std::invalid_argument.
    boost::asio::awaitable<void> save_config_off_loop(util::Json config);
    boost::asio::awaitable<void> save_offline_data_off_loop(util::Json data);
    // Any project JSON file written that way (indent 4); throws util::WriteError.
    boost::asio::awaitable<void> write_json_off_loop(std::filesystem::path path, util::Json value,
                                                     bool ensure_ascii = false);

    // Resources/config.json; an empty object (cached too) when missing or broken.
    util::Json& load_resources_config(bool use_cache = true);
    util::Json get_resources_config_value(std::string_view key, util::Json default_value = nullptr);
    void invalidate_resources_config_cache();

    // Forgets configuration, item tree and resources configuration; the
    // language cache stays.
    void clear_all_cache();

  private:
    void write_config_file(const util::Json& config) const;

    std::filesystem::path base_dir_;
    std::optional<util::Json> config_cache_;
    util::Json config_fallback_;
    std::string language_cache_ = "zh";
    std::optional<util::Json> items_cache_;
    std::optional<std::filesystem::file_time_type> items_mtime_;
    util::Json items_empty_;
    std::optional<util::Json> resources_config_cache_;
    util::FileWriter* writer_ = nullptr;
};

}  // namespace kesta::config
