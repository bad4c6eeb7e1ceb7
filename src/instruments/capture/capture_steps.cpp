/*
 * Carries out the read steps of a capture script: each takes a reply from the instrument session,
 * checks it, saves it and notes the file in the run's list. Blocking session and disk work goes
 * through util::offload, and the coroutine updates run_ once the job has come back. Unfit data
 * ends a step with a CaptureRefusal, a bad file name or failed save with a runtime_error. run_
 * also links the steps: save_diff needs DP and DN read before it, and write_touchstone does
 * nothing until frequencies, S11 data and a path are there.
 */
#include "instruments/capture/capture_steps.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "formats/kesta_bin.hpp"
#include "formats/touchstone_writer.hpp"
#include "formats/trace_csv.hpp"
#include "formats/voltage_csv.hpp"
#include "instruments/capture/block_parser.hpp"
#include "instruments/capture/capture_conversions.hpp"
#include "instruments/capture/capture_files.hpp"
#include "instruments/capture/waveform_decode.hpp"
#include "instruments/instrument_fault.hpp"
#include "instruments/instrument_timeouts.hpp"
#include "instruments/oscilloscope.hpp"
#include "instruments/signal_analyzer.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"

namespace kesta::instruments::capture {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The path of a step's file, or a fault that ends the run: a name with
// folder parts would write outside the capture directories.
fs::path path_for(const fs::path& dir, const std::string& name) {
    auto path = file_in(dir, name);
    if (!path) throw std::runtime_error("文件名无效: " + name);
    return *path;
}

// Drops the folder and the last extension: "usb_dp.bin" gives "usb_dp", to which the steps add
// ".csv" or "_diff.csv".
std::string stem_of(const std::string& name) {
    return fs::path(name).stem().string();
}

// Replaces the last occurrence of `from`: "usb_diff.bin" with "_diff.bin" and "_dp.bin" gives
// "usb_dp.bin". An empty result means `from` does not occur, which the caller must test before
// using it as a file name.
std::string replaced_suffix(const std::string& name, std::string_view from, std::string_view to) {
    const auto at = name.rfind(from);
    if (at == std::string::npos) return {};
    std::string out = name;
    out.replace(at, from.size(), to);
    return out;
}

}  // namespace

// Accepts a single path component only. Both slashes are refused on every platform, and so is a
// NUL, at which system calls would cut the name short. The file itself is not looked at, so a
// result does not mean that it exists.
std::optional<fs::path> file_in(const fs::path& dir, std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return dir / fs::path(std::string(name));
}

// Called after the save has succeeded, so the run's list names no file that a failed step did not
// finish.
void CaptureSteps::wrote(const fs::path& path, CapturedKind kind,
                         std::optional<std::size_t> samples) {
    run_.files.push_back(captured_now(path, kind, samples));
}

void CaptureSteps::report(int percentage, std::string message) {
    if (hooks_.progress) hooks_.progress(percentage, std::move(message));
}

// Without the hook the key itself is the text, so progress messages are never empty for want of a
// translation.
std::string CaptureSteps::text(const std::string& key) const {
    return hooks_.run_test_text ? hooks_.run_test_text(key) : key;
}

// The job owns copies of the session handle and the command, so it does not reach back into this
// object while it runs.
asio::awaitable<void> CaptureSteps::write(std::string command) {
    auto job = [session = session_, command] { session->write(command); };
    co_await util::offload(std::move(job));
}

// Sends the query but leaves the reply for the caller to read. The after hook does not run when
// the write throws.
asio::awaitable<void> CaptureSteps::requery(std::string query) {
    if (hooks_.before_requery) co_await hooks_.before_requery();
    co_await write(std::move(query));
    if (hooks_.after_requery) co_await hooks_.after_requery();
}

asio::awaitable<std::string> CaptureSteps::read_text() {
    auto job = [session = session_] { return session->read(); };
    co_return co_await util::offload(std::move(job));
}

