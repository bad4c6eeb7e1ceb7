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

#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/config_values.hpp"
#include "config/constants.hpp"
#include "config/item_tree.hpp"
#include "config/numeric_settings.hpp"
#include "instruments/offline_paths.hpp"
#include "instruments/script_executor.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "sequencer/test_manager.hpp"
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
    util::Json details = util::Json::object();
};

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
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    bool setup_only = false, save_only = false, grouped = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto take = [&]() {
            if (value) return *value;
            if (i + 1 >= argc) throw Refusal{arg + " needs a value"};
            return std::string(argv[++i]);
        };
        if (arg == "--pattern" || arg == "--patterns") {
            if (!o.patterns.empty()) throw Refusal{"give --pattern or --patterns once"};
            o.patterns = split_patterns(take());
            grouped = arg == "--patterns";
        } else if (arg == "--setup-only" && !value) {
            setup_only = true;
        } else if (arg == "--save-only" && !value) {
            save_only = true;
        } else if (arg == "--prepare" && !value) {
            o.prepare = true;
        } else if (arg == "--format") {
            o.format = take();
        } else {
            throw Refusal{"unknown argument " + arg};
        }
    }
    if (o.patterns.empty()) throw Refusal{"--pattern or --patterns is required"};
    if (setup_only && save_only) throw Refusal{"--setup-only and --save-only exclude each other"};
    if (setup_only && o.prepare) throw Refusal{"--prepare prepares a save: not with --setup-only"};
    if (o.format != "json" && o.format != "text") {
        throw Refusal{"--format must be json or text, not " + o.format};
    }
    for (const auto& p : o.patterns) {
        if (!config::is_code_pattern(p)) throw Refusal{"unknown pattern " + p};
    }
    if (!grouped && o.patterns.size() != 1) throw Refusal{"--pattern takes one pattern"};
    if (grouped) {
        if (o.patterns.size() != 2) throw Refusal{"--patterns takes two patterns"};
        const auto a = config::parse_pattern(o.patterns[0]);
        const auto b = config::parse_pattern(o.patterns[1]);
        if (a->test_type != b->test_type || a->pair == b->pair) {
            throw Refusal{"--patterns needs one test type on two pairs"};
        }
    }
    o.setup = !save_only;
    o.save = !setup_only;
    return o;
}

// The files a capture writes, with their modification times, to tell which
// ones a run wrote: the capture folders and the spectrum analyzer's
// parameter file.
std::map<fs::path, fs::file_time_type> capture_files(const config::ConfigStore& store) {
    std::map<fs::path, fs::file_time_type> files;
    std::error_code ec;
    for (const auto& dir : {store.path_of(config::PROJECT_WAVEFORM_DIR),
                            store.path_of(config::PROJECT_REPORT_DATA_DIR)}) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec)) files[it->path()] = it->last_write_time(ec);
        }
    }
    const fs::path parameters = store.path_of(config::RSA_PARAMETERS_FILE);
    if (fs::is_regular_file(parameters, ec))
        files[parameters] = fs::last_write_time(parameters, ec);
    return files;
}

// One step's capture as the station runs it, through the sequencer's own
// executor and instrument sessions.
class CaptureJob {
  public:
    CaptureJob(config::ConfigStore& store, Options options)
        : store_(store), options_(std::move(options)), manager_(store) {
        executor_ = &sequencer::use_instrument_scripts(manager_);
        take_settings();
        build_step();
    }

    sequencer::TestManager& manager() { return manager_; }

