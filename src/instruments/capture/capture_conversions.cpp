/*
 * Turns instrument replies into numbers and numbers into the text of CSV files, without touching a
 * file or the instrument. The parsers split a reply at its commas, log and skip what is not a
 * number, and never fail as a whole, so a caller must check for an empty result itself. The CSV
 * functions write a header line and then one line for each sample or pair.
 */
#include "instruments/capture/capture_conversions.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::instruments::capture {

namespace {

// The views point into `text`, so the reply must outlive the result.
std::vector<std::string_view> non_empty_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::string_view part : util::split(text, ',')) {
        part = util::trim(part);
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// One column of numbers under its header, a line each.
std::string column_csv_text(std::string_view header, std::span<const double> values) {
    std::string out(header);
    out += '\n';
    for (double v : values) {
        out += util::full_precision(v);
        out += '\n';
    }
    return out;
}

}  // namespace

std::vector<double> differential_samples(std::span<const double> dp, std::span<const double> dn) {
    std::vector<double> diff(dp.size());
    for (std::size_t i = 0; i < dp.size(); ++i)
        diff[i] = dp[i] - dn[i];
    return diff;
}

// The match is anywhere in the name and ignores case, so the order of the tests decides:
// "USB_DP_diff.bin" is DP, not DIFF.
WaveformKind classify_waveform_name(std::string_view file_name) {
    const std::string name = util::ascii_lower(file_name);
    if (name.find("dp") != std::string::npos) return WaveformKind::DP;
    if (name.find("dn") != std::string::npos) return WaveformKind::DN;
    if (name.find("diff") != std::string::npos) return WaveformKind::DIFF;
    return WaveformKind::UNKNOWN;
}

// The read steps build message keys from this text, so changing it changes which message is looked
// up.
std::string_view waveform_kind_text(WaveformKind kind) {
    switch (kind) {
        case WaveformKind::DP:
            return "DP";
        case WaveformKind::DN:
            return "DN";
        case WaveformKind::DIFF:
            return "DIFF";
        case WaveformKind::UNKNOWN:
            break;
    }
    return "UNKNOWN";
}

S11Data parse_s11_reply(std::string_view reply) {
    const auto parts = non_empty_parts(reply);
    S11Data s11;
    // Pairs form after the empty parts are gone, so "1,,2,3" gives the pair (1, 2) and leaves 3
    // over.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        const auto re = util::parse_decimal(parts[i]);
        const auto im = util::parse_decimal(parts[i + 1]);
        if (!re || !im) {
            util::warning("S11数据解析失败, 位置", i, ":", parts[i], parts[i + 1]);
            // Both halves are dropped together, which keeps `real` and `imag` the same length and
            // index i on one point.
            continue;
        }
        s11.real.push_back(*re);
        s11.imag.push_back(*im);
    }
    return s11;
}

// A skipped part moves the later frequencies up by one, so the result can be shorter than the
// trace it belongs to.
std::vector<double> parse_frequency_reply(std::string_view reply) {
    std::vector<double> frequencies;
    for (std::string_view part : non_empty_parts(reply)) {
        if (const auto f = util::parse_decimal(part)) {
            frequencies.push_back(*f);
        } else {
            util::warning("频率值解析失败:", part);
        }
    }
    return frequencies;
}

// A lone "0" counts as empty, but "0,0" is a pair and does not.
bool is_empty_trace_reply(std::string_view reply) {
    reply = util::trim(reply);
    return reply.empty() || reply == "0";
}

std::vector<TracePoint> parse_rsa_trace(std::string_view reply) {
    // Empty parts keep their place here, unlike in the S11 parser: in "1e9,,2e9,-40" the second
    // pair is still 2e9 with -40.
    const auto parts = util::split(util::trim(reply), ',');
    std::vector<TracePoint> points;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        const auto f = util::parse_decimal(parts[i]);
        const auto a = util::parse_decimal(parts[i + 1]);
        if (!f || !a) {
            util::warning("频谱数据解析失败, 位置", i, ":", parts[i], parts[i + 1]);
            continue;
        }
        points.push_back({*f, *a});
    }
    return points;
}

// A blank reply becomes "N/A", so the file is never empty.
std::string value_file_text(std::string_view reply) {
    const std::string_view value = util::trim(reply);
    return value.empty() ? std::string("N/A") : std::string(value);
}

std::string s11_csv_text(const S11Data& s11) {
    std::string out = "Real,Imag\n";
    // S11Data does not enforce equal lengths; the shorter column bounds the loop.
    const std::size_t n = std::min(s11.real.size(), s11.imag.size());
    for (std::size_t i = 0; i < n; ++i) {
        out += util::full_precision(s11.real[i]);
        out += ',';
        out += util::full_precision(s11.imag[i]);
        out += '\n';
    }
    return out;
}

std::string frequency_csv_text(std::span<const double> frequencies) {
    return column_csv_text("Frequency", frequencies);
}

std::string differential_csv_text(std::span<const double> volts) {
    return column_csv_text("Differential_Voltage", volts);
}

}  // namespace kesta::instruments::capture
