/*
 * Keeps instrument identities in one flat JSON file, under keys made of a device prefix and a
 * field name. The per-instrument savers and the clearing function all end in save_device_info,
 * which loads the file, lays the given keys over it and writes the whole object back. Loading
 * falls back to the empty default set, and saving turns exceptions into a logged false, so callers
 * have to look at the result.
 */
#include "config/device_store.hpp"

#include <array>
#include <filesystem>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/project_file_reads.hpp"
#include "util/logger.hpp"

namespace kesta::config {

namespace fs = std::filesystem;

namespace {

// Prefixes used by the save functions below must be listed here, or clear_device_info would leave
// their keys filled.
constexpr std::array<const char*, 4> DEVICES{"scope", "vna", "rsa", "awg"};
constexpr std::array<const char*, 4> FIELDS{"manufacturer", "model", "serial", "version"};

// Writes all four keys each time, so an argument left at its "" default erases the stored text.
bool save_prefixed(const ConfigStore& store, const std::string& prefix,
                   const std::string& manufacturer, const std::string& model,
                   const std::string& serial, const std::string& version) {
    return save_device_info(store, util::Json{{prefix + "_manufacturer", manufacturer},
                                              {prefix + "_model", model},
                                              {prefix + "_serial", serial},
                                              {prefix + "_version", version}});
}

}  // namespace

util::Json default_device_info() {
    util::Json info = util::Json::object();
    for (const char* device : DEVICES)
        for (const char* field : FIELDS)
            info[std::string(device) + "_" + field] = "";
    return info;
}

util::Json load_device_info(const ConfigStore& store) {
    const fs::path file = store.path_of(DEVICE_FILE);
    std::error_code ec;
    // A missing file is an ordinary state and gives the defaults without a log line; the two
    // failures below are logged.
    if (!fs::exists(file, ec)) return default_device_info();
    auto text = read_project_text(file);
    if (!text) {
        util::error("读取设备信息文件失败:", file);
        return default_device_info();
    }
    auto parsed = util::parse_json_bounded(*text, util::FILE_JSON_LIMITS);
    if (!parsed.value) {
        util::error("设备信息文件不是有效的JSON:", file, parsed.error);
        return default_device_info();
    }
    return std::move(*parsed.value);
}

bool save_device_info(const ConfigStore& store, const util::Json& fields) {
    const fs::path file = store.path_of(DEVICE_FILE);
    try {
        if (!fields.is_object()) throw std::invalid_argument("device fields must be an object");
        fs::create_directories(file.parent_path());
        util::Json info = load_device_info(store);
        // Loading returns any valid JSON as it stands, so an array or a null gets this far.
        // Without the test, info[key] would quietly turn a null into an object and the file would
        // be replaced.
        if (!info.is_object()) throw std::runtime_error("device.json does not hold an object");
        // Merges by key: given only "scope_model", the other stored keys keep their values.
        for (const auto& [key, value] : fields.items())
            info[key] = value;
        util::write_json_file(file, info);
        // The read-back serves the log alone; if it fails, "?" is logged and the save still counts
        // as done.
        auto written = util::read_json_file(file);
        util::info("设备信息已保存:", written ? util::dump_json(*written, -1) : std::string("?"));
        return true;
    } catch (const std::exception& e) {
        util::error("保存设备信息失败:", file, e.what());
        return false;
    }
}

bool save_scope_info(const ConfigStore& store, const std::string& manufacturer,
                     const std::string& model, const std::string& serial,
                     const std::string& version) {
    return save_prefixed(store, "scope", manufacturer, model, serial, version);
}

bool save_vna_info(const ConfigStore& store, const std::string& manufacturer,
                   const std::string& model, const std::string& serial,
                   const std::string& version) {
    return save_prefixed(store, "vna", manufacturer, model, serial, version);
}

bool save_rsa_info(const ConfigStore& store, const std::string& manufacturer,
                   const std::string& model, const std::string& serial,
                   const std::string& version) {
    return save_prefixed(store, "rsa", manufacturer, model, serial, version);
}

bool save_awg_info(const ConfigStore& store, const std::string& manufacturer,
                   const std::string& model, const std::string& serial,
                   const std::string& version) {
    return save_prefixed(store, "awg", manufacturer, model, serial, version);
}

// Merges empty texts rather than deleting the file, so a missing file is created.
bool clear_device_info(const ConfigStore& store) {
    return save_device_info(store, default_device_info());
}

}  // namespace kesta::config
