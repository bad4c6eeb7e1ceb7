/*
 * Builds the text of a two-port Touchstone file from an S11 sweep and stores it. touchstone_text
 * does the formatting, and write_touchstone_file adds the time, the directory and the reporting of
 * faults. The option line "# Hz S RI R 50" declares how the rows are to be read, so the two must
 * change together.
 */
#include "formats/touchstone_writer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::formats {

namespace {

// For a file written without the analyzer's identity.
constexpr const char* UNKNOWN_ANALYZER = "network analyzer (identity not read)";
constexpr double UNUSED_PARAMETER = 7e-11;

std::string exponent_text(double value) {
    return util::format_exponent(value, 12);
}

}  // namespace

std::string touchstone_text(std::span<const double> frequencies_hz,
                            std::span<const double> s11_real, std::span<const double> s11_imag,
                            const std::string& date_text, const std::string& analyzer) {
    std::size_t n = frequencies_hz.size();
    if (s11_real.size() != n || s11_imag.size() != n) {
        util::warning("S2P数据长度不一致: 频率", frequencies_hz.size(), "实部", s11_real.size(),
                      "虚部", s11_imag.size(), "，截断到最短长度");
        n = std::min({frequencies_hz.size(), s11_real.size(), s11_imag.size()});
    }
    std::string out;
    out.reserve(200 + n * 160);
    // One comment line: the identity without any line break it may hold.
    std::string identity = analyzer.empty() ? std::string(UNKNOWN_ANALYZER) : analyzer;
    // A line break left in the identity would start a line without '!', which a reader takes for
    // data.
    std::replace_if(
        identity.begin(), identity.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    out += '!';
    out += identity;
    out += '\n';
    out += "!Date: " + date_text + '\n';
    out += "!S2P file: Measurement: S11, S21, S12, S22\n";
    out += "!Correction: 1P/1\n";
    out += "# Hz S RI R 50\n";
    const std::string fixed = exponent_text(UNUSED_PARAMETER);
    for (std::size_t i = 0; i < n; ++i) {
        out += "    ";
        // Whole hertz only: 1000000.7 is written as 1000000. Adding 0.0 turns the -0.0 that trunc
        // gives for -0.3 into 0.0, so no signed zero reaches the file.
        out += util::format_fixed(std::trunc(frequencies_hz[i]) + 0.0, 0);
        out += "   " + exponent_text(s11_real[i]);
        out += "   " + exponent_text(s11_imag[i]);
        // Real and imaginary parts of the other three parameters. They bring the row to 1 + 2 + 6
        // = 9 numbers, the length of a two-port record.
        for (int k = 0; k < 6; ++k)
            out += "   " + fixed;
        out += '\n';
    }
    return out;
}

bool write_touchstone_file(const std::filesystem::path& path,
                           std::span<const double> frequencies_hz, std::span<const double> s11_real,
                           std::span<const double> s11_imag, const std::string& analyzer) {
    try {
        // The text is complete before the disk is touched, so a fault while building it leaves an
        // existing file as it was.
        const std::string text =
            touchstone_text(frequencies_hz, s11_real, s11_imag,
                            util::local_time_text("%Y-%m-%d %H:%M:%S"), analyzer);
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        util::write_text_file_atomic(path, text);
        util::info("S2P文件已保存:", path);
        return true;
    } catch (const std::exception& e) {
        util::error("保存S2P文件失败:", path, e.what());
        return false;
    }
}

}  // namespace kesta::formats
