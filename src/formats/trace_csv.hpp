#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "config/constants.hpp"

namespace kesta::formats {

using config::RSA_CENTER_FREQ;
using config::RSA_POINTS;
using config::RSA_SPAN;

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