    asio::awaitable<void> run() {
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
            const char* key = rsa       ? "scpi_setup_rsa"
                              : grouped ? "scpi_setup_multi_pair"
                                        : "scpi_setup";
            co_await script(key, false, false);
        }
        if (options_.save) {
            // What the operator and the page do before a save.
            if (instruments._is_return_loss_pattern(pattern)) {
                for (const char* key :
                     {"scpi_open_calibration", "scpi_short_calibration", "scpi_load_calibration"}) {
                    co_await script(key, false, false);
                }
                auto& session = manager_.session();
                session.open_calibration_done = session.short_calibration_done =
                    session.load_calibration_done = true;
            }
            if (instruments._is_auto_awg(pattern, instruments.awg_type)) {
                co_await script(rsa ? "scpi_setup_awg_qx_rsa" : "scpi_setup_awg_qx", true, false);
                instruments.awg_voltage = config::DEFAULT_AWG_VOLTAGE;
            }
            if (options_.prepare) co_await prepare(pattern, rsa);
            const char* key = rsa       ? "scpi_save_rsa"
                              : grouped ? "scpi_save_multi_pair"
                                        : "scpi_save";
            co_await script(key, false, true);
            record_offline_paths();
        }
    }

    util::Json summary(const std::map<fs::path, fs::file_time_type>& before) const {
        util::Json files = util::Json::array();
        for (const auto& path : written_since(before))
            files.push_back(path.string());
        util::Json offline = util::Json::object();
        const util::Json data = store_.load_offline_data();
        for (const auto& pattern : options_.patterns) {
            const auto pair = config::extract_pair_from_pattern_name(pattern);
            if (pair && data.contains(*pair)) offline[*pair] = data[*pair];
        }
        util::Json out = {{"status", "success"}, {"patterns", options_.patterns},
                          {"device", device_},   {"scripts", scripts_},
                          {"files", files},      {"offline", offline}};
        for (const auto& [key, value] : prepared_.items())
            out[key] = value;
        return out;
    }

    const util::Json& prepared() const { return prepared_; }

    std::vector<fs::path> written_since(
        const std::map<fs::path, fs::file_time_type>& before) const {
        std::vector<fs::path> out;
        for (const auto& [path, time] : capture_files(store_)) {
            const auto it = before.find(path);
            if (it == before.end() || it->second != time) out.push_back(path);
        }
        return out;
    }

  private:
    // What the station's save runs before its save script, with each outcome
    // kept for the summary line.
    asio::awaitable<void> prepare(const std::string& pattern, bool rsa) {
        auto& instruments = manager_.instruments();
        if (!instruments._is_return_loss_pattern(pattern) && !rsa) {
            const instruments::ScalingOutcome scaling =
                co_await manager_._auto_adjust_vertical_settings(pattern);
            // A failed scaling is only logged, as in the station: the save goes on.
            prepared_["scaling"] = scaling.success;
            prepared_["scaling_settings"] = scaling.to_json()["written"];
        }
        if (pattern.find("_NONLINEAR") == std::string::npos) co_return;

        const char* peak_key = rsa ? "scpi_grab_peak_rsa" : "scpi_grab_peak";
        util::Json peak = executor_->_get_commands_for_step(peak_key);
        if (!peak.is_array() || peak.empty()) {
            throw Refusal{std::string("no ") + peak_key + " script for " + pattern, prepared_};
        }
        // Two statements: g++ 12 destroys an awaited result in a conditional twice.
        sequencer::DisturberOutcome outcome;
        if (instruments._is_auto_awg(pattern, instruments.awg_type)) {
            outcome = co_await manager_.disturber().adjust(pattern, std::move(peak));
        } else {
            outcome = co_await manager_.disturber().check_once(pattern, instruments.awg_voltage,
                                                               std::move(peak));
        }
        prepared_["disturber"] = outcome.passed ? "passed" : "failed";
        prepared_["disturber_voltage_V"] =
            outcome.voltage_V ? util::Json(*outcome.voltage_V) : util::Json(nullptr);
        prepared_["disturber_attempts"] = outcome.attempts;
        prepared_["disturber_checks"] = outcome.checks;
        if (outcome.notice) prepared_["disturber_notice"] = *outcome.notice;
        if (outcome.last_check) prepared_["disturber_check"] = outcome.last_check->to_json();
        if (outcome.proposed_voltage_V) {
            const double mV = *outcome.proposed_voltage_V * 1000.0;
            prepared_["proposed_voltage_mV"] = mV;
            std::cout << "set the function generator to " << util::full_precision(mV)
                      << " mV, then run again" << std::endl;
        }
        if (!outcome.passed) {
            const std::string why = !outcome.failure.empty() ? outcome.failure
                                    : outcome.last_check && outcome.last_check->error_message
                                        ? *outcome.last_check->error_message
                                        : std::string("its level is off by more than 0.3 dB");
            throw Refusal{"the disturber is not ready: " + why, prepared_};
        }
    }

    // The settings a test start takes from the configuration and the texts.
    void take_settings() {
        const util::Json config = store_.load_config();
        auto& session = manager_.session();
        auto channel = [&](const char* key, const char* fallback) {
            return config::_extract_channel_number(config::text_value(config, key, fallback));
        };
        session.ch_dp_num = channel("pair1_d_plus", "CH1");
        session.ch_dn_num = channel("pair1_d_minus", "CH3");
        session.ch_diff_num = channel("signal_d_diff", "CH1");
        if (session.ch_dp_num.empty() || session.ch_dn_num.empty() || session.ch_diff_num.empty()) {
            throw Refusal{
                "the configuration names no oscilloscope channel for D+, D- or the "
                "differential signal"};
        }
        session.linearity_test_method =
            config::text_value(config, "linearity_test_method", "oscilloscope");
        manager_.instruments().awg_type = config::text_value(config, "awg_type", "QX");
        const util::Json& texts = manager_.texts();
        auto script_of = [&texts](const char* key) {
            const auto it = texts.find(key);
            return it != texts.end() && it->is_array() ? *it : util::Json::array();
        };
        session.default_setup_cmds = script_of("default_scpi_setup");
        session.default_save_cmds = script_of("default_scpi_save");
        session.default_setup_multi_pair_cmds = script_of("default_scpi_setup_multi_pair");
        session.default_save_multi_pair_cmds = script_of("default_scpi_save_multi_pair");
        session.pattern_timestamp.reset();
    }

    void build_step() {
        sequencer::TestStep step;
        step.code_pattern = options_.patterns.front();
        for (auto algorithm : config::algorithms_for_pattern(step.code_pattern))
            step.algorithms.emplace_back(algorithm);
        if (options_.patterns.size() > 1) {
            step.is_grouped = true;
            step.has_group_fields = true;
            step.code_patterns = options_.patterns;
            for (const auto& p : options_.patterns)
                step.pairs.push_back(config::parse_pattern(p)->pair);
            step.test_type = config::parse_pattern(step.code_pattern)->test_type;
            step.channel_mapping = channel_mapping(step.pairs);
        }
        auto& queue = manager_.queue();
        queue.test_queue = {step};
        queue.total_patterns = 1;
        queue.current_pattern_index = 0;
        // Every item of the patterns, selected or not, gets the new paths.
        for (const util::Json* leaf : config::get_all_items(store_.load_items())) {
            const std::string pattern = config::text_value(*leaf, "CodePattern");
            const std::string id = config::item_id_text(*leaf);
            if (id.empty() || std::find(options_.patterns.begin(), options_.patterns.end(),
                                        pattern) == options_.patterns.end()) {
                continue;
            }
            auto& ids = queue.pattern_to_item_ids[pattern];
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }

    // The configured capture group holding both pairs, or the first pair on
    // channel set 1 and the second on channel set 2.
    util::Json channel_mapping(const std::vector<std::string>& pairs) const {
        const util::Json config = store_.load_config();
        for (const auto& group :
             sequencer::TestQueue::_get_tc1_multi_pair_config(config).pair_groups) {
            if (std::all_of(pairs.begin(), pairs.end(), [&](const std::string& p) {
                    return std::find(group.pairs.begin(), group.pairs.end(), p) !=
                           group.pairs.end();
                })) {
                return group.channel_mapping;
            }
        }
        util::Json mapping = util::Json::object();
        mapping["pair_" + pairs[0]] = {
            {"d_plus", config::text_value(config, "pair1_d_plus", "CH1")},
            {"d_minus", config::text_value(config, "pair1_d_minus", "CH3")}};
        mapping["pair_" + pairs[1]] = {
            {"d_plus", config::text_value(config, "pair2_d_plus", "CH2")},
            {"d_minus", config::text_value(config, "pair2_d_minus", "CH4")}};
        return mapping;
    }

    asio::awaitable<void> script(const char* key, bool is_awg, bool required) {
        instruments::ScriptRequest request;
        request.commands = executor_->_get_commands_for_step(key);
        request.pattern_name = options_.patterns.front();
        request.is_awg = is_awg;
        const std::size_t count = request.commands.is_array() ? request.commands.size() : 0;
        if (required && count == 0)
            throw Refusal{std::string("no ") + key + " script for " + options_.patterns.front()};
        const instruments::ScriptRunResult result =
            co_await executor_->_send_scpi_commands(std::move(request));
        scripts_.push_back({{"key", key}, {"commands", count}, {"success", result.success}});
        if (!result.success) {
            throw Refusal{std::string(key) + " script failed: " +
                              (result.failure.empty() ? std::string("see logs/") : result.failure),
                          {{"scripts", scripts_}}};
        }
    }

    void record_offline_paths() {
        const sequencer::TestStep& step = manager_.queue().test_queue.front();
        executor_->offline_paths()._update_offline_data_with_waveform_path(
            step.code_pattern, step.is_grouped, step.pairs, step.channel_mapping,
            step.code_patterns);
    }

    config::ConfigStore& store_;
    Options options_;
    sequencer::TestManager manager_;
    instruments::InstrumentScriptExecutor* executor_ = nullptr;
    std::string device_;
    util::Json scripts_ = util::Json::array();
    util::Json prepared_ = util::Json::object();
};

