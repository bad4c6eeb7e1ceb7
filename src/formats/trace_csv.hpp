#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/constants.hpp"

namespace kesta::formats {

using config::RSA_CENTER_FREQ;
using config::RSA_POINTS;
using config::RSA_SPAN;

// The analyzer's settings of a trace, as read back from it.
struct RsaParameters {
    double center_hz = RSA_CENTER_FREQ;
    double span_hz = RSA_SPAN;
    double rbw_hz = 300e3;
    int points = RSA_POINTS;
    int average_count = 50;
    std::string trace_mode = "AVERAGE";
};

// The parameter file beside a trace: CSV rows "参数,值,单位", centre and span
// in MHz, RBW in kHz, points, averages and the trace mode, lines ended by CR LF.
std::string rsa_parameter_text(const RsaParameters& parameters);

// Writes the trace CSV (UTF-8, CR LF, header "频率(MHz)","幅度(dBm)", values
// in full-precision text as the analyzer sent them) and, when
// `parameter_path` is not empty, the parameter file. Never throws.
bool save_rsa_data(std::span<const double> frequencies, std::span<const double> amplitudes,
                   const std::filesystem::path& csv_path, const RsaParameters& parameters = {},
                   const std::filesystem::path& parameter_path = {});

struct TraceData {
    std::vector<double> frequencies;
    std::vector<double> amplitudes;
    // The first row (counted from 1 with the header) whose frequency or
    // level is the analyzer's "no value" (nan, inf, 9.9E+37 and above), with
    // its cells; such rows are not among the points.
    std::optional<std::size_t> no_value_row;
    std::string no_value_text;
};

// Reads a trace CSV: the first row is skipped; rows whose first two cells are
// not blank are read as numbers, a row that does not read is logged (rows
// counted from 1 with the header) and skipped. Any other fault: both empty.
TraceData read_rsa_csv_data(const std::filesystem::path& path);

}  // namespace kesta::formats
