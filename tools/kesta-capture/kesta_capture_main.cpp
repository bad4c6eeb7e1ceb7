// kesta-capture: runs one step's set-up and save scripts against the
// configured instruments of the installation in the working directory, as
// the station does for that step, and records the offline paths. Exit 0 when
// the scripts succeeded, 2 with a one-line reason when not.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/capture_folders.hpp"
#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/numeric_settings.hpp"
#include "instruments/offline_paths.hpp"
#include "instruments/script_executor.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/test_manager.hpp"
#include "util/command_line.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kesta;

namespace {

constexpr const char* USAGE =
    "usage: kesta-capture (--pattern PAIR_A_TM_5 | --patterns PAIR_A_TM_5,PAIR_B_TM_5)\n"
    "                     [--setup-only | --save-only] [--prepare] [--format json|text]\n"
    "Runs in an installation directory (Resources/, project/) against the instruments\n"
    "its configuration names. --patterns captures two pairs of one test type together\n"
    "on the channel sets of the configuration. --prepare runs before the save what the\n"
    "station's save runs first: the vertical scaling of an oscilloscope pattern, and for\n"
    "a non-linearity pattern the disturber adjustment (QX generator) or its one-time\n"
    "check (any other generator, whose proposed voltage is printed); a disturber that\n"
    "is not at its level ends the run before the save.\n";

// A reason for exit status 2, with what the run found before it.
struct Refusal {
    std::string reason;
    // refuse() copies these members to the top level of the JSON error line, where a member called
    // "status" or "reason" would replace the standard one.
    util::Json details = util::Json::object();
};

// Both steps run by default; parse() turns off at most one of them, because it refuses the two
// exclusive switches together.
struct Options {
    std::vector<std::string> patterns;
    bool setup = true;
    bool save = true;
    bool prepare = false;
    std::string format = "json";
};

std::vector<std::string> split_patterns(const std::string& list) {
    std::vector<std::string> out;
    for (std::string_view part : util::split(list, ',')) {
        part = util::trim(part);
        // Empty parts are dropped, so a trailing comma does no harm, and a value of nothing but
        // commas counts as no pattern given.
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

// Absent for --help.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    bool setup_only = false, save_only = false, grouped = false;
    // Builds the handler for both pattern options. A handler answers an empty string when it
    // accepts the value and a message when it does not. `together` is captured by value because
    // the handler outlives this call.
    const auto patterns = [&](bool together) {
        return [&o, &grouped, together](std::string_view value) {
            if (!o.patterns.empty()) return std::string("give --pattern or --patterns once");
            o.patterns = split_patterns(std::string(value));
            grouped = together;
            return std::string();
        };
    };
    const auto flag = [](bool& set) {
        // The reference leads to the caller's own variable, not to this parameter, so it stays
        // valid for as long as parse() runs.
        return [&set](std::string_view) {
            set = true;
            return std::string();
        };
    };
    const std::vector<util::Option> table{
        {"--pattern", "PATTERN", "", patterns(false)},
        {"--patterns", "PATTERN,PATTERN", "", patterns(true)},
        {"--setup-only", "", "", flag(setup_only)},
        {"--save-only", "", "", flag(save_only)},
        {"--prepare", "", "", flag(o.prepare)},
        {"--format", "json|text", "",
         [&o](std::string_view value) {
             o.format = std::string(value);
             return std::string();
         }},
    };
    const util::CommandLineRead read = util::read_command_line(argc, argv, table);
    // Help is looked at first, so it is answered even if the read also reports an error.
    if (read.help) return std::nullopt;
    if (read.error) throw Refusal{util::tool_usage_error_text(*read.error)};
    if (o.patterns.empty()) throw Refusal{"--pattern or --patterns is required"};
    if (setup_only && save_only) throw Refusal{"--setup-only and --save-only exclude each other"};
    if (setup_only && o.prepare) throw Refusal{"--prepare prepares a save: not with --setup-only"};
    if (o.format != "json" && o.format != "text") {
        throw Refusal{"--format must be json or text, not " + o.format};
    }
    // This has to precede the group check below, which dereferences the parsed patterns without
    // testing them.
    for (const auto& p : o.patterns) {
        if (!config::is_code_pattern(p)) throw Refusal{"unknown pattern " + p};
    }
    // A comma list is split for either option, so "--pattern PAIR_A_TM_5,PAIR_B_TM_5" arrives here
    // with two patterns and is refused.
    if (!grouped && o.patterns.size() != 1) throw Refusal{"--pattern takes one pattern"};
    if (grouped) {
        if (o.patterns.size() != 2) throw Refusal{"--patterns takes two patterns"};
        const auto a = config::parse_pattern(o.patterns[0]);
        const auto b = config::parse_pattern(o.patterns[1]);
        // PAIR_A_TM_5 with PAIR_B_TM_5 passes; the same pattern given twice fails, because its
        // pair is equal.
        if (a->test_type != b->test_type || a->pair == b->pair) {
            throw Refusal{"--patterns needs one test type on two pairs"};
        }
    }
    // The switches cross over: saving only means no set-up, and the reverse. With neither given,
    // both stay true.
    o.setup = !save_only;
    o.save = !setup_only;
    return o;
}

// One step's capture as the station runs it, through the sequencer's own
// executor and instrument sessions.
class CaptureJob {
  public:
    CaptureJob(config::ConfigStore& store, Options options)
        : store_(store), options_(std::move(options)), manager_(store) {
        executor_ = &sequencer::use_instrument_scripts(manager_);
        // A configuration the station would not accept ends the job here, before run() connects to
        // an instrument.
        if (const auto refusal = manager_.prepare_capture(options_.patterns)) {
            throw Refusal{"the station refuses this configuration: " +
                          sequencer::store_message(store_, refusal->message_key, refusal->params)};
        }
    }

    // main() needs the manager to set the executor before the run and to close the sessions after
    // it.
    sequencer::TestManager& manager() { return manager_; }

    asio::awaitable<void> run() {
        // The first pattern stands for the whole group when instruments and scripts are chosen;
        // that both share one test type was checked in parse().
        const std::string& pattern = options_.patterns.front();
        auto& instruments = manager_.instruments();
        const instruments::PatternConnectResult connected =
            co_await instruments._connect_device_for_pattern(pattern);
        if (!connected.success) {
            throw Refusal{"unreachable instrument: " + connected.failed_device.value_or("?")};
        }
        device_ = instruments._get_device_type(pattern);
        const bool rsa = instruments._is_rsa_pattern(pattern);
        const bool grouped = options_.patterns.size() > 1;
        if (options_.setup) {
            // An RSA pattern uses its own script even when two pairs are captured together. The
            // same precedence holds for the save script.
            const char* key = rsa       ? "scpi_setup_rsa"
                              : grouped ? "scpi_setup_multi_pair"
                                        : "scpi_setup";
            // Not marked as required, so the lack of a set-up script is not by itself a refusal.
            co_await script(key, false, false);
        }
        if (options_.save) {
            // What the operator and the page do before a save.
            if (instruments._is_return_loss_pattern(pattern)) {
                // Each script is awaited before the next begins, and a failing one throws, so the
                // save is not reached after a broken calibration.
                for (const char* key :
                     {"scpi_open_calibration", "scpi_short_calibration", "scpi_load_calibration"}) {
                    co_await script(key, false, false);
                }
            }
            if (instruments._is_auto_awg(pattern)) {
                co_await script(rsa ? "scpi_setup_awg_qx_rsa" : "scpi_setup_awg_qx", true, false);
                // Reached only if the generator's script succeeded, because script() throws
                // otherwise.
                instruments.awg_voltage = config::DEFAULT_AWG_VOLTAGE;
            }
            // Runs after the generator set-up and before the capture folder is made, so a
            // disturber that is not ready leaves no folder behind.
            if (options_.prepare) co_await prepare(pattern, rsa);
            const char* key = rsa       ? "scpi_save_rsa"
                              : grouped ? "scpi_save_multi_pair"
                                        : "scpi_save";
            // As the station's save: a folder of its own, recorded from what it wrote.
            const fs::path folder =
                config::make_capture_folder(store_.path_of(config::PROJECT_WAVEFORM_DIR), pattern);
            try {
                // The save script is required: without commands it is refused before anything is
                // sent.
                captured_ = co_await script(key, false, true, folder);
            } catch (const Refusal&) {
                std::error_code ec;
                // The error code keeps a failed removal from throwing and hiding the refusal that
                // is passed on below.
                fs::remove_all(folder, ec);
                throw;
            }
            record_offline_paths(folder);
        }
    }

    // Meant for after a successful run. "files" lists what all the scripts wrote, set-up included,
    // while "captured" holds the save's files alone.
    util::Json summary() const {
        util::Json files = util::Json::array();
        for (const auto& file : files_)
            files.push_back(file.path.string());
        util::Json captured = util::Json::array();
        for (const auto& file : captured_)
            captured.push_back(file.to_json());
        util::Json out = {{"status", "success"}, {"patterns", options_.patterns},
                          {"device", device_},   {"scripts", scripts_},
                          {"files", files},      {"captured", captured},
                          {"offline", offline_}};
        // Preparation results join the top level only if they were gathered, and main() tests for
        // their presence before it prints them.
        for (const auto& [key, value] : prepared_.items())
            out[key] = value;
        return out;
    }

    const util::Json& prepared() const { return prepared_; }

  private:
    // What the station's save runs before its save script, with each outcome
    // kept for the summary line.
    asio::awaitable<void> prepare(const std::string& pattern, bool rsa) {
        auto& instruments = manager_.instruments();
        // Return loss and RSA patterns skip the scaling, so their summary has no scaling members.
        if (!instruments._is_return_loss_pattern(pattern) && !rsa) {
            const instruments::ScalingOutcome scaling =
                co_await manager_._auto_adjust_vertical_settings(pattern);
            // A failed scaling is only logged, as in the station: the save goes on.
            prepared_["scaling"] = scaling.success;
            prepared_["scaling_settings"] = scaling.to_json()["written"];
        }
        if (pattern.find("_NONLINEAR") == std::string::npos) co_return;

        const char* peak_key = rsa ? "scpi_grab_peak_rsa" : "scpi_grab_peak";
        // The peak script is fetched before the disturber is touched. If it is missing, the
        // refusal still carries the scaling result gathered above.
        util::Json peak = executor_->_get_commands_for_step(
            peak_key, sequencer::script_step_of(manager_.queue().test_queue.front()));
        if (!peak.is_array() || peak.empty()) {
            throw Refusal{std::string("no ") + peak_key + " script for " + pattern, prepared_};
        }
        // Two statements: g++ 12 destroys an awaited result in a conditional twice.
        sequencer::DisturberOutcome outcome;
        if (instruments._is_auto_awg(pattern)) {
            outcome = co_await manager_.disturber().adjust(pattern, std::move(peak));
        } else {
            // Here run() has not set the voltage, as it does that for the automatic generator
            // only; the check takes the value the instruments already hold.
            outcome = co_await manager_.disturber().check_once(pattern, instruments.awg_voltage,
                                                               std::move(peak));
        }
        prepared_["disturber"] = outcome.passed ? "passed" : "failed";
        // A missing voltage is stored as null rather than left out, so the member is present
        // whenever "disturber" is.
        prepared_["disturber_voltage_V"] =
            outcome.voltage_V ? util::Json(*outcome.voltage_V) : util::Json(nullptr);
        prepared_["disturber_attempts"] = outcome.attempts;
        prepared_["disturber_checks"] = outcome.checks;
        if (outcome.notice) prepared_["disturber_notice"] = *outcome.notice;
        if (outcome.last_check) prepared_["disturber_check"] = outcome.last_check->to_json();
        if (outcome.proposed_voltage_V) {
            // Volts become millivolts: a proposal of 0.25 V is printed as 250. The hint goes to
            // standard output in both formats, ahead of the closing result, so a script should
            // read the JSON from the last line.
            const double mV = *outcome.proposed_voltage_V * 1000.0;
            prepared_["proposed_voltage_mV"] = mV;
            std::cout << "set the function generator to " << util::full_precision(mV)
                      << " mV, then run again" << std::endl;
        }
        if (!outcome.passed) {
            // The most specific reason wins: the outcome's own failure text, then the error of the
            // last check, and only without either the general remark about the level.
            const std::string why = !outcome.failure.empty() ? outcome.failure
                                    : outcome.last_check && outcome.last_check->error_message
                                        ? *outcome.last_check->error_message
                                        : std::string("its level is off by more than 0.3 dB");
            throw Refusal{"the disturber is not ready: " + why, prepared_};
        }
    }

    // Runs the step's script `key`; answers the files it wrote.
    asio::awaitable<std::vector<instruments::capture::CapturedFile>> script(
        const char* key, bool is_awg, bool required,
        std::optional<fs::path> capture_dir = std::nullopt) {
        instruments::ScriptRequest request;
        // Set before the commands are looked up, because the next line dereferences it.
        request.step = sequencer::script_step_of(manager_.queue().test_queue.front());
        request.commands = executor_->_get_commands_for_step(key, *request.step);
        request.pattern_name = options_.patterns.front();
        request.is_awg = is_awg;
        request.capture_dir = std::move(capture_dir);
        // Counted now, since the request is moved into the executor below and its commands cannot
        // be relied on afterwards. Anything but an array counts as zero.
        const std::size_t count = request.commands.is_array() ? request.commands.size() : 0;
        if (required && count == 0)
            throw Refusal{std::string("no ") + key + " script for " + options_.patterns.front()};
        instruments::ScriptRunResult result =
            co_await executor_->_send_scpi_commands(std::move(request));
        // Recorded before the success test, so the details of a refusal list the failed script
        // together with those that ran before it.
        scripts_.push_back({{"key", key}, {"commands", count}, {"success", result.success}});
        if (!result.success) {
            throw Refusal{std::string(key) + " script failed: " +
                              (result.failure.empty() ? std::string("see logs/") : result.failure),
                          {{"scripts", scripts_}}};
        }
        // The files are copied into the job's full list first; only then may the result's own list
        // be moved out to the caller.
        files_.insert(files_.end(), result.files.begin(), result.files.end());
        co_return std::move(result.files);
    }

    // The save's files in offline.json, as the station records them; a
    // capture that wrote too little records nothing and is refused.
    void record_offline_paths(const fs::path& folder) {
        // Works on captured_, so run() must have assigned the save's files before calling this.
        auto recorded = manager_.offline_record(manager_.queue().test_queue.front(), captured_);
        if (!recorded.missing.empty()) {
            std::error_code ec;
            fs::remove_all(folder, ec);
            throw Refusal{"the save script wrote no " + util::join(recorded.missing, ", "),
                          {{"scripts", scripts_}}};
        }
        // Reached only with a complete capture, so a refused one leaves the stored offline paths
        // as they were.
        store_.save_offline_data(recorded.data);
        offline_ = std::move(recorded.analysed);
    }

    // Held by reference: the store must outlive the job, which main() ensures by declaring it
    // first.
    config::ConfigStore& store_;
    Options options_;
    sequencer::TestManager manager_;
    instruments::InstrumentScriptExecutor* executor_ = nullptr;
    std::string device_;
    util::Json scripts_ = util::Json::array();
    util::Json prepared_ = util::Json::object();
    // Every file the scripts wrote, and the save's own record.
    std::vector<instruments::capture::CapturedFile> files_, captured_;
    util::Json offline_ = util::Json::object();
};

int refuse(const std::string& reason, const std::string& format,
           const util::Json& details = util::Json::object()) {
    // The reason goes to standard error in either format; the JSON line on standard output is an
    // addition for scripts. The return value is the exit status, so main() can return it directly.
    std::cerr << "kesta-capture: " << reason << "\n";
    if (format == "json") {
        util::Json line = {{"status", "error"}, {"reason", reason}};
        for (const auto& [key, value] : details.items())
            line[key] = value;
        std::cout << util::dump_json(line, -1) << std::endl;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    util::set_log_to_console(false);
    // Stands in until the options are known: if parse() throws, the refusal is also answered as
    // JSON.
    std::string format = "json";
    try {
        const std::optional<Options> read = parse(argc, argv);
        if (!read) {
            std::cout << USAGE;
            return 0;
        }
        const Options& options = *read;
        format = options.format;
        std::error_code ec;
        // Checked before the store is opened, so a wrong working directory gets a plain answer.
        if (!fs::is_directory(fs::current_path() / config::RESOURCES_DIR, ec)) {
            throw Refusal{"no Resources/ here: run kesta-capture in an installation directory"};
        }
        config::ConfigStore store(fs::current_path());
        config::check_numeric_settings(store);
        // The elapsed time covers building the job, the capture and the closing of the sessions,
        // but not the reading of the settings.
        const auto started = std::chrono::steady_clock::now();
        // Declared before the job, so the job is destroyed first, while the loop behind its
        // executor still exists.
        asio::io_context loop;
        CaptureJob job(store, options);
        job.manager().set_executor(loop.get_executor());
        // The future keeps an exception thrown by the coroutine, so loop.run() returns normally
        // and the sessions can still be closed.
        auto done = asio::co_spawn(loop, job.run(), asio::use_future);
        loop.run();
        // The sessions close whatever the outcome, before the reason is told.
        auto released = asio::co_spawn(loop, job.manager().instruments()._disconnect_all_devices(),
                                       asio::use_future);
        // The loop stopped when it ran out of work; without a restart the second run() would
        // return at once and the release would not take place.
        loop.restart();
        loop.run();
        // Rethrows a refusal from the run, so the summary is built for successful captures alone.
        done.get();
        util::Json summary = job.summary();
        summary["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
        // The paths come first, one to a line, in both formats; the result follows as the last
        // line.
        for (const auto& file : summary["files"])
            std::cout << file.get<std::string>() << "\n";
        if (format == "json") {
            std::cout << util::dump_json(summary, -1) << std::endl;
        } else {
            std::cout << "captured " << util::dump_json(summary["patterns"], -1) << " on "
                      << summary["device"].get<std::string>() << ": " << summary["files"].size()
                      << " files, " << summary["elapsed_ms"] << " ms";
            if (summary.contains("scaling")) {
                std::cout << "; scaling "
                          << (summary["scaling"].get<bool>() ? "verified" : "failed");
            }
            // The voltage is printed through the JSON writer because it may be null.
            if (summary.contains("disturber")) {
                std::cout << "; disturber " << summary["disturber"].get<std::string>() << " at "
                          << util::dump_json(summary["disturber_voltage_V"], -1) << " V after "
                          << summary["disturber_attempts"] << " attempts";
            }
            std::cout << std::endl;
        }
        return 0;
    } catch (const Refusal& refusal) {
        // Refusal does not derive from std::exception, so it needs a handler of its own, which
        // also passes on the details.
        return refuse(refusal.reason, format, refusal.details);
    } catch (const std::exception& e) {
        // Other failures, such as file system errors, end with status 2 as well, but have only
        // their message to offer.
        return refuse(e.what(), format);
    }
}
