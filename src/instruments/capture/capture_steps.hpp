#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instruments/capture/capture_conversions.hpp"
#include "instruments/capture/captured_file.hpp"
#include "instruments/oscilloscope.hpp"
#include "instruments/visa/session.hpp"

namespace kesta::instruments::capture {

// What a script run has captured so far. Fresh for every run.
struct CaptureRun {
    std::optional<std::vector<double>> dp, dn;  // volts
    std::optional<std::vector<double>> s11_real, s11_imag, frequencies;
    std::optional<std::filesystem::path> touchstone_path;
    std::optional<double> last_sample_interval;  // s, of the last saved waveform
    // The record the run's commands asked the oscilloscope for: a capture
    // that differs is refused.
    AcquisitionRequest requested;
    // Every file the run wrote, in order.
    std::vector<CapturedFile> files;
};

struct CaptureSettings {
    std::filesystem::path waveform_dir;        // absolute
    std::filesystem::path image_dir;           // absolute
    std::filesystem::path rsa_parameter_file;  // absolute
    bool save_csv_files = false;
    bool save_differential_csv = false;
    bool codes_signed = true;  // two's complement WORD codes
    // The identity reply of the instrument, for the files that name it.
    std::string instrument_identity;
    // Before the one re-query of an empty waveform or trace reply, and after it.
    std::chrono::milliseconds retry_wait{2000};
    std::chrono::milliseconds after_write_wait{100};
};

// A waveform block larger than this is refused before it is converted: at
// 8 bytes a volt it would take 256 MB per held array.
inline constexpr std::size_t MAX_WAVEFORM_BLOCK_BYTES = 64u * 1024u * 1024u;

// What the steps need of their run besides the session.
struct CaptureHooks {
    std::function<void(int, std::string)> progress;
    // A `run_test` text of the test definition file, or the key when missing.
    std::function<std::string(std::string_view)> run_test_text;
};

// The capture steps of the read pseudo-commands, on the run's target
// session. Instrument I/O, conversions and file writes run off the loop;
// each wait is a timer on it. A reply the station cannot use as what was
// asked for (an empty or malformed block, a capture that is not the record
// asked for, clipped or mis-decoded, a scaling or measured value that is
// not a number or the instrument's "no value") is thrown as a
// CaptureRefusal, instrument faults and files that cannot be written as
// they come: either ends the run, so nothing of an earlier run is used in
// its place. `name` is a file name with its placeholders filled.
class CaptureSteps {
  public:
    CaptureSteps(std::shared_ptr<visa::Session> session, CaptureSettings settings,
                 CaptureHooks hooks, CaptureRun& run)
        : session_(std::move(session)),
          settings_(std::move(settings)),
          hooks_(std::move(hooks)),
          run_(run) {}

    boost::asio::awaitable<void> read_wave(std::string name);
    boost::asio::awaitable<void> read_wave_data(std::string type);
    boost::asio::awaitable<void> save_diff(std::string name);
    boost::asio::awaitable<void> read_picture(std::string name);
    boost::asio::awaitable<void> read_value(std::string name);
    // The caller names the Touchstone file.
    boost::asio::awaitable<void> read_s_data(std::string name);
    boost::asio::awaitable<void> read_x_values(std::string name);
    boost::asio::awaitable<void> read_rsa_data(std::string name);
    // At the end of a run holding frequencies, S11 and a path; a failed write is thrown.
    boost::asio::awaitable<void> write_touchstone();

  private:
    // The block of a waveform or picture reply, re-asked once after a pause
    // when it holds nothing; absent when it is still empty. It may take
    // `timeout` to come when that is longer than the session's.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_block(
        std::string description, bool retry, std::chrono::milliseconds timeout = {});
    // A waveform read by its preamble, checked against the record asked
    // for; `clipping` whether a capture clipped at the screen's edges is refused.
    boost::asio::awaitable<capture::Waveform> read_waveform(std::string description,
                                                            bool refuse_clipping);
    boost::asio::awaitable<std::string> read_text();
    void wrote(const std::filesystem::path& path, CapturedKind kind,
               std::optional<std::size_t> samples = std::nullopt);
    boost::asio::awaitable<void> write(std::string command);
    void report(int percentage, std::string message);
    // The run_test text of `key`, or the key itself without the hook.
    std::string text(const std::string& key) const;

    std::shared_ptr<visa::Session> session_;
    CaptureSettings settings_;
    CaptureHooks hooks_;
    CaptureRun& run_;
};

// `dir`/`name` when `name` is one plain file name (no folder parts); absent otherwise.
std::optional<std::filesystem::path> file_in(const std::filesystem::path& dir,
                                             std::string_view name);

}  // namespace kesta::instruments::capture
