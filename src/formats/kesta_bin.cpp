/*
 * Writes and reads waveform captures: a fixed-length header followed by 4-byte float samples.
 * Saving cleans the file name, builds header and samples in memory, replaces the file in one step
 * and checks its size afterwards; it reports failure by false and the log. Reading rejects text
 * files, parses the header when the file is long enough to hold one, and throws KestaBinError on
 * files it cannot use. The byte offsets in _build_kesta_bin_header, parse_kesta_bin_header and
 * read_kesta_bin_sample_interval describe one layout and must change together.
 */
#include "formats/kesta_bin.hpp"

#include "formats/file_kind.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/time_stamp.hpp"

namespace kesta::formats {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the waveform format is little-endian; a big-endian build needs byte swaps");

// Does no bounds check; the caller must keep offset + sizeof(T) inside the buffer. Naming T at the
// call fixes how many bytes are written, whatever the type of the literal. memcpy is used because
// fields such as the 8-byte one at offset 164 are not aligned.
template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t offset, T value) {
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

template <typename T>
T get(std::span<const std::uint8_t> in, std::size_t offset) {
    T value;
    std::memcpy(&value, in.data() + offset, sizeof(T));
    return value;
}

// Text longer than the field is cut; shorter text leaves the zeros already in the buffer as
// padding. A text of full width has no terminating zero.
void put_text(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t width,
              std::string_view text) {
    std::memcpy(out.data() + offset, text.data(), std::min(width, text.size()));
}

// Takes the whole field, then cuts at the first zero byte. The string's own terminator stops
// strlen when the field is filled to its last byte.
std::string get_text(std::span<const std::uint8_t> in, std::size_t offset, std::size_t width) {
    std::string text(reinterpret_cast<const char*>(in.data() + offset), width);
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

std::vector<std::uint8_t> _build_kesta_bin_header(std::size_t sample_count, double sample_interval,
                                                  std::string_view x_unit,
                                                  std::string_view y_unit) {
    if (!std::isfinite(sample_interval) || sample_interval <= 0)
        throw KestaBinError("_build_kesta_bin_header: sample interval must be positive, got " +
                            util::full_precision(sample_interval));
    if (sample_count > std::numeric_limits<std::uint32_t>::max())
        throw KestaBinError("_build_kesta_bin_header: too many samples for the header");
    // Measures from the first sample to the last, hence one interval less than the count: 2501
    // samples at 1 ns span 2.5 us and are stored as 2.
    const double duration =
        (static_cast<double>(sample_count) - 1.0) * sample_interval * 1'000'000.0;
    // The fraction is cut toward zero, so an empty record at 1 ns still has
    // duration 0; a whole negative microsecond cannot be stored.
    const double duration_us = std::trunc(duration);
    // Has to precede the cast below, because converting a double outside the range of uint32 is
    // undefined.
    if (duration_us < 0 || duration_us > std::numeric_limits<std::uint32_t>::max())
        throw KestaBinError("_build_kesta_bin_header: duration " + util::full_precision(duration) +
                            " us does not fit the header");

    // The 64-bit factor keeps the product from wrapping where size_t has 32 bits.
    const std::uint64_t data_size = 4ull * sample_count;
    // Starting from zeros gives the text fields their padding and leaves bytes no line below
    // writes, such as 144 to 155, at zero.
    std::vector<std::uint8_t> h(KESTA_BIN_HEADER_LENGTH, 0);
    put_text(h, 0, 2, "KX");
    put<std::uint16_t>(h, 2, 256);
    put<std::uint64_t>(h, 4, KESTA_BIN_HEADER_LENGTH + data_size);
    put<std::uint32_t>(h, 12, 1);
    put<std::uint32_t>(h, 16, KESTA_BIN_HEADER_LENGTH);
    put<std::uint32_t>(h, 20, 1);
    put<std::uint32_t>(h, 24, 0);
    put<std::uint32_t>(h, 28, static_cast<std::uint32_t>(sample_count));
    put<std::uint32_t>(h, 32, 1);
    put<std::uint32_t>(h, 36, static_cast<std::uint32_t>(duration_us));
    put<double>(h, 40, 0.0);
    put<double>(h, 48, sample_interval);
    put<double>(h, 56, 0.0);
    put_text(h, 64, 4, x_unit);
    put_text(h, 68, 4, y_unit);
    put_text(h, 72, 16, util::local_time_text("%Y-%m-%d"));
    put_text(h, 88, 16, util::local_time_text("%H:%M:%S"));
    put_text(h, 104, 8, "KESTA");
    put_text(h, 112, 16, "00000000");
    put_text(h, 128, 16, "WAVEFORM");
    put<std::uint32_t>(h, 156, 8);
    put<std::uint16_t>(h, 160, 0);
    put<std::uint16_t>(h, 162, 4);
    put<std::uint64_t>(h, 164, data_size);
    return h;
}

// Checks nothing but the length; the file mark, sizes and interval are handed over as stored, and
// judging them is left to the caller.
std::optional<KestaBinHeader> parse_kesta_bin_header(std::span<const std::uint8_t> b) {
    if (b.size() < KESTA_BIN_HEADER_LENGTH) return std::nullopt;
    KestaBinHeader h;
    h.file_mark = get_text(b, 0, 2);
    h.file_size = get<std::uint64_t>(b, 4);
    h.header_length = get<std::uint32_t>(b, 16);
    h.wave_count = get<std::uint32_t>(b, 28);
    h.duration_us = get<std::uint32_t>(b, 36);
    h.sample_interval = get<double>(b, 48);
    h.x_unit = get_text(b, 64, 4);
    h.y_unit = get_text(b, 68, 4);
    h.date = get_text(b, 72, 16);
    h.time = get_text(b, 88, 16);
    h.model = get_text(b, 104, 8);
    h.serial_number = get_text(b, 112, 16);
    h.wave_mark = get_text(b, 128, 16);
    h.data_size = get<std::uint64_t>(b, 164);
    return h;
}

// Changes only the last path component, so a ':' in a drive prefix or a directory name stays.
// "run?1.bin" becomes "run_1.bin". Two names that differ only in replaced characters end up as the
// same file.
std::filesystem::path sanitize_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    bool changed = false;
    for (char& c : name) {
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
            c = '_';
            changed = true;
        }
    }
    if (!changed) return path;
    util::warning("文件名包含非法字符，已替换:", path.filename().string(), "->", name);
    return path.parent_path() / name;
}