// Reads one data block, at most twice. Only an empty block leads to a second attempt; a missing
// header or a short block throws at once. nullopt therefore means that no data came, either after
// the requery or, with `retry` false, after the single read.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> CaptureSteps::read_block(
    std::string description, bool retry, std::chrono::milliseconds timeout) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            if (!retry) break;
            util::warning(description, "没有数据，重新查询 :WAV:DATA?");
            co_await requery(":WAV:DATA?");
        }
        auto job = [session = session_, description, timeout] {
            // The longer of the two timeouts applies, so a session already set to wait longer than
            // this step asks is not cut short.
            const visa::TimeoutFor hold(*session, std::max(timeout, session->timeout()));
            const std::vector<std::uint8_t> raw = session->read_raw();
            return _parse_tmc_header(raw, description);
        };
        TmcBlock block = co_await util::offload(std::move(job));
        // Tested before the header, because an empty reply has no header either and would
        // otherwise be refused as malformed instead of being queried again.
        if (block.data.empty()) continue;
        // The parser hands back a reply without a usable header whole, so `data` may be any text
        // here. Decoding it would turn stray characters into samples.
        if (!block.header_parsed) {
            throw CaptureRefusal({"capture_malformed_block", {}},
                                 description + " 的应答不是定长数据块");
        }
        // With 1000 bytes announced and 900 received the transfer broke off, and the block is
        // refused rather than kept as a shorter waveform.
        if (block.taken_length < block.announced_length) {
            throw CaptureRefusal(
                {"capture_short_block",
                 {{"received", block.taken_length}, {"announced", block.announced_length}}},
                description + " 数据块短于声明的长度");
        }
        co_return std::move(block.data);
    }
    co_return std::nullopt;
}

// Reads a block and turns it into volts, checking it against what the run asked for. Both callers
// allow one requery; they differ in `refuse_clipping`, which is passed on to the decoder.
asio::awaitable<Waveform> CaptureSteps::read_waveform(std::string description,
                                                      bool refuse_clipping) {
    auto data = co_await read_block(description, true);
    if (!data)
        throw CaptureRefusal({"capture_empty_block", {}}, description + " 重新查询后仍没有数据");
    // Checked before decoding, which would allocate a double for the samples on top of the raw
    // bytes.
    if (data->size() > MAX_WAVEFORM_BLOCK_BYTES) {
        throw CaptureRefusal(
            {"capture_block_too_large", {{"bytes", data->size()}}},
            description + " 数据块过大: " + std::to_string(data->size()) + " 字节");
    }
    const DecodeOptions options{settings_.codes_signed, refuse_clipping};
    // Copied here so that the job does not read run_ from another thread.
    const AcquisitionRequest requested = run_.requested;
    auto job = [session = session_, data = std::move(*data), options, requested] {
        // The preamble is asked for after the block has been read completely, so its reply cannot
        // mix with the waveform data.
        const WaveformPreamble preamble = Oscilloscope(session).preamble();
        Waveform w = decode_waveform(data, preamble, options);
        // Compared only when the run asked for a number of points; otherwise the instrument's own
        // choice stands.
        if (requested.points && *requested.points != preamble.points) {
            throw CaptureRefusal({"capture_points_differ",
                                  {{"points", preamble.points}, {"requested", *requested.points}}},
                                 "采集点数 " + std::to_string(preamble.points) + " 与要求的 " +
                                     std::to_string(*requested.points) + " 不符");
        }
        // The rate is the inverse of the sample spacing: 1e-10 s gives 1e10 samples per second.
        // The tolerance is relative, as the division rarely hits the requested value exactly; at
        // 1e10 a difference of up to 1e4 passes.
        const double rate = 1.0 / preamble.x_increment;
        if (requested.sample_rate && std::fabs(rate / *requested.sample_rate - 1) > 1e-6) {
            throw CaptureRefusal({"capture_rate_differs",
                                  {{"rate", util::full_precision(rate)},
                                   {"requested", util::full_precision(*requested.sample_rate)}}},
                                 "采样率 " + util::full_precision(rate) + " 与要求的 " +
                                     util::full_precision(*requested.sample_rate) + " 不符");
        }
        return w;
    };
    co_return co_await util::offload(std::move(job));
}

