#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace kesta::formats {

// Values recorded in the parameter file beside every saved trace.
inline constexpr double RSA_CENTER_FREQ = 200'000'000.0;  // Hz
inline constexpr double RSA_SPAN = 400'000'000.0;         // Hz
inline constexpr int RSA_POINTS = 10'000;

// Writes the trace CSV (UTF-8, CR LF, header "频率(MHz)","幅度(dBm)", values
// in full-precision text as the analyzer sent them) and, when
// `parameter_path` is not empty, the parameter file. Never throws.
bool save_rsa_data(std::span<const double> frequencies, std::span<const double> amplitudes,
                   const std::filesystem::path& csv_path, double center_frequency = RSA_CENTER_FREQ,
                   double span = RSA_SPAN, int points = RSA_POINTS,
                   const std::filesystem::path& parameter_path = {});

struct TraceData {
    std::vector<double> frequencies;
    std::vector<double> amplitudes;
};

// Reads a trace CSV: the first row is skipped; rows whose first two cells are
// not blank are read as numbers, a row that does not read is logged (rows
// counted from 1 with the header) and skipped. Any other fault: both empty.
TraceData read_rsa_csv_data(const std::filesystem::path& path);

}  // namespace kesta::formats
