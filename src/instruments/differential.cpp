/*
 * Forms the differential waveform DP minus DN by one of two routes. The cache route takes the
 * samples held in memory and writes a bin file, with a short CSV if asked; the file route reads
 * the two single-ended CSV files back and subtracts them row by row. Both write into the waveform
 * folder under the pattern name with a _diff suffix, and both log their faults and report them in
 * the return value instead of throwing.
 */
#include "instruments/differential.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "config/code_patterns.hpp"
#include "formats/csv_rows.hpp"
#include "formats/kesta_bin.hpp"
#include "instruments/capture/capture_conversions.hpp"
#include "instruments/capture/capture_files.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::instruments {

namespace fs = std::filesystem;

namespace {

// Indexes count from 0 but the message counts from 1: row_index 4 with column 1 missing is
// reported as row 5, column 2. The throw ends the whole conversion in the caller's catch.
double cell_number(const std::vector<std::string>& row, std::size_t column, const fs::path& file,
                   std::size_t row_index) {
    if (column >= row.size()) {
        throw std::runtime_error(file.filename().string() + " 第" + std::to_string(row_index + 1) +
                                 "行缺少第" + std::to_string(column + 1) + "列");
    }
    const auto value = util::parse_decimal(row[column]);
    if (!value) {
        throw std::runtime_error(file.filename().string() + " 第" + std::to_string(row_index + 1) +
                                 "行不是数字: " + row[column]);
    }
    return *value;
}

// Tells data from a heading: "0.25" in the first cell means there is no header row, "Voltage"
// means there is one. An empty table also gives false.
bool first_cell_is_number(const std::vector<std::vector<std::string>>& rows) {
    return !rows.empty() && !rows.front().empty() && util::parse_decimal(rows.front().front());
}

}  // namespace

DifferentialOutcome _generate_differential_csv_from_cache(
    const std::string& pattern, std::span<const double> dp, std::span<const double> dn,
    const fs::path& waveform_dir, bool save_differential_csv, bool differential_probe) {
    DifferentialOutcome out;
    // A differential probe already delivers the difference, so this is a success that names no
    // files.
    if (differential_probe) {
        util::info(pattern, "使用差分探头采集，无需计算差分");
        out.success = true;
        return out;
    }
    try {
        // Samples are paired by index, so arrays of different length have no meaningful
        // difference.
        if (dp.size() != dn.size()) {
            util::error(pattern, "DP与DN数据长度不同:", dp.size(), "与", dn.size());
            return out;
        }
        const std::vector<double> diff = capture::differential_samples(dp, dn);
        // The cached arrays carry no time base, so the interval comes from the DP bin file, or
        // from the DN one when DP gives none. Those files must therefore be saved before this
        // runs.
        std::optional<double> interval =
            capture::usable_sample_interval(waveform_dir / (pattern + "_dp.bin"));
        if (!interval)
            interval = capture::usable_sample_interval(waveform_dir / (pattern + "_dn.bin"));
        const fs::path bin = waveform_dir / (pattern + "_diff.bin");
        // This save reports failure by its result, not by throwing; bin and samples are filled
        // only when the file was written.
        if (formats::save_voltage_data_to_bin(diff, bin, interval)) {
            util::info("差分波形已保存:", bin);
            out.bin = bin;
            out.samples = diff.size();
        } else {
            util::error("差分波形保存失败:", bin);
        }
        if (save_differential_csv) {
            std::string text = "Voltage\n";
            // The CSV holds at most the first DIFFERENTIAL_CSV_VALUES samples; the bin file gets
            // them all.
            const std::size_t n = std::min(diff.size(), DIFFERENTIAL_CSV_VALUES);
            for (std::size_t i = 0; i < n; ++i) {
                text += util::full_precision(diff[i]);
                text += '\n';
            }
            util::write_text_file_atomic(waveform_dir / (pattern + "_diff.csv"), text);
            out.csv = waveform_dir / (pattern + "_diff.csv");
        }
        out.success = true;
        return out;
    } catch (const std::exception& e) {
        util::error(pattern, "生成差分文件失败:", e.what());
        // A fresh outcome drops whatever was filled before the fault, so a failure names no files.
        return DifferentialOutcome{};
    }
}