// Reads a waveform, saves it and, for DP or DN, keeps its volts for save_diff. The name alone
// decides the kind. DP reports 50 to 60 percent and the others 65 to 75, so the progress climbs
// when DP is read first.
asio::awaitable<void> CaptureSteps::read_wave(std::string name) {
    const WaveformKind kind = classify_waveform_name(name);
    const bool is_dp = kind == WaveformKind::DP;
    const fs::path bin_path = path_for(settings_.waveform_dir, name);
    const std::string description = "波形 " + name;
    Waveform waveform = co_await read_waveform(description, true);
    report(is_dp ? 50 : 65, "waveform_data_read_complete");
    const double interval = waveform.sample_interval;
    // Kept for save_diff, whose result has no preamble of its own to take an interval from.
    run_.last_sample_interval = interval;
    std::vector<double> volts = std::move(waveform.volts);
    report(is_dp ? 55 : 70, "data_processing_complete");

    struct Saved {
        bool ok = false, csv = false, diff_csv = false;
        std::vector<double> volts;
    };
    const bool csv = settings_.save_csv_files;
    const bool diff_csv = kind == WaveformKind::DIFF && settings_.save_differential_csv;
    const fs::path dir = settings_.waveform_dir;
    const std::string stem = stem_of(name);
    // The samples move into the job and back out through Saved, which spares copies of a long
    // record. The lambda is mutable because a captured vector could not be moved from otherwise.
    auto save_job = [volts = std::move(volts), bin_path, interval, csv, diff_csv, dir,
                     stem]() mutable {
        Saved saved;
        saved.ok = formats::save_voltage_data_to_bin(volts, bin_path, interval);
        // The binary file is the one that counts: its failure ends the step below, while a failed
        // CSV copy is only logged and left out of the file list.
        if (saved.ok && csv) {
            saved.csv = formats::save_voltage_data_to_csv(volts, dir / (stem + ".csv"));
            if (!saved.csv) util::warning("电压CSV文件保存失败:", (dir / (stem + ".csv")));
        }
        if (saved.ok && diff_csv)
            saved.diff_csv = write_differential_csv(dir / (stem + "_diff.csv"), volts);
        saved.volts = std::move(volts);
        return saved;
    };
    Saved saved = co_await util::offload(std::move(save_job));
    if (!saved.ok) throw std::runtime_error("波形文件保存失败: " + bin_path.string());
    wrote(bin_path, CapturedKind::waveform, saved.volts.size());
    if (saved.csv) wrote(dir / (stem + ".csv"), CapturedKind::voltage_csv, saved.volts.size());
    if (saved.diff_csv)
        wrote(dir / (stem + "_diff.csv"), CapturedKind::differential_csv, saved.volts.size());
    // The key joins the kind and a suffix, for example "DP_waveform_file_saved".
    report(is_dp ? 60 : 75, text(std::string(waveform_kind_text(kind)) + "_waveform_file_saved"));
    // Reached only after a successful save, so the pair for save_diff holds no waveform whose file
    // is missing from this step.
    if (kind == WaveformKind::DP) run_.dp = std::move(saved.volts);
    if (kind == WaveformKind::DN) run_.dn = std::move(saved.volts);
}

