/*
 * Loads and saves a project's JSON files below one base folder: the configuration, the item tree,
 * the offline data and the resources configuration. Configuration, items and resources are cached
 * and handed out as references into the store, so a reload, save or invalidation can change or end
 * what a caller holds. Saves write the file first and update the cache after it, which keeps a
 * failed write from being shown as stored. The language is cached apart from the configuration and
 * outlives clear_all_cache.
 */
#include "config/config_store.hpp"

#include <array>
#include <span>
#include <stdexcept>
#include <utility>

#include "config/config_values.hpp"
#include "config/constants.hpp"
#include "config/item_tree.hpp"
#include "config/project_file_reads.hpp"
#include "config/run_settings.hpp"
#include "util/logger.hpp"

namespace kesta::config {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> SECOND_PAIR_SELECTS{"pair1_2_select", "pair2_1_select",
                                                              "pair2_2_select"};

// The channel keys of the pair layout, the last four.
constexpr std::span<const KeyDefault> CHANNEL_DEFAULTS = std::span(PAIR_LAYOUT_DEFAULTS).last(4);

// Null and "" both count as empty; any other value, even 0 or false, does not.
bool is_empty_value(const util::Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A value of another JSON type is treated like a missing one, so a wrongly typed setting gives the
// fallback instead of an exception.
std::string text_or(const util::Json& object, std::string_view key, std::string_view fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

// Accepts a name that stays one level below its folder: "IEEE" passes, while "..", "a/b" and "a\b"
// do not. Both separators are refused on every platform.
bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

ConfigStore::ConfigStore(fs::path base_dir)
    : base_dir_(std::move(base_dir)),
      config_fallback_(util::Json::object()),
      items_empty_(util::Json::array()) {}

fs::path ConfigStore::resources_dir() const {
    return base_dir_ / RESOURCES_DIR;
}

fs::path ConfigStore::project_dir() const {
    return base_dir_ / PROJECT_DIR;
}

fs::path ConfigStore::path_of(std::string_view relative) const {
    return base_dir_ / relative;
}

void ConfigStore::write_config_file(const util::Json& config) const {
    util::write_json_file(path_of(CONFIG_FILE), config);
}

// Reads the configuration, fills in missing keys and writes the completed version back. A file
// that is missing, damaged or not an object gives the fallback object.
util::Json& ConfigStore::load_config(bool use_cache) {
    if (use_cache && config_cache_) return *config_cache_;
    auto parsed = read_project_json(path_of(CONFIG_FILE));
    if (!parsed || !parsed->is_object()) {
        // Built anew on each failed load and not put in config_cache_, so the next call tries the
        // file again and edits made to the fallback are lost.
        config_fallback_ = util::Json{{"language", "zh"}};
        return config_fallback_;
    }
    util::Json config = std::move(*parsed);
    if (!config.contains("language")) {
        config["language"] = "zh";
        try {
            write_config_file(config);
        } catch (const std::exception& e) {
            // A failed write is not fatal: the completed configuration is still used in memory.
            util::warning("写入配置文件失败:", e.what());
        }
    }
    bool added = false;
    for (const auto& [key, value] : PAIR_LAYOUT_DEFAULTS) {
        // Tests for presence alone, so a key stored as null or "" is left as it is.
        if (!config.contains(key)) {
            config[std::string(key)] = value;
            added = true;
        }
    }
    if (added) {
        try {
            write_config_file(config);
        } catch (const std::exception& e) {
            util::warning("写入配置文件失败:", e.what());
        }
    }
    config_cache_ = std::move(config);
    return *config_cache_;
}

// Completes, writes, then caches. If the write throws, the cache and the language keep their
// earlier values.
util::Json& ConfigStore::save_config(util::Json config) {
    config = completed_for_save(std::move(config));
    write_config_file(config);
    config_cache_ = std::move(config);
    set_language(text_or(*config_cache_, "language", "zh"));
    return *config_cache_;
}

// The parameters are taken by value because the coroutine may be suspended while the write runs,
// and references to the caller's objects could dangle by then.
boost::asio::awaitable<void> ConfigStore::write_json_off_loop(fs::path path, util::Json value,
                                                              bool ensure_ascii) {
    // Shared and const, so copies of the render callback use one tree and it lives as long as the
    // last of them.
    auto snapshot = std::make_shared<const util::Json>(std::move(value));
    util::FileWriter::Render render = [snapshot, ensure_ascii] {
        return util::dump_json(*snapshot, 4, ensure_ascii);
    };
    auto failure = co_await util::write_file_off_loop(writer_, std::move(path), std::move(render));
    // The writer returns a failure as a value; throwing it here gives awaiting callers an
    // exception, as with the direct saves.
    if (failure) throw util::WriteError(std::move(*failure));
}

boost::asio::awaitable<void> ConfigStore::save_config_off_loop(util::Json config) {
    config = completed_for_save(std::move(config));
    // Passes a copy, as config itself is still needed for the cache. Until the write has ended,
    // other code on the loop goes on seeing the earlier cached configuration.
    co_await write_json_off_loop(path_of(CONFIG_FILE), config);
    config_cache_ = std::move(config);
    set_language(text_or(*config_cache_, "language", "zh"));
}

boost::asio::awaitable<void> ConfigStore::save_offline_data_off_loop(util::Json data) {
    // As this is a coroutine, the exception reaches the caller when the result is awaited, not at
    // the call.
    if (!data.is_object()) throw std::invalid_argument("offline data must be a JSON object");
    co_await write_json_off_loop(path_of(OFFLINE_DATA_FILE), std::move(data));
}

// Fills the gaps in a configuration about to be saved, using the stored one where a value should
// survive. Shared by both save paths so that they write the same content. It may itself load the
// file, through load_config.
util::Json ConfigStore::completed_for_save(util::Json config) {
    if (!config.is_object()) throw std::invalid_argument("configuration must be a JSON object");
    const util::Json current = load_config(true);

    if (!config.contains("language")) config["language"] = "zh";
    if (!config.contains("pair1_1_select")) config["pair1_1_select"] = "A/B/C/D";
    // A selection left out (or null) keeps the stored one; an empty text is
    // the operator clearing it.
    for (std::string_view key : SECOND_PAIR_SELECTS) {
        const std::string name(key);
        if (config.contains(name) && !config[name].is_null()) continue;
        const bool stored = current.contains(name) && !is_empty_value(current[name]);
        // With "C/D" stored, a missing or null selection becomes "C/D" and an empty text stays "".
        // With nothing stored the key is still written, as "".
        config[name] = stored ? current[name] : util::Json("");
    }
    // Unlike the selections above, a channel key that is present with null is kept as null.
    for (const auto& [key, value] : CHANNEL_DEFAULTS)
        if (!config.contains(key)) config[std::string(key)] = value;
    return config;
}

void ConfigStore::invalidate_config_cache() {
    config_cache_.reset();
}

void ConfigStore::clear_config_cache() {
    config_cache_.reset();
}

// "zh" doubles as the mark for "not looked up yet". Any other language is returned straight from
// language_cache_, so a change in the file is not noticed until set_language is called. While it
// is "zh" and no configuration is cached, each call reads the file.
std::string ConfigStore::get_language() {
    // A cached configuration is the file's truth as well, so take its
    // language instead of keeping the initial "zh".
    if (language_cache_ == "zh") {
        try {
            const util::Json& config = config_cache_ ? *config_cache_ : load_config(false);
            language_cache_ = text_or(config, "language", "zh");
        } catch (...) {
        }
    }
    return language_cache_;
}

void ConfigStore::set_language(std::string language) {
    language_cache_ = std::move(language);
}

// Returns the cached tree while the file's modification time matches the one remembered with it,
// so edits made outside the program are picked up. A file that cannot be used gives an empty
// array, which is not cached.
util::Json& ConfigStore::load_items(bool use_cache) {
    const fs::path file = path_of(ITEMS_FILE);
    std::error_code ec;
    if (fs::exists(file, ec)) {
        auto mtime = fs::last_write_time(file, ec);
        if (!ec) {
            if (use_cache && items_cache_ && items_mtime_ == mtime) return *items_cache_;
            // The time is taken before the content is read. If the file changes in between, the
            // remembered time is the older one and the next call reads again.
            items_mtime_ = mtime;
        } else {
            // Without a known time the tree read below is still returned, but a later call that
            // gets a time finds no match and reloads.
            items_mtime_.reset();
        }
    } else {
        clear_items_cache();
    }
    auto parsed = read_project_json(file);
    if (!parsed || !parsed->is_array()) {
        clear_items_cache();
        // Reset on each failure, so entries a caller added to the shared empty array do not show
        // up later.
        items_empty_ = util::Json::array();
        return items_empty_;
    }
    items_cache_ = std::move(*parsed);
    return *items_cache_;
}

// Backs up the present file, writes the new tree, then caches it. The order matters: the old
// content must be saved or set aside before it is overwritten.
void ConfigStore::save_items(util::Json tree) {
    const fs::path file = path_of(ITEMS_FILE);
    try {
        std::error_code ec;
        if (fs::exists(file, ec)) {
            const fs::path backup = path_of(ITEMS_BACKUP_FILE);
            auto previous = read_project_text(file);
            // Stops before anything is overwritten, since a file that cannot be read cannot be
            // backed up.
            if (!previous) throw std::runtime_error("cannot read " + file.string());
            auto parsed = util::parse_json_bounded(*previous, util::FILE_JSON_LIMITS);
            if (parsed.value && parsed.value->is_array()) {
                util::write_text_file_atomic(backup, *previous);
                // The backup takes over the file's time, so it shows the age of its content, not
                // the moment of copying.
                fs::last_write_time(backup, fs::last_write_time(file));
            } else {
                // A damaged tree would replace the last sound backup: it is kept aside instead.
                set_aside_project_file(file, parsed.value ? "not a JSON array" : parsed.error);
            }
        }
        util::write_json_file(file, tree);
        if (fs::exists(file, ec)) {
            // Remembering the new time with the tree lets the next load_items use the cache
            // instead of reading back what was just written.
            items_mtime_ = fs::last_write_time(file);
            items_cache_ = std::move(tree);
        }
    } catch (...) {
        // After a failure part way through, the disk state is uncertain, so the next load has to
        // read it.
        clear_items_cache();
        throw;
    }
}

void ConfigStore::clear_items_cache() {
    items_cache_.reset();
    items_mtime_.reset();
}

void ConfigStore::invalidate_items_cache() {
    clear_items_cache();
}

// Not cached: each call reads the file and returns a value the caller owns. Without a usable
// object it gives one empty object for each of the pairs A to D.
util::Json ConfigStore::load_offline_data() const {
    auto parsed = read_project_json(path_of(OFFLINE_DATA_FILE));
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return util::Json{{"A", util::Json::object()},
                      {"B", util::Json::object()},
                      {"C", util::Json::object()},
                      {"D", util::Json::object()}};
}

void ConfigStore::save_offline_data(const util::Json& data) const {
    if (!data.is_object()) throw std::invalid_argument("offline data must be a JSON object");
    util::write_json_file(path_of(OFFLINE_DATA_FILE), data);
}

// Missing or empty arguments are taken from the configuration, then from "IEEE" and "10Gbps". A
// combination outside KNOWN_COMBINATIONS falls back to its first entry.
fs::path ConfigStore::get_report_dict_path(std::optional<std::string> protocol,
                                           std::optional<std::string> data_rate) {
    if (!protocol || protocol->empty() || !data_rate || data_rate->empty()) {
        const util::Json& config = load_config(true);
        if (!protocol || protocol->empty()) protocol = text_or(config, "protocol", "IEEE");
        if (!data_rate || data_rate->empty()) data_rate = text_or(config, "data_rate", "10Gbps");
    }
    Combination chosen = KNOWN_COMBINATIONS.front();
    for (const auto& entry : KNOWN_COMBINATIONS)
        if (entry.protocol == *protocol && entry.data_rate == *data_rate) chosen = entry;
    // The path is built from the table's entry, not from the caller's text, so unknown text does
    // not become part of it.
    return path_of(REPORT_DICTIONARY_DIR) / chosen.protocol / chosen.data_rate / "reportDict.json";
}

// Unlike get_report_dict_path, this uses the caller's text in the path and therefore checks it
// first. It does not test whether the template exists.
std::optional<fs::path> ConfigStore::get_items_template_path(std::string_view protocol,
                                                             std::string_view data_rate) const {
    if (!is_plain_component(protocol) || !is_plain_component(data_rate)) return std::nullopt;
    return path_of(REPORT_DICTIONARY_DIR) / protocol / data_rate / "items.json";
}

// Compares the tree with the template of each known combination. Missing or unusable templates are
// skipped, and the answer may hold none or several, in the order of KNOWN_COMBINATIONS.
std::vector<Combination> ConfigStore::combinations_of_items(const util::Json& tree) const {
    std::vector<Combination> out;
    for (const auto& combination : KNOWN_COMBINATIONS) {
        auto path = get_items_template_path(combination.protocol, combination.data_rate);
        auto template_tree = path ? util::read_json_file(*path) : std::nullopt;
        if (template_tree && template_tree->is_array() && same_item_layout(*template_tree, tree))
            out.push_back(combination);
    }
    return out;
}

util::Json& ConfigStore::load_resources_config(bool use_cache) {
    if (use_cache && resources_config_cache_) return *resources_config_cache_;
    auto parsed = util::read_json_file(path_of(RESOURCES_CONFIG_FILE));
    // An unusable file is cached as an empty object, so unlike load_config this does not retry
    // until the cache is dropped or use_cache is false.
    resources_config_cache_ =
        parsed && parsed->is_object() ? std::move(*parsed) : util::Json::object();
    return *resources_config_cache_;
}

util::Json ConfigStore::get_resources_config_value(std::string_view key, util::Json default_value) {
    const util::Json& config = load_resources_config(true);
    auto it = config.find(key);
    // A key stored as null returns that null; the default is for an absent key.
    return it != config.end() ? *it : default_value;
}

void ConfigStore::invalidate_resources_config_cache() {
    resources_config_cache_.reset();
}

void ConfigStore::clear_all_cache() {
    clear_config_cache();
    clear_items_cache();
    invalidate_resources_config_cache();
}

}  // namespace kesta::config
