#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace kesta::formats {

// The two-port file the return-loss measurement reads back: S11 as measured,
// the other three parameters fixed at 7e-11. Arrays of unequal length are cut
// to the shortest. `analyzer` is the identity reply of the network analyzer
// that measured it (its first comment line; a fixed text when empty),
// `date_text` the local time of writing, "%Y-%m-%d %H:%M:%S".
std::string touchstone_text(std::span<const double> frequencies_hz,
                            std::span<const double> s11_real, std::span<const double> s11_imag,
                            const std::string& date_text, const std::string& analyzer = "");

// Writes touchstone_text() with the current local time; false (logged) on a fault.
bool write_touchstone_file(const std::filesystem::path& path,
                           std::span<const double> frequencies_hz, std::span<const double> s11_real,
                           std::span<const double> s11_imag, const std::string& analyzer = "");

}  // namespace kesta::formats
