#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kesta::instruments {

// The differential files of a pattern P, formed at the end of a capture run
// that still holds D+ and D-. File work only: the caller runs these off the
// loop and records the paths itself.

// What forming a differential left: success, and the files it wrote.
struct DifferentialOutcome {
    bool success = false;
    std::optional<std::filesystem::path> bin, csv;
    std::size_t samples = 0;  // of the bin file
    explicit operator bool() const { return success; }
};

// Writes <P>_diff.bin (DP − DN, with the sample interval of <P>_dp.bin or
// else <P>_dn.bin) in `waveform_dir` and, with `save_differential_csv`, the
// short inspection file <P>_diff.csv of its first 1000 values. A failed bin
// write is logged and the step goes on (without `bin`). Fails (logged) when
// DP and DN differ in length or on any fault; the differential-probe
// pattern has nothing to form and succeeds without files.
DifferentialOutcome _generate_differential_csv_from_cache(
    const std::string& pattern, std::span<const double> dp, std::span<const double> dn,
    const std::filesystem::path& waveform_dir, bool save_differential_csv, bool differential_probe);

// The fallback: <P>_diff.csv from the single-ended <P>_dp.csv and <P>_dn.csv
// in `dir` (one voltage column, or time and voltage; a header row when a
// first cell is not a number), differences with six decimals. The path
// written, or absent (logged) when there is nothing to do or it fails.
std::optional<std::filesystem::path> _generate_differential_csv_file(
    const std::string& pattern, const std::filesystem::path& dir, bool save_differential_csv,
    bool differential_probe);

// Rows of cells of a CSV file; absent (logged) when it cannot be read.
std::optional<std::vector<std::vector<std::string>>> _read_csv_file(
    const std::filesystem::path& path);

// How many values the inspection file <P>_diff.csv holds.
inline constexpr std::size_t DIFFERENTIAL_CSV_VALUES = 1000;

}  // namespace kesta::instruments
