// The shipped scripts run on the simulated lab and the captures they write
// judged by the station's own dispatch: every pattern of the IEEE 10 Gbps
// combination passes with the default device and leaves every error queue
// empty; at every rate each impairment fails exactly its own items.
//
// The scripts are run by a small stand-in for the station's script executor
// (plain commands sent, read pseudo-commands turning the reply before them
// into the station's files with its own parsers and writers), with the
// operator's steps in between: set-up, calibration, disturber adjustment,
// vertical scaling, save. In-process, so it stays quick; acquisitions are
// shortened to a million samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "analysis/algorithm_processor.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/peak_check.hpp"
#include "config/code_patterns.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/touchstone_writer.hpp"
#include "formats/trace_csv.hpp"
#include "instruments/capture/block_parser.hpp"
#include "instruments/capture/capture_conversions.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "tests/unit/script_placeholders.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"

namespace kesta::sim {
namespace {

namespace fs = std::filesystem;
using util::Json;

const Json& texts() {
    static const Json json = *util::read_json_file(source_dir() / "Resources" / "ui_texts.json");
    return json;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool starts_upper(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

struct Rate {
    const char* data_rate;
    const char* protocol;
    double r;
};

// A script of a pattern through its template (the slave pattern through its
// probe or SMA sub-template).
Json script(const std::string& pattern, const std::string& key, bool probe = false) {
    std::string t = texts()["code_pattern_ui"][pattern]["template"];
    if (pattern == "PAIR_D_TM_3_SLAVE") t = texts()[t][probe ? "probe_template" : "sma_template"];
    const Json value = texts()[t].value(key, Json::array());
    std::string dump = value.dump();
    dump = replace_all(dump, "{pair}", std::string(1, pattern[5]));
    return Json::parse(dump);
}

// A numeric reply, as the station reads it; a failure (and 0) when it is none.
double number(SimInstrument& target, const std::string& query) {
    const auto reply = target.execute(query);
    const auto value = reply ? util::parse_decimal(*reply) : std::nullopt;
    if (!value) ADD_FAILURE() << query << " answered " << reply.value_or("nothing");
    return value.value_or(0);
}

class Runner {
  public:
    Runner(SimLab& lab, const fs::path& dir, const Rate& rate)
        : lab_(lab), waveform_(dir / "waveform"), images_(dir / "images"), rate_(rate) {
        fs::create_directories(waveform_);
        fs::create_directories(images_);
    }

    double awg_voltage = 0.3;

    // Runs one script as the executor does; with `differential`, D+ and D-
    // still held at the end become the pattern's differential file.
    void run(const Json& commands, SimInstrument& target, const std::string& pattern,
             bool differential = true) {
        dp_.clear();
        dn_.clear();
        s11_ = {};
        freq_.clear();
        touchstone_.clear();
        std::string pending;
        for (const auto& element : commands) {
            const std::string command = element.get<std::string>();
            const std::string arg = command.substr(command.find(':') + 1);
            const std::string name = replace_all(arg, "{code_pattern}", pattern);
            if (starts_upper(command, "READWAVEDATA:")) {
                (arg == "dp" ? dp_ : dn_) = volts(pending, target);
            } else if (starts_upper(command, "READWAVE:")) {
                auto v = volts(pending, target);
                const double fs = number(target, ":ACQuire:SRATe?");
                ASSERT_TRUE(formats::save_voltage_data_to_bin(v, waveform_ / name, 1 / fs));
                if (name.find("dp") != std::string::npos)
                    dp_ = std::move(v);
                else if (name.find("dn") != std::string::npos)
                    dn_ = std::move(v);
            } else if (starts_upper(command, "READPICTURE:")) {
                const auto block = parse_block(pending);
                ASSERT_GT(block.size(), 8u);
                EXPECT_EQ(std::string(block.begin() + 1, block.begin() + 4), "PNG");
                std::ofstream(images_ / replace_all(name, "{timestamp}", "TS"), std::ios::binary)
                    .write(reinterpret_cast<const char*>(block.data()), block.size());
            } else if (starts_upper(command, "READVALUE:")) {
                std::ofstream(waveform_ / name) << instruments::capture::value_file_text(pending);
            } else if (starts_upper(command, "READSDATA:")) {
                s11_ = instruments::capture::parse_s11_reply(pending);
                touchstone_ = pattern + "_TS.s2p";
            } else if (starts_upper(command, "READXVALUES:")) {
                freq_ = instruments::capture::parse_frequency_reply(pending);
                touchstone_ = pattern + ".s2p";
            } else if (starts_upper(command, "READ_RSA_DATA:")) {
                const auto trace = instruments::capture::parse_rsa_trace(pending);
                std::vector<double> f, a;
                for (const auto& p : trace) {
                    f.push_back(p.frequency);
                    a.push_back(p.amplitude);
                }
                ASSERT_TRUE(formats::save_rsa_data(
                    f, a, waveform_ / (name.substr(0, name.rfind('.')) + ".csv")));
            } else if (starts_upper(command, "WAIT_VNA_DONE")) {
                wait(target, ":SENSe1:AVERage:CURR:COUNt?", ":SENSe1:AVERage:COUNt?");
            } else if (starts_upper(command, "WAIT_RSA_DONE")) {
                wait(target, ":AVER:COUN:CURR?", ":AVER:COUN?");
            } else if (starts_upper(command, "DELAY:") || starts_upper(command, "SAVEDIFF:")) {
                ADD_FAILURE() << "not used by single-pair scripts: " << command;
            } else {
                auto reply = target.execute(fill(command, pattern));
                pending = reply.value_or("");
            }
        }
        if (differential && !dp_.empty() && !dn_.empty()) {
            std::vector<double> diff(dp_.size());
            for (size_t i = 0; i < diff.size(); ++i)
                diff[i] = dp_[i] - dn_[i];
            const double fs = number(target, ":ACQuire:SRATe?");
            ASSERT_TRUE(formats::save_voltage_data_to_bin(diff, waveform_ / (pattern + "_diff.bin"),
                                                          1 / fs));
        }
        if (!s11_.real.empty() && !freq_.empty()) {
            ASSERT_TRUE(formats::write_touchstone_file(waveform_ / touchstone_, freq_, s11_.real,
                                                       s11_.imag));
        }
    }

    // The station's one-pass vertical scaling of the two channels.
    void auto_scale(const std::string& pattern) {
        run(texts()["default_scpi_auto_scale"], lab_.scope(), pattern, false);
        const auto range = [](const std::vector<double>& v) {
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            return std::pair(*lo, *hi);
        };
        const auto [dlo, dhi] = range(dp_);
        const auto [nlo, nhi] = range(dn_);
        const bool use_dp = dhi - dlo >= nhi - nlo;
        const double lo = use_dp ? dlo : nlo, hi = use_dp ? dhi : nhi;
        const double scale = std::clamp((hi - lo) / 7.2, 1e-6, 1.0);
        const double offset = std::clamp(-(hi + lo) / 2, -5.0, 5.0);
        for (const char* ch : {"1", "3"}) {
            lab_.scope().execute(std::string(":CHANnel") + ch + ":SCALe " +
                                 util::full_precision(scale));
            lab_.scope().execute(std::string(":CHANnel") + ch + ":OFFSet " +
                                 util::full_precision(offset));
        }
    }

    // What the operator and the station do for one pattern, then the verdicts.
    std::map<std::string, std::string> capture_and_judge(const std::string& pattern,
                                                         const std::string& method) {
        const bool rl = config::is_return_loss_pattern(pattern);
        const bool rsa = config::is_spectrum_analyzer_pattern(pattern, method);
        const bool nonlinear = pattern.find("NONLINEAR") != std::string::npos;
        SimInstrument& target = rl    ? static_cast<SimInstrument&>(lab_.vna())
                                : rsa ? static_cast<SimInstrument&>(lab_.rsa())
                                      : static_cast<SimInstrument&>(lab_.scope());
        EXPECT_EQ(lab_.control("MODE " + pattern), "OK");
        const std::string s = rsa ? "_rsa" : "";
        run(script(pattern, "scpi_setup" + s), target, pattern);
        if (rl) {
            for (const char* cal :
                 {"scpi_open_calibration", "scpi_short_calibration", "scpi_load_calibration"})
                run(script(pattern, cal), target, pattern);
        }
        if (nonlinear) adjust_disturber(pattern, rsa);
        if (!rl && !rsa) auto_scale(pattern);
        run(script(pattern, "scpi_save" + s), target, pattern);

        // The files the offline data would record, by pattern class.
        std::string file = (waveform_ / (pattern + "_diff.bin")).string();
        if (pattern.find("TM_6_") != std::string::npos)
            file = (waveform_ / (pattern + "_A10ns.txt")).string() + ";" +
                   (waveform_ / (pattern + "_A90ns.txt")).string() + ";" +
                   (images_ / (pattern + "_TS.png")).string();
        if (rl) file = (waveform_ / (pattern + ".s2p")).string();
        if (rsa) file = (waveform_ / (pattern + "_diff.csv")).string();
        analysis::AnalysisContext ctx;
        ctx.eth_type = lab_.bench().rate.eth_type;
        ctx.rate_scale = analysis::rate_scale_for(ctx.eth_type);
        ctx.linearity_method = method;
        ctx.image_dir = images_;
        analysis::FilePaths paths;
        paths.diff = file;
        std::map<std::string, std::string> verdicts;
        for (const auto& algorithm : analysis::algorithms_for_pattern(pattern)) {
            const auto r = analysis::_process_algorithm(algorithm, paths, pattern[5], ctx);
            std::string v = r.status.value_or("");
            for (const auto& i : r.indicators)
                if (i.name == "Jitter Test Result") v = i.value;
            verdicts[algorithm] = v;
        }
        return verdicts;
    }

  private:
    // The generator loop of a station-driven disturber: read, check, correct.
    void adjust_disturber(const std::string& pattern, bool rsa) {
        const std::string s = rsa ? "_rsa" : "";
        awg_voltage = 0.3;
        run(script(pattern, "scpi_setup_awg_qx" + s), lab_.awg(), pattern);
        const int dt = pattern[pattern.find("_P") + 2] - '0';
        for (int attempt = 1; attempt <= 4; ++attempt) {
            const auto read = script(pattern, "scpi_awg_qx_read_voltage" + s);
            const double present = number(lab_.awg(), read[0].get<std::string>());
            lab_.scope().execute(":RUN");
            run(script(pattern, "scpi_grab_peak" + s),
                rsa ? static_cast<SimInstrument&>(lab_.rsa()) : lab_.scope(), pattern);
            const auto check = analysis::check_peak_file_for_pattern(pattern, dt, waveform_,
                                                                     present, rsa, rate_.data_rate);
            if (check.check_passed) {
                EXPECT_GE(attempt, 2) << pattern << ": 0.3 V should not be right";
                return;
            }
            ASSERT_TRUE(check.ideal_voltage_V) << pattern << " " << check.to_json().dump();
            awg_voltage = *check.ideal_voltage_V;
            run(script(pattern, "scpi_awg_qx_write_voltage" + s), lab_.awg(), pattern);
        }
        ADD_FAILURE() << pattern << ": disturber never within tolerance";
    }

    std::string fill(std::string command, const std::string& pattern) {
        for (const auto& [from, to] : script_placeholder_values(rate_.r, pattern, awg_voltage))
            command = replace_all(command, from, to);
        // Long records are the scripts' own; here a million samples do.
        if (starts_upper(command, ":ACQUIRE:POINTS 4000000")) command = ":ACQuire:POINts 1000000";
        return command;
    }

    static std::vector<std::uint8_t> parse_block(const std::string& reply) {
        return instruments::capture::_parse_tmc_header(
                   std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()),
                   "block")
            .data;
    }

    std::vector<double> volts(const std::string& reply, SimInstrument& target) {
        const auto block = parse_block(reply);
        auto q = [&](const char* query) { return number(target, query); };
        return instruments::capture::codes_to_volts(
            block,
            {q(":WAVeform:YINCrement?"), q(":WAVeform:YORigin?"), q(":WAVeform:YREFerence?")});
    }

    void wait(SimInstrument& target, const char* done, const char* required) {
        for (int i = 0; i < 50; ++i) {
            if (number(target, done) >= number(target, required)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "averaging never completed";
    }

    SimLab& lab_;
    fs::path waveform_, images_;
    Rate rate_;
    std::vector<double> dp_, dn_, freq_;
    instruments::capture::S11Data s11_;
    std::string touchstone_;
};

std::map<std::string, Identity> identities() {
    std::map<std::string, Identity> ids;
    for (const char* k : {"scope", "vna", "rsa", "awg"})
        ids[k] = {"KESTA", "M", "S", "1"};
    return ids;
}

void expect_no_errors(SimLab& lab, const std::string& where) {
    for (const char* kind : {"scope", "vna", "rsa", "awg"})
        for (const auto& e : lab.instrument(kind)->errors())
            ADD_FAILURE() << where << ": " << kind << " " << e.text() << " after " << e.command;
}

TEST(ScriptedBench, EveryIeeePatternPassesWithTheDefaultDeviceAndNoInstrumentComplains) {
    TempDir dir;
    SimLab lab(identities(), 5);
    const Rate rate{"10Gbps", "IEEE", 10};
    Runner runner(lab, dir.path(), rate);
    runner.run(texts()["START_TEST_SCPI_TEMPLATE"], lab.scope(), "");
    for (auto p : config::CODE_PATTERNS) {
        const std::string pattern(p);
        for (const auto& [algorithm, verdict] : runner.capture_and_judge(pattern, "oscilloscope"))
            EXPECT_EQ(verdict, "PASS") << pattern << " " << algorithm;
        expect_no_errors(lab, pattern);
    }
    // The spectrum-analyzer method of the linearity patterns.
    for (const char* pattern : {"PAIR_A_TM_4_P1", "PAIR_B_TM_4_P5", "PAIR_C_TM_4_P2_NONLINEAR"}) {
        for (const auto& [algorithm, verdict] :
             runner.capture_and_judge(pattern, "spectrum_analyzer"))
            EXPECT_EQ(verdict, "PASS") << pattern << " (analyzer) " << algorithm;
        expect_no_errors(lab, pattern);
    }
}

TEST(ScriptedBench, EachImpairmentFailsExactlyItsItemsAtEveryRate) {
    struct Impaired {
        const char* pattern;
        const char* impairment;  // on the pattern's pair
        std::set<std::string> failing;
    };
    const std::vector<Rate> rates = {
        {"10Gbps", "IEEE", 10}, {"5Gbps", "NBase-T", 5}, {"2.5Gbps", "NBase-T", 2.5}};
    for (const auto& rate : rates) {
        // 8 ps of period jitter is inside the 10 ps limit of the 2.5 Gbps types.
        const bool jitter_fails = rate.r > 2.5;
        const std::vector<Impaired> cases = {
            {"PAIR_A_TM_2_MASTER", "ppm=60", {"TX_CLOCK_FREQ"}},
            {"PAIR_B_TM_2_MASTER", "jitter_ps=8",
             jitter_fails ? std::set<std::string>{"TX_TIMING_JITTER_MASTER"}
                          : std::set<std::string>{}},
            {"PAIR_C_TM_6_POSITIVE", "droop_pct=14", {"MAXIMUM_OUTPUT_DROOP"}},
            {"PAIR_D_TM_6_NEGATIVE", "droop_pct=14", {"MAXIMUM_OUTPUT_DROOP"}},
            {"PAIR_A_TM_5", "psd_offset_db=6", {"TX_POWER_SPECTRAL_DENSITY", "POWER_LEVEL"}},
            {"PAIR_B_TM_4_P1", "imd_dbc=-40", {"TWO_TONE_FREQ_P1"}},
            {"PAIR_C_TM_4_P1_NONLINEAR", "imd_dbc=-40", {"TWO_TONE_FREQ_P1_NONLINEAR"}},
            {"PAIR_D_TM_5_RL", "rl_margin_db=-3", {"MDI_RETURN_LOSS"}},
            {"PAIR_D_TM_3_SLAVE", "slave_jitter_ps=8",
             jitter_fails ? std::set<std::string>{"TX_TIMING_JITTER_SLAVE"}
                          : std::set<std::string>{}},
            // The same pattern types on an unimpaired pair pass.
            {"PAIR_B_TM_5", "", {}},
            {"PAIR_C_TM_2_MASTER", "", {}},
        };
        TempDir dir;
        SimLab lab(identities(), 9);
        ASSERT_EQ(lab.control(std::string("RATE ") + rate.data_rate + "," + rate.protocol), "OK");
        Runner runner(lab, dir.path(), rate);
        runner.run(texts()["START_TEST_SCPI_TEMPLATE"], lab.scope(), "");
        for (const auto& c : cases) {
            if (*c.impairment) {
                ASSERT_EQ(lab.control(std::string("IMPAIR ") + c.pattern[5] + ":" + c.impairment),
                          "OK");
            }
            for (const auto& [algorithm, verdict] :
                 runner.capture_and_judge(c.pattern, "oscilloscope"))
                EXPECT_EQ(verdict, c.failing.count(algorithm) ? "FAIL" : "PASS")
                    << rate.data_rate << " " << c.pattern << " " << c.impairment << " "
                    << algorithm;
        }
        expect_no_errors(lab, rate.data_rate);
    }
}

}  // namespace
}  // namespace kesta::sim