// Reads a waveform for scaling only: no file is written and the run's last sample interval stays
// as it was. An unknown type is still read from the instrument, so its reply does not wait in
// front of the next one, and is then dropped.
asio::awaitable<void> CaptureSteps::read_wave_data(std::string type_text) {
    const std::string type = util::ascii_lower(type_text);
    const std::string upper = util::ascii_upper(type);
    const bool is_dp = type == "dp";
    report(is_dp ? 25 : 35, text("reading_" + upper + "_data"));
    // The scaling pass reads at a safe scale; its own fit handles a clipped read.
    Waveform waveform = co_await read_waveform("缩放波形 " + type, false);
    if (waveform.clipped > 0) util::warning("缩放波形", type, "有", waveform.clipped, "个采样削顶");
    report(is_dp ? 30 : 40, text(upper + "_data_processing_complete"));
    if (type == "dp") {
        run_.dp = std::move(waveform.volts);
    } else if (type == "dn") {
        run_.dn = std::move(waveform.volts);
    } else {
        util::warning("READWAVEDATA 类型未知:", type_text, "，数据不保留");
    }
}

asio::awaitable<void> CaptureSteps::save_diff(std::string name) {
    // Without this run's pair nothing is saved, and no earlier file may stand in for it.
    if (!run_.dp || !run_.dn) {
        throw CaptureRefusal({"capture_no_differential", {{"file", name}}},
                             "SAVEDIFF 缺少 DP 或 DN 数据: " + name);
    }
    // differential_samples runs over the length of DP and indexes DN with it, so equal lengths
    // must be settled before the job starts.
    if (run_.dp->size() != run_.dn->size()) {
        throw CaptureRefusal(
            {"capture_lengths_differ", {{"dp", run_.dp->size()}, {"dn", run_.dn->size()}}},
            "SAVEDIFF DP 与 DN 长度不同");
    }
    const fs::path bin_path = path_for(settings_.waveform_dir, name);
    struct Saved {
        bool ok = false, csv = false;
        std::size_t samples = 0;
        std::vector<double> dp, dn;
    };
    const std::optional<double> interval = run_.last_sample_interval;
    const fs::path dir = settings_.waveform_dir;
    const bool csv = settings_.save_csv_files;
    const std::string stem = stem_of(name);
    auto job = [dp = std::move(*run_.dp), dn = std::move(*run_.dn), bin_path, interval, dir, csv,
                stem, name]() mutable {
        Saved saved;
        std::optional<double> dt = interval;
        // The interval of this run's last read_wave comes first. Without one, "usb_diff.bin" leads
        // to "usb_dp.bin" and then "usb_dn.bin", and the first with a nonzero interval is used. A
        // name without "_diff.bin" has no siblings, and the file is saved with no interval given.
        for (const char* other : {"_dp.bin", "_dn.bin"}) {
            if (dt) break;
            const std::string sibling = replaced_suffix(name, "_diff.bin", other);
            if (!sibling.empty()) dt = usable_sample_interval(dir / sibling);
        }
        const std::vector<double> diff = differential_samples(dp, dn);
        saved.ok = formats::save_voltage_data_to_bin(diff, bin_path, dt);
        saved.samples = diff.size();
        if (saved.ok && csv) {
            saved.csv = formats::save_voltage_data_to_csv(diff, dir / (stem + ".csv"));
            if (!saved.csv) util::warning("电压CSV文件保存失败:", (dir / (stem + ".csv")));
        }
        saved.dp = std::move(dp);
        saved.dn = std::move(dn);
        return saved;
    };
    Saved saved = co_await util::offload(std::move(job));
    if (!saved.ok) throw std::runtime_error("差分波形保存失败: " + bin_path.string());
    util::info("差分波形已保存:", bin_path);
    wrote(bin_path, CapturedKind::waveform, saved.samples);
    if (saved.csv) wrote(dir / (stem + ".csv"), CapturedKind::voltage_csv, saved.samples);
    // Moving the samples out left both optionals set. Clearing them makes another SAVEDIFF refuse
    // until a new pair has been read.
    run_.dp.reset();
    run_.dn.reset();
}

