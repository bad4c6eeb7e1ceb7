#pragma once

#include <complex>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kesta::formats {

// A file that cannot be read as Touchstone data; the text names the line.
class TouchstoneError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A data value that is not finite or the instrument's no value (9.9E+37):
// the file is whole, but a point was never measured.
class TouchstoneNoValue : public TouchstoneError {
  public:
    using TouchstoneError::TouchstoneError;
};

// A network as S-parameters, whatever the file's option line declared
// (frequency unit Hz/kHz/MHz/GHz; S, Z or Y data; DB, MA or RI pairs).
struct TouchstoneData {
    int ports = 0;
    double reference_ohms = 50.0;
    std::vector<double> frequency_hz;
    // Per frequency point ports x ports values, row-major: s[k][i * ports + j] = S(i+1, j+1).
    std::vector<std::vector<std::complex<double>>> s;

    std::complex<double> s11(std::size_t k) const { return s[k][0]; }
};

// Parses Touchstone 1.x text (and the 2.0 keywords [Number of Ports],
// [Two-Port Data Order], [Network Data], [Noise Data], [End]). `ports` comes
// from the file name (".s2p" = 2) and is overridden by [Number of Ports].
// The noise section that may follow two-port data is skipped. Throws
// TouchstoneError for any malformed or empty content.
TouchstoneData parse_touchstone(std::string_view text, int ports);

// The port count of a ".sNp" name, or 0 when the name does not tell.
int touchstone_ports_from_name(const std::filesystem::path& path);

// Reads a file; a name that does not tell the port count is read as two-port.
// Throws TouchstoneError when the file cannot be read or parsed.
TouchstoneData read_touchstone(const std::filesystem::path& path);

}  // namespace kesta::formats
