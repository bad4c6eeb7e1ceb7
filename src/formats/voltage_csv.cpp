/*
 * Writes voltage samples as a one-column CSV, building the full text in memory before one atomic
 * write; exceptions from any step are logged and returned as false.
 */
#include "formats/voltage_csv.hpp"

#include <string>

#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::formats {

bool save_voltage_data_to_csv(std::span<const double> volts, const std::filesystem::path& path) {
    try {
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        std::string text = "Voltage\n";
        // Allows about 24 characters a sample to limit reallocations; longer numbers still fit.
        text.reserve(text.size() + volts.size() * 24);
        for (double v : volts) {
            text += util::full_precision(v);
            text += '\n';
        }
        util::write_text_file_atomic(path, text);
        return true;
    } catch (const std::exception& e) {
        util::error("保存电压CSV文件失败:", path.string(), e.what());
        return false;
    }
}

}  // namespace kesta::formats
