/*
 * Writes a frequency and amplitude trace with its settings as CSV, and reads such a trace back.
 * save_rsa_data stores the trace first and then, when a path is given, the settings from
 * rsa_parameter_text. read_rsa_csv_data drops the heading and collects the usable rows. A failed
 * save answers false and an unreadable file gives an empty result, both with a log entry.
 */
#include "formats/trace_csv.hpp"

#include <algorithm>

#include "formats/file_kind.hpp"

#include <string>

#include "formats/csv_rows.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::formats {

namespace {

bool is_blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::string rsa_parameter_text(const RsaParameters& parameters) {
    std::string p = "参数,值,单位\r\n";
    p += "中心频率," + util::full_precision(parameters.center_hz / 1'000'000.0) + ",MHz\r\n";
    p += "Span," + util::full_precision(parameters.span_hz / 1'000'000.0) + ",MHz\r\n";
    p += "RBW," + util::full_precision(parameters.rbw_hz / 1000.0) + ",kHz\r\n";
    p += "点数," + std::to_string(parameters.points) + ",\r\n";
    p += "平均次数," + std::to_string(parameters.average_count) + ",\r\n";
    p += "迹线模式," + parameters.trace_mode + ",\r\n";
    return p;
}

bool save_rsa_data(std::span<const double> frequencies, std::span<const double> amplitudes,
                   const std::filesystem::path& csv_path, const RsaParameters& parameters,
                   const std::filesystem::path& parameter_path) {
    try {
        // Checked before any file is written and inside the try, so unequal lengths end as false
        // with a log entry.
        if (frequencies.size() != amplitudes.size())
            throw std::invalid_argument(
                "frequency and amplitude counts differ: " + std::to_string(frequencies.size()) +
                " vs " + std::to_string(amplitudes.size()));
        if (csv_path.has_parent_path()) std::filesystem::create_directories(csv_path.parent_path());
        std::string text = "频率(MHz),幅度(dBm)\r\n";
        for (std::size_t i = 0; i < frequencies.size(); ++i) {
            // Written unscaled under a heading in MHz, so the caller must pass MHz here, unlike
            // the hertz in parameters.
            text += util::full_precision(frequencies[i]);
            text += ',';
            text += util::full_precision(amplitudes[i]);
            text += "\r\n";
        }
        util::write_text_file_atomic(csv_path, text);

        if (!parameter_path.empty()) {
            if (parameter_path.has_parent_path())
                std::filesystem::create_directories(parameter_path.parent_path());
            util::write_text_file_atomic(parameter_path, rsa_parameter_text(parameters));
        }
        return true;
    } catch (const std::exception& e) {
        util::error("保存RSA数据失败:", csv_path.string(), e.what());
        return false;
    }
}

TraceData read_rsa_csv_data(const std::filesystem::path& path) {
    TraceData data;
    const auto text = util::read_text_file(path);
    if (!text) {
        util::error("读取RSA CSV文件失败:", path.string());
        return data;
    }
    const auto head = std::span(reinterpret_cast<const std::uint8_t*>(text->data()),
                                std::min<std::size_t>(text->size(), FILE_KIND_SNIFF_BYTES));
    if (!looks_like_text(head)) {
        util::error("RSA CSV文件不是文本文件:", path.string());
        return data;
    }
    const auto rows = split_csv_rows(*text);
    // Row 0 is the heading and is skipped whatever it holds.
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (row.size() < 2 || is_blank(row[0]) || is_blank(row[1])) continue;
        if (util::is_no_value_text(row[0]) || util::is_no_value_text(row[1])) {
            if (!data.no_value_row) {
                // Only the first such row is remembered, counted from 1 with the heading included:
                // r = 1 is stored as 2.
                data.no_value_row = r + 1;
                data.no_value_text = row[0] + "," + row[1];
            }
            continue;
        }
        const auto f = util::parse_decimal(row[0]);
        const auto a = util::parse_decimal(row[1]);
        // Both cells are parsed before either is stored, so the two lists stay equally long and
        // one index always names a matching pair.
        if (!f || !a) {
            util::warning("RSA CSV第", r + 1, "行无法解析，已跳过:", row[0], row[1]);
            continue;
        }
        data.frequencies.push_back(*f);
        data.amplitudes.push_back(*a);
    }
    return data;
}

}  // namespace kesta::formats
