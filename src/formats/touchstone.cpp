/*
 * Turns Touchstone text into S-parameter matrices, whatever unit, number format or supported
 * parameter kind the option line declares. read_touchstone checks the file, takes the port count
 * from its name and hands the text to parse_touchstone, which works in two passes: the lines are
 * first reduced to one flat list of numbers plus the options, then that list is cut into frequency
 * points. Each point goes through to_complex and to_s, the latter using right_divide for Z and Y
 * data. Malformed content leaves as a TouchstoneError instead of a partly filled result.
 */
#include "formats/touchstone.hpp"

#include "formats/file_kind.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::formats {

namespace {

enum class DataFormat { DB, MA, RI };
enum class Parameter { S, Y, Z };

// Applies to the file name and to [Number of Ports] alike, and so bounds one frequency point to 1
// + 2 * 64 * 64 = 8193 numbers.
constexpr int MAX_PORTS = 64;
constexpr std::uintmax_t MAX_FILE_BYTES = 512u << 20;

// The returned views point into the caller's text, which must outlive them. Runs of blanks yield
// no empty tokens, so a blank line gives an empty list, and the CR of a CR LF ending disappears as
// white space.
std::vector<std::string_view> split_blank(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])))
            ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// std::from_chars accepts no leading '+', so it is removed first. The whole token must be
// consumed: "1.5x" is refused rather than read as 1.5, and so is a value outside the range of
// double.
bool parse_number(std::string_view t, double& out) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

std::string quoted_text(std::string_view t) {
    std::string q(1, '\'');
    q.append(t.substr(0, 40));
    q.push_back('\'');
    return q;
}

[[noreturn]] void fail(std::size_t line, const std::string& what) {
    throw TouchstoneError("Touchstone line " + std::to_string(line) + ": " + what);
}

struct Options {
    double frequency_scale = 1e9;  // the format's default unit is GHz
    Parameter parameter = Parameter::S;
    DataFormat format = DataFormat::MA;
    double reference = 50.0;
};

// Tokens may come in any order and case, and whatever is not named keeps its default: "# MHz DB R
// 75" gives scale 1e6, S, DB and 75 ohms, while a bare "#" gives GHz, S, MA and 50 ohms.
Options parse_option_line(std::string_view line, std::size_t line_no) {
    Options o;
    auto tokens = split_blank(line.substr(1));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string t = util::ascii_lower(tokens[i]);
        if (t == "hz")
            o.frequency_scale = 1;
        else if (t == "khz")
            o.frequency_scale = 1e3;
        else if (t == "mhz")
            o.frequency_scale = 1e6;
        else if (t == "ghz")
            o.frequency_scale = 1e9;
        else if (t == "s")
            o.parameter = Parameter::S;
        else if (t == "y")
            o.parameter = Parameter::Y;
        else if (t == "z")
            o.parameter = Parameter::Z;
        else if (t == "h" || t == "g")
            fail(line_no, "hybrid parameters " + quoted_text(t) + " are not supported");
        else if (t == "db")
            o.format = DataFormat::DB;
        else if (t == "ma")
            o.format = DataFormat::MA;
        else if (t == "ri")
            o.format = DataFormat::RI;
        else if (t == "r") {
            if (i + 1 >= tokens.size() || !parse_number(tokens[i + 1], o.reference) ||
                !(o.reference > 0) || !std::isfinite(o.reference))
                fail(line_no, "reference resistance is not a positive number");
            // Steps over the resistance, which the next turn would otherwise refuse as an unknown
            // option.
            ++i;
        } else {
            fail(line_no, "unknown option " + quoted_text(tokens[i]));
        }
    }
    return o;
}

// Angles are in degrees. A DB magnitude is 20 log10 of the ratio, so -20 dB becomes 10^(-20/20) =
// 0.1.
std::complex<double> to_complex(DataFormat f, double a, double b) {
    constexpr double deg = std::numbers::pi / 180.0;
    switch (f) {
        case DataFormat::RI:
            return {a, b};
        case DataFormat::MA:
            return std::polar(a, b * deg);
        case DataFormat::DB:
            return std::polar(std::pow(10.0, a / 20.0), b * deg);
    }
    return {};
}

using Matrix = std::vector<std::complex<double>>;

