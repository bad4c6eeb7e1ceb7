/*
 * Puts converted measurement data on disk and reads back the sample interval of a saved waveform.
 * The four writers differ only in the text they build and the label they log, and share one helper
 * that turns exceptions into a false result.
 */
#include "instruments/capture/capture_files.hpp"

#include <exception>
#include <string>

#include "formats/kesta_bin.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

namespace kesta::instruments::capture {

namespace {

// A caller learns of a failure only from the result, as the exception ends here in the log. A bare
// file name has no parent path, so no folder is created for it.
bool write_file(const std::filesystem::path& path, const std::string& text, const char* what) {
    try {
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        util::write_text_file_atomic(path, text);
        util::info(what, "已保存:", path);
        return true;
    } catch (const std::exception& e) {
        util::error(what, "保存失败:", path, e.what());
        return false;
    }
}

}  // namespace

bool write_value_file(const std::filesystem::path& path, std::string_view reply) {
    return write_file(path, value_file_text(reply), "测量值文件");
}

bool write_s11_csv(const std::filesystem::path& path, const S11Data& s11) {
    return write_file(path, s11_csv_text(s11), "S11数据文件");
}

bool write_frequency_csv(const std::filesystem::path& path, std::span<const double> frequencies) {
    return write_file(path, frequency_csv_text(frequencies), "频率数据文件");
}

bool write_differential_csv(const std::filesystem::path& path, std::span<const double> volts) {
    return write_file(path, differential_csv_text(volts), "差分电压文件");
}

std::optional<double> usable_sample_interval(const std::filesystem::path& path) {
    const auto interval = formats::read_kesta_bin_sample_interval(path);
    // An interval of 0 would mean an infinite sample rate, so it is treated like a missing one.
    if (interval && *interval != 0.0) return interval;
    return std::nullopt;
}

}  // namespace kesta::instruments::capture