int refuse(const std::string& reason, const std::string& format,
           const util::Json& details = util::Json::object()) {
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
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << USAGE;
            return 0;
        }
    }
    std::string format = "json";
    try {
        const Options options = parse(argc, argv);
        format = options.format;
        std::error_code ec;
        if (!fs::is_directory(fs::current_path() / config::RESOURCES_DIR, ec)) {
            throw Refusal{"no Resources/ here: run kesta-capture in an installation directory"};
        }
        config::ConfigStore store(fs::current_path());
        config::check_numeric_settings(store);
        const auto before = capture_files(store);
        const auto started = std::chrono::steady_clock::now();
        asio::io_context loop;
        CaptureJob job(store, options);
        job.manager().set_executor(loop.get_executor());
        auto done = asio::co_spawn(loop, job.run(), asio::use_future);
        loop.run();
        // The sessions close whatever the outcome, before the reason is told.
        auto released = asio::co_spawn(loop, job.manager().instruments()._disconnect_all_devices(),
                                       asio::use_future);
        loop.restart();
        loop.run();
        done.get();
        util::Json summary = job.summary(before);
        summary["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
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
            if (summary.contains("disturber")) {
                std::cout << "; disturber " << summary["disturber"].get<std::string>() << " at "
                          << util::dump_json(summary["disturber_voltage_V"], -1) << " V after "
                          << summary["disturber_attempts"] << " attempts";
            }
            std::cout << std::endl;
        }
        return 0;
    } catch (const Refusal& refusal) {
        return refuse(refusal.reason, format, refusal.details);
    } catch (const std::exception& e) {
        return refuse(e.what(), format);
    }
}
