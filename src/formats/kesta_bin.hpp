#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::formats {

inline constexpr std::size_t KESTA_BIN_HEADER_LENGTH = 172;
inline constexpr double KESTA_BIN_DEFAULT_SAMPLE_INTERVAL = 1e-9;  // seconds

// A file that cannot be read as a waveform (missing, unreadable, truncated).
class KestaBinError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The 172 header bytes for `sample_count` samples. Throws KestaBinError when
// the interval is not a finite positive number or the counts do not fit.
std::vector<std::uint8_t> _build_kesta_bin_header(std::size_t sample_count,
                                                  double sample_interval = 1e-9,
                                                  std::string_view x_unit = "s",
                                                  std::string_view y_unit = "V");

// The fields of a header as they stand in a file (integers little-endian).
struct KestaBinHeader {
    std::string file_mark;
    std::uint64_t file_size = 0;
    std::uint32_t header_length = 0;
    std::uint32_t wave_count = 0;
    std::uint32_t duration_us = 0;
    double sample_interval = 0;
    std::string x_unit;
    std::string y_unit;
    std::string date;
    std::string time;
    std::string model;
    std::string serial_number;
    std::string wave_mark;
    std::uint64_t data_size = 0;
};

// Decodes the first 172 bytes; absent when fewer are given.
std::optional<KestaBinHeader> parse_kesta_bin_header(std::span<const std::uint8_t> bytes);

// Writes header and float32 samples; volts are converted from double. An
// absent interval becomes 1e-9 s. True when the file exists afterwards with
// exactly 172 + 4 N bytes. Never throws.
bool save_voltage_data_to_bin(std::span<const double> volts, const std::filesystem::path& path,
                              std::optional<double> sample_interval = std::nullopt);

// The interval at offset 48 (seconds) of a file of at least 172 bytes;
// absent for shorter files and on any read fault.
std::optional<double> read_kesta_bin_sample_interval(const std::filesystem::path& path);

struct KestaBinData {
    std::optional<double> sample_rate;  // Hz; absent when the header has none
    std::vector<float> samples;         // volts
    std::optional<KestaBinHeader> header;
};

// Reads a waveform file. Files under 172 bytes are the older headerless form
// (all samples, no rate). Throws KestaBinError on a missing or unreadable file
// and on a KESTA header that announces more samples than the file holds.
KestaBinData read_kesta_bin_file(const std::filesystem::path& path);

// The file name part with each of < > : " | ? * replaced by '_'.
std::filesystem::path sanitize_file_name(const std::filesystem::path& path);

}  // namespace kesta::formats