bool save_voltage_data_to_bin(std::span<const double> volts, const std::filesystem::path& path_in,
                              std::optional<double> sample_interval) {
    try {
        std::error_code ec;
        const std::filesystem::path path = sanitize_file_name(path_in);
        // An error here is not examined; if the directory is really missing, the write below fails
        // and is logged.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

        const std::uint64_t data_size = 4ull * volts.size();
        const auto space =
            std::filesystem::space(path.has_parent_path() ? path.parent_path() : ".", ec);
        // Low space only warns and the save still goes ahead; when the free space cannot be
        // determined, the warning is skipped.
        if (!ec && space.available < 2 * data_size)
            util::warning("磁盘剩余空间不足:", space.available, "字节, 需要", 2 * data_size,
                          "字节:", path.string());

        const double interval = sample_interval.value_or(KESTA_BIN_DEFAULT_SAMPLE_INTERVAL);
        bool written = false;
        // Up to four attempts follow each other without a pause. The header is rebuilt in each, so
        // its date and time belong to the attempt that succeeded.
        for (int attempt = 1; attempt <= 4 && !written; ++attempt) {
            try {
                const auto header = _build_kesta_bin_header(volts.size(), interval);
                std::string bytes(header.begin(), header.end());
                // Sized once for header and samples, so `out` stays valid while the loop fills in
                // behind the header.
                bytes.resize(KESTA_BIN_HEADER_LENGTH + data_size);
                char* out = bytes.data() + KESTA_BIN_HEADER_LENGTH;
                for (double v : volts) {
                    // Samples are stored in single precision, so a value read back matches to
                    // about seven significant digits.
                    const float f = static_cast<float>(v);
                    std::memcpy(out, &f, 4);
                    out += 4;
                }
                // Replaced atomically, so a failed attempt leaves any earlier
                // file whole instead of deleting it first.
                util::write_text_file_atomic(path, bytes);
                written = true;
            } catch (const std::exception& e) {
                util::error("写入波形文件失败 (第", attempt, "次):", path.string(), e.what());
            }
        }
        if (!written) return false;

        // Compares what is on disk with what was meant to be written, so true also means the
        // length is right.
        const auto size = std::filesystem::file_size(path, ec);
        if (ec || size != KESTA_BIN_HEADER_LENGTH + data_size) {
            util::error("波形文件大小不符:", path.string(),
                        ec ? ec.message() : std::to_string(size), "期望",
                        KESTA_BIN_HEADER_LENGTH + data_size);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        util::error("保存波形文件失败:", path_in.string(), e.what());
        return false;
    }
}

std::optional<double> read_kesta_bin_sample_interval(const std::filesystem::path& path) {
    std::error_code ec;
    // On error file_size returns the largest possible value, which passes the length test, so ec
    // has to be tested as well.
    if (std::filesystem::file_size(path, ec) < KESTA_BIN_HEADER_LENGTH || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    char bytes[8];
    // Offset 48 is the sample interval field of the header; reading it alone spares loading the
    // samples. The number is returned as stored, without a check that it is positive or finite.
    if (!in || !in.seekg(48) || !in.read(bytes, 8)) return std::nullopt;
    double value;
    std::memcpy(&value, bytes, 8);
    return value;
}

KestaBinData read_kesta_bin_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw KestaBinError("waveform file not found: " + path.string());
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw KestaBinError("cannot size waveform file " + path.string() + ": " + ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KestaBinError("cannot open waveform file " + path.string());

    // A text file (a Touchstone or CSV file in the wrong field) holds no samples.
    {
        std::vector<std::uint8_t> head(
            static_cast<std::size_t>(std::min<std::uintmax_t>(size, FILE_KIND_SNIFF_BYTES)));
        if (!head.empty() && !in.read(reinterpret_cast<char*>(head.data()),
                                      static_cast<std::streamsize>(head.size())))
            throw KestaBinError("cannot read waveform file " + path.string());
        if (!head.empty() && looks_like_text(head))
            throw KestaBinError("not a waveform capture (a text file): " + path.string());
        // The sniff consumed the leading bytes; without going back, header or samples would be
        // read from the wrong place.
        in.seekg(0);
    }

    KestaBinData data;
    std::uint64_t data_offset = 0;
    // Without a header the samples start at byte 0 and no sample rate is set. An empty file also
    // comes this way and gives a result without samples.
    if (size < KESTA_BIN_HEADER_LENGTH) {
        util::info("文件小于文件头长度，按无文件头的旧格式读取:", path.string(), size, "字节");
    } else {
        std::vector<std::uint8_t> header(KESTA_BIN_HEADER_LENGTH);
        if (!in.read(reinterpret_cast<char*>(header.data()), KESTA_BIN_HEADER_LENGTH))
            throw KestaBinError("cannot read the header of " + path.string());
        data.header = parse_kesta_bin_header(header);
        const double interval = data.header->sample_interval;
        // An interval of 1e-9 s gives a rate of 1e9. A zero, negative or non-finite one leaves the
        // rate unset, but the samples are still read.
        if (interval > 0 && std::isfinite(interval)) {
            data.sample_rate = 1.0 / interval;
        } else {
            util::warning("文件头采样间隔无效:", interval, path.string());
        }
        data_offset = KESTA_BIN_HEADER_LENGTH;
    }

    // Whole samples only: a remainder of one to three bytes at the end is dropped, so 10 bytes
    // without a header give 2 samples.
    const std::uint64_t count = (size - data_offset) / 4;
    // The announced count is believed only when mark and header length match what the writer
    // stores. Only a shortage is an error; with surplus data the file size decides how many
    // samples are read.
    if (data.header && data.header->file_mark == "KX" &&
        data.header->header_length == KESTA_BIN_HEADER_LENGTH && data.header->wave_count > count)
        throw KestaBinError("waveform file is truncated: " + path.string() + " announces " +
                            std::to_string(data.header->wave_count) + " samples but holds " +
                            std::to_string(count));

    data.samples.resize(count);
    // The stream already stands at data_offset, after the header or at the start, so no seek is
    // needed. The bytes go straight into the vector, which relies on the little-endian check at
    // the top.
    if (count && !in.read(reinterpret_cast<char*>(data.samples.data()),
                          static_cast<std::streamsize>(count * 4)))
        throw KestaBinError("cannot read the samples of " + path.string());
    return data;
}

}  // namespace kesta::formats