// Solves X * B = A for X (n x n, row-major) by Gauss-Jordan with pivoting:
// S = (z - I)(z + I)^-1 needs a right division.
Matrix right_divide(Matrix a, Matrix b, int n) {
    // Work on transposes: B^T X^T = A^T.
    auto t = [n](Matrix& m) {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                std::swap(m[i * n + j], m[j * n + i]);
    };
    t(a);
    t(b);
    for (int c = 0; c < n; ++c) {
        int piv = c;
        // Takes the largest remaining entry of the column as pivot. This limits rounding error and
        // keeps a solvable matrix with a 0 on its diagonal from ending in a division by zero.
        for (int r = c + 1; r < n; ++r)
            if (std::abs(b[r * n + c]) > std::abs(b[piv * n + c])) piv = r;
        if (std::abs(b[piv * n + c]) == 0) throw TouchstoneError("singular network matrix");
        for (int k = 0; k < n; ++k)
            std::swap(b[c * n + k], b[piv * n + k]), std::swap(a[c * n + k], a[piv * n + k]);
        const auto d = b[c * n + c];
        for (int k = 0; k < n; ++k)
            b[c * n + k] /= d, a[c * n + k] /= d;
        // Clears the column above the pivot as well as below it, so b ends as the identity and a
        // holds X^T without back substitution.
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const auto m = b[r * n + c];
            if (m == 0.0) continue;
            for (int k = 0; k < n; ++k)
                b[r * n + k] -= m * b[c * n + k], a[r * n + k] -= m * a[c * n + k];
        }
    }
    t(a);
    return a;
}

// z (or y) normalised to the reference -> S.
Matrix to_s(Parameter p, Matrix m, int n) {
    if (p == Parameter::S) return m;
    // With one port, z = 3 gives (3 - 1) / (3 + 1) = 0.5 and y = 3 gives (1 - 3) / (1 + 3) = -0.5.
    Matrix num = m, den = m;
    for (int i = 0; i < n; ++i) {
        if (p == Parameter::Z) {
            num[i * n + i] -= 1.0;  // S = (z - I)(z + I)^-1
            den[i * n + i] += 1.0;
        } else {
            for (int j = 0; j < n; ++j)
                num[i * n + j] = -m[i * n + j];  // S = (I - y)(I + y)^-1
            num[i * n + i] += 1.0;
            den[i * n + i] += 1.0;
        }
    }
    return right_divide(std::move(num), std::move(den), n);
}

}  // namespace

// The number must fill the whole gap between 's' and the final 'p': ".s12p" gives 12, while
// ".snp", ".s2xp" and ".s65p" give 0.
int touchstone_ports_from_name(const std::filesystem::path& path) {
    const std::string ext = util::ascii_lower(path.extension().string());
    if (ext.size() < 4 || ext[1] != 's' || ext.back() != 'p') return 0;
    int n = 0;
    auto [p, ec] = std::from_chars(ext.data() + 2, ext.data() + ext.size() - 1, n);
    if (ec != std::errc() || p != ext.data() + ext.size() - 1 || n < 1 || n > MAX_PORTS) return 0;
    return n;
}