asio::awaitable<void> CaptureSteps::read_picture(std::string name) {
    const fs::path path = path_for(settings_.image_dir, name);
    const std::string description = "屏幕截图 " + name;
    // No retry, because the requery in read_block sends the waveform query, whose answer would be
    // samples and not an image. A screenshot that brings no data is skipped with a warning and
    // does not end the run.
    auto data = co_await read_block(description, false, SCREEN_IMAGE_TIMEOUT);
    if (!data) {
        util::warning(description, "没有数据，跳过");
        co_return;
    }
    auto job = [bytes = std::move(*data), path] {
        fs::create_directories(path.parent_path());
        // The view carries its length, so zero bytes inside the image do not end it early.
        util::write_text_file_atomic(
            path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    co_await util::offload(std::move(job));
    wrote(path, CapturedKind::picture);
    util::info("屏幕截图已保存:", path);
}

asio::awaitable<void> CaptureSteps::read_value(std::string name) {
    const fs::path path = path_for(settings_.waveform_dir, name);
    const std::string reply = co_await read_text();
    // A measurement the instrument could not make is not a value to keep.
    const std::string value = value_file_text(reply);
    // Only the first field is tested: "1.2,3.4" is judged by "1.2". Without a comma find gives
    // npos and the whole text is taken. The refusal quotes at most 40 characters.
    if (util::is_no_value_text(value.substr(0, value.find(',')))) {
        throw CaptureRefusal({"instrument_no_value", {{"value", value.substr(0, 40)}}},
                             name + " 没有测量值: " + value);
    }
    auto job = [reply, path] { return write_value_file(path, reply); };
    if (!co_await util::offload(std::move(job))) {
        throw std::runtime_error("测量值文件写入失败: " + path.string());
    }
    wrote(path, CapturedKind::value);
}

namespace {

// A trace's values that the station can use: some, and every one a number.
void check_trace_values(std::span<const double> values, const std::string& what) {
    // Both checks run before the file is written, so a refused trace leaves no new file behind.
    if (values.empty()) throw CaptureRefusal({"capture_empty_trace", {}}, what + " 没有数据");
    for (double v : values) {
        if (util::is_no_value(v)) {
            throw CaptureRefusal({"instrument_no_value", {{"value", util::full_precision(v)}}},
                                 what + " 含有无效值");
        }
    }
}

}  // namespace

// Saves an S11 trace and keeps both columns for write_touchstone. They are checked apart, as an
// invalid value may sit in just one of them. run_ changes only after the file was written.
asio::awaitable<void> CaptureSteps::read_s_data(std::string name) {
    const fs::path path = path_for(settings_.waveform_dir, name);
    const std::string reply = co_await read_text();
    auto job = [reply, path, name] {
        S11Data s11 = parse_s11_reply(reply);
        check_trace_values(s11.real, "S11 " + name);
        check_trace_values(s11.imag, "S11 " + name);
        if (!write_s11_csv(path, s11)) {
            throw std::runtime_error("S11数据文件写入失败: " + path.string());
        }
        return s11;
    };
    S11Data s11 = co_await util::offload(std::move(job));
    wrote(path, CapturedKind::s11_csv, s11.real.size());
    run_.s11_real = std::move(s11.real);
    run_.s11_imag = std::move(s11.imag);
}

// Saves the frequency axis that write_touchstone later joins with the S11 columns by index, so
// both must come from the same sweep.
asio::awaitable<void> CaptureSteps::read_x_values(std::string name) {
    const fs::path path = path_for(settings_.waveform_dir, name);
    const std::string reply = co_await read_text();
    auto job = [reply, path, name] {
        std::vector<double> frequencies = parse_frequency_reply(reply);
        check_trace_values(frequencies, "频率 " + name);
        if (!write_frequency_csv(path, frequencies)) {
            throw std::runtime_error("频率数据文件写入失败: " + path.string());
        }
        return frequencies;
    };
    run_.frequencies = co_await util::offload(std::move(job));
    wrote(path, CapturedKind::frequency_csv, run_.frequencies->size());
}

asio::awaitable<void> CaptureSteps::read_rsa_data(std::string name) {
    // The file is always a CSV, whatever extension the script gives: "trace.bin" becomes
    // "trace.csv".
    const fs::path path = path_for(settings_.waveform_dir, stem_of(name) + ".csv");
    std::string reply = co_await read_text();
    // An empty reply gets one second chance, and only a second empty one is refused. A reply with
    // text but no usable pair is not queried again; check_trace_values refuses it later.
    if (is_empty_trace_reply(reply)) {
        util::warning("频谱数据为空，重新查询 :FETC:SAN1?");
        co_await requery(":FETC:SAN1?");
        reply = co_await read_text();
    }
    report(65, "waveform_data_read_complete");
    if (is_empty_trace_reply(reply)) {
        throw CaptureRefusal({"capture_empty_trace", {}}, "频谱数据重新查询后仍为空: " + name);
    }
    const fs::path parameters = settings_.rsa_parameter_file;
    struct Parsed {
        std::vector<double> frequencies, amplitudes;
    };
    auto parse_job = [reply, name] {
        Parsed parsed;
        for (const TracePoint& p : parse_rsa_trace(reply)) {
            parsed.frequencies.push_back(p.frequency);
            parsed.amplitudes.push_back(p.amplitude);
        }
        check_trace_values(parsed.frequencies, "频谱 " + name);
        check_trace_values(parsed.amplitudes, "频谱 " + name);
        return parsed;
    };
    // Parsing is a job of its own so that the point count can be taken before the vectors move
    // into the save job, and progress reported in between.
    Parsed parsed = co_await util::offload(std::move(parse_job));
    const std::size_t points = parsed.frequencies.size();
    report(70, "data_processing_complete");
    // The parameter file records what the analyzer says it measured with.
    auto save_job = [parsed = std::move(parsed), path, parameters, session = session_] {
        // Queried once the trace reply has been read and accepted, so a refused trace costs no
        // further queries and leaves the parameter file alone.
        const AnalyzerSettings read = SignalAnalyzer(session).read_settings();
        const formats::RsaParameters recorded{read.center_hz, read.span_hz,       read.rbw_hz,
                                              read.points,    read.average_count, read.trace_mode};
        return formats::save_rsa_data(parsed.frequencies, parsed.amplitudes, path, recorded,
                                      parameters);
    };
    if (!co_await util::offload(std::move(save_job))) {
        throw std::runtime_error("频谱数据文件保存失败: " + path.string());
    }
    wrote(path, CapturedKind::trace, points);
    // An empty path means that no parameter file was asked for, so none is listed.
    if (!parameters.empty()) wrote(parameters, CapturedKind::analyzer_settings);
    report(75, text("rsa_waveform_file_saved"));
}

// Missing input is no error here: a run without an S11 trace, a frequency axis or a target path
// simply gets no Touchstone file.
asio::awaitable<void> CaptureSteps::write_touchstone() {
    if (!run_.frequencies || !run_.s11_real || !run_.s11_imag || !run_.touchstone_path) co_return;
    // The shortest column sets the point count: 201 frequencies with 200 S11 pairs give 200.
    // Lengths can differ because the parsers skip unreadable values one by one.
    const std::size_t n =
        std::min({run_.frequencies->size(), run_.s11_real->size(), run_.s11_imag->size()});
    if (n != run_.frequencies->size() || n != run_.s11_real->size() || n != run_.s11_imag->size()) {
        util::warning("频率与S11数据长度不同，截为", n, "点");
    }
    // The job takes copies, so run_ still holds the trace after the file is written.
    auto job = [f = *run_.frequencies, re = *run_.s11_real, im = *run_.s11_imag,
                path = *run_.touchstone_path, analyzer = settings_.instrument_identity] {
        return formats::write_touchstone_file(path, f, re, im, analyzer);
    };
    // The return loss reads this file: a run that could not write it must not
    // leave an earlier one to be read instead.
    if (!co_await util::offload(std::move(job)))
        throw std::runtime_error("Touchstone文件保存失败: " + run_.touchstone_path->string());
    wrote(*run_.touchstone_path, CapturedKind::touchstone, n);
    util::info("Touchstone文件已保存:", *run_.touchstone_path);
}

}  // namespace kesta::instruments::capture