std::optional<std::vector<std::vector<std::string>>> _read_csv_file(const fs::path& path) {
    const auto text = util::read_text_file(path);
    if (!text) {
        util::error("无法读取CSV文件:", path);
        return std::nullopt;
    }
    auto rows = formats::split_csv_rows(*text);
    // Rows without cells are dropped so that blank lines do not upset the row counts compared
    // later. Row numbers in error messages count the rows that remain.
    std::erase_if(rows, [](const std::vector<std::string>& row) { return row.empty(); });
    return rows;
}

std::optional<fs::path> _generate_differential_csv_file(const std::string& pattern,
                                                        const fs::path& dir,
                                                        bool save_differential_csv,
                                                        bool differential_probe) {
    if (differential_probe || !save_differential_csv ||
        !config::extract_pair_from_pattern_name(pattern)) {
        return std::nullopt;
    }
    try {
        const fs::path dp_path = dir / (pattern + "_dp.csv");
        const fs::path dn_path = dir / (pattern + "_dn.csv");
        std::error_code ec;
        // The error_code overload keeps a file system fault from throwing; it then reads as a
        // missing file.
        if (!fs::exists(dp_path, ec) || !fs::exists(dn_path, ec)) {
            util::warning(pattern, "缺少单端CSV文件，无法生成差分CSV:", dp_path, dn_path);
            return std::nullopt;
        }
        const auto dp = _read_csv_file(dp_path);
        const auto dn = _read_csv_file(dn_path);
        if (!dp || !dn) return std::nullopt;
        // Rows are paired by position, so the counts must agree; this also lets the code below
        // index DN by DP's row count.
        if (dp->size() != dn->size()) {
            util::warning(pattern, "DP与DN CSV行数不同:", dp->size(), "与", dn->size());
            return std::nullopt;
        }
        // One heading is enough to skip the first row of both files, which keeps the remaining
        // rows aligned.
        const bool header = !first_cell_is_number(*dp) || !first_cell_is_number(*dn);
        // Two columns in both files are read as time and voltage, otherwise the first column is
        // the voltage. DN's first row may be read here because both files have equally many rows.
        const bool with_time = !dp->empty() && dp->front().size() >= 2 && dn->front().size() >= 2;
        const std::size_t voltage_column = with_time ? 1 : 0;
        std::string out;
        if (header && !dp->empty()) {
            for (std::size_t c = 0; c < dp->front().size(); ++c) {
                if (c > 0) out += ',';
                out += dp->front()[c];
            }
            out += '\n';
        }
        for (std::size_t r = header ? 1 : 0; r < dp->size(); ++r) {
            // With DP "1e-9,0.35" and DN "1e-9,-0.15" the output row is "1e-9,0.500000". The time
            // is DP's text unchanged, and its cell must exist because cell_number has just found
            // column 1 in that row.
            const double v = cell_number((*dp)[r], voltage_column, dp_path, r) -
                             cell_number((*dn)[r], voltage_column, dn_path, r);
            if (with_time) {
                out += (*dp)[r][0];
                out += ',';
            }
            out += util::format_fixed(v, 6);
            out += '\n';
        }
        const fs::path target = dir / (pattern + "_diff.csv");
        // Written only after every row was converted, so a bad cell throws before the target file
        // is touched.
        util::write_text_file_atomic(target, out);
        util::info("差分CSV文件已由单端CSV生成:", target);
        return target;
    } catch (const std::exception& e) {
        util::error(pattern, "由单端CSV生成差分CSV失败:", e.what());
    }
    return std::nullopt;
}

}  // namespace kesta::instruments