TouchstoneData parse_touchstone(std::string_view text, int ports) {
    Options opt;
    bool have_options = false, version2 = false, order_12_21 = false, noise = false;
    bool ended = false;
    std::vector<double> values;
    // Runs parallel to values, so that a fault found in the second pass can still name its line.
    std::vector<std::size_t> value_lines;

    std::size_t line_no = 0, pos = 0;
    while (pos <= text.size() && !ended) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (auto bang = line.find('!'); bang != std::string_view::npos) line = line.substr(0, bang);
        auto tokens = split_blank(line);
        if (tokens.empty()) continue;
        if (tokens[0].front() == '#') {
            if (!have_options) opt = parse_option_line(line.substr(line.find('#')), line_no);
            have_options = true;
            continue;
        }
        if (tokens[0].front() == '[') {
            const std::string kw = util::ascii_lower(
                line.substr(line.find('['), line.find(']') == std::string_view::npos
                                                ? std::string_view::npos
                                                : line.find(']') - line.find('[') + 1));
            const auto rest = split_blank(line.substr(std::min(line.size(), line.find(']') + 1)));
            if (kw == "[version]") {
                version2 = true;
            } else if (kw == "[number of ports]") {
                double n = 0;
                if (rest.empty() || !parse_number(rest[0], n) || n < 1 || n > MAX_PORTS ||
                    n != std::floor(n))
                    fail(line_no, "bad [Number of Ports]");
                // Replaces the count from the file name. Points are cut only after the loop, so
                // numbers already collected are grouped by the new count too.
                ports = static_cast<int>(n);
            } else if (kw == "[two-port data order]") {
                order_12_21 = !rest.empty() && rest[0] == "12_21";
            } else if (kw == "[noise data]") {
                noise = true;
            } else if (kw == "[end]") {
                ended = true;
            } else if (kw == "[network data]") {
                noise = false;
            }
            continue;  // other keywords carry nothing the S-parameters need
        }
        if (noise) continue;
        for (auto t : tokens) {
            double v;
            const bool number = parse_number(t, v);
            // Tested before the plain number fault, so that a point never measured raises
            // TouchstoneNoValue, which a caller can tell from a malformed file. v is read only
            // when parsing succeeded, as it is unset otherwise.
            if ((number && util::is_no_value(v)) || (!number && util::is_no_value_text(t)))
                throw TouchstoneNoValue("Touchstone line " + std::to_string(line_no) + ": " +
                                        quoted_text(t) + " is the instrument's no value");
            if (!number) fail(line_no, quoted_text(t) + " is not a number");
            // Line ends are not kept with the numbers, so a point may be wrapped over several
            // lines, as files with many ports do.
            values.push_back(v);
            value_lines.push_back(line_no);
        }
    }

    if (ports < 1 || ports > MAX_PORTS)
        throw TouchstoneError("Touchstone: unknown number of ports");
    // One frequency plus a pair per matrix entry: 3 numbers for one port, 9 for two, 19 for three.
    const std::size_t per_point = 1 + 2 * static_cast<std::size_t>(ports) * ports;
    TouchstoneData out;
    out.ports = ports;
    out.reference_ohms = opt.reference;
    for (std::size_t i = 0; i < values.size();) {
        const double f = values[i] * opt.frequency_scale;
        // Two-port data may be followed by noise data, which starts with a
        // frequency below the last one.
        if (ports == 2 && !out.frequency_hz.empty() && f < out.frequency_hz.back()) break;
        // Has to follow the noise test above: the tail of a noise section need not fill a
        // nine-number point and would be reported as incomplete. The line named is the one where
        // the point starts.
        if (i + per_point > values.size())
            fail(value_lines[i], "the last frequency point is incomplete");
        if (f < 0) fail(value_lines[i], "negative frequency");
        Matrix m(static_cast<std::size_t>(ports) * ports);
        for (std::size_t k = 0; k < m.size(); ++k)
            m[k] = to_complex(opt.format, values[i + 1 + 2 * k], values[i + 2 + 2 * k]);
        // Two-port records list S11 S21 S12 S22 unless a 2.0 file says 12_21.
        if (ports == 2 && !(version2 && order_12_21)) std::swap(m[1], m[2]);
        // Version 1.x files hold Z and Y values already normalised to the reference, 2.0 files
        // hold ohms and siemens. With a 50 ohm reference, z = 100 becomes 2 and y = 0.02 becomes
        // 1, the form to_s needs before it adds the identity.
        if (opt.parameter != Parameter::S && version2)
            for (auto& v : m)
                v = opt.parameter == Parameter::Z ? v / opt.reference : v * opt.reference;
        out.frequency_hz.push_back(f);
        out.s.push_back(to_s(opt.parameter, std::move(m), ports));
        i += per_point;
    }
    if (out.frequency_hz.empty()) throw TouchstoneError("Touchstone: no network data");
    return out;
}

TouchstoneData read_touchstone(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw TouchstoneError("Touchstone file not found: " + path.string());
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_FILE_BYTES)
        throw TouchstoneError("Touchstone file cannot be read: " + path.string());
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // A stream that failed to open carries no end-of-file flag, so that case is caught here too.
    if (!in && !in.eof()) throw TouchstoneError("Touchstone file cannot be read: " + path.string());
    const std::string text = ss.str();
    // Binary content (a waveform capture in the wrong field) is not read as lines.
    const auto head = std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                std::min<std::size_t>(text.size(), FILE_KIND_SNIFF_BYTES));
    if (!looks_like_text(head))
        throw TouchstoneError("not a Touchstone file (binary content): " + path.string());
    int ports = touchstone_ports_from_name(path);
    return parse_touchstone(text, ports ? ports : 2);
}

}  // namespace kesta::formats
