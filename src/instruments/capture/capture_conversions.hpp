#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesta::instruments::capture {

// DP - DN sample by sample; `dn` holds at least as many samples as `dp`.
std::vector<double> differential_samples(std::span<const double> dp, std::span<const double> dn);

enum class WaveformKind { DP, DN, DIFF, UNKNOWN };

// Classifies a waveform file name: "dp" wins over "dn", which wins over "diff".
WaveformKind classify_waveform_name(std::string_view file_name);
std::string_view waveform_kind_text(WaveformKind kind);

struct S11Data {
    std::vector<double> real;
    std::vector<double> imag;
};

// Comma-separated real/imaginary pairs; empty parts are dropped, a final
// unpaired value is ignored and a pair that is not two numbers is skipped.
S11Data parse_s11_reply(std::string_view reply);

// Comma-separated frequencies in Hz; parts that are not numbers are skipped.
std::vector<double> parse_frequency_reply(std::string_view reply);

struct TracePoint {
    double frequency = 0.0;
    double amplitude = 0.0;
};

// True for a trace reply that holds nothing: empty, white space or "0".
bool is_empty_trace_reply(std::string_view reply);

// Comma-separated frequency/amplitude pairs, values as the analyzer sent them.
std::vector<TracePoint> parse_rsa_trace(std::string_view reply);

// The text a "READVALUE:" reply leaves in its file.
std::string value_file_text(std::string_view reply);

std::string s11_csv_text(const S11Data& s11);
std::string frequency_csv_text(std::span<const double> frequencies);
std::string differential_csv_text(std::span<const double> volts);

}  // namespace kesta::instruments::capture
