// The shipped scripts run on the simulated lab and the captures they write
// judged by the station's own dispatch: every pattern of the IEEE 10 Gbps
// combination passes with the default device and leaves every error queue
// empty; at every rate each impairment fails exactly its own items.
//
// The scripts are run by the station's own executor against the simulated
// instruments served on loopback, with the operator's and the save task's
// steps in between: set-up, calibration, disturber adjustment, vertical
// scaling, save. Acquisitions are shortened to a million samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "analysis/algorithm_processor.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/peak_check.hpp"
#include "analysis/peak_list.hpp"
#include "config/code_patterns.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "tests/unit/instruments/script_fixture.hpp"
#include "tests/unit/loopback_hosts.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::sim {
namespace {

namespace fs = std::filesystem;
using util::Json;

const Json& texts() {
    static const Json json = *util::read_json_file(source_dir() / "Resources" / "ui_texts.json");
    return json;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    util::replace_all(text, from, to);
    return text;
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
    // A million samples keep the run short; the scripts' own 4 million are
    // timed by the simulator's benchmark.
    dump = replace_all(dump, ":ACQuire:POINts 4000000", ":ACQuire:POINts 1000000");
    return Json::parse(dump);
}

std::map<std::string, Identity> identities();

// The station's executor on the simulated lab, served on loopback: the
// oscilloscope over a raw socket, the analyzers and the generator over
// VXI-11 on addresses of their own.
class Runner : public instruments::testing::ScriptRunFixture {
  public:
    explicit Runner(const Rate& rate, std::uint64_t seed) : rate_(rate), lab_(identities(), seed) {
        // The simulator's thread is not running yet.
        lab_.control(std::string("RATE ") + rate.data_rate + "," + rate.protocol);
        scope_port_ = serve_socket(sim_.io(), lab_.instrument("scope"), "127.0.0.1", 0);
        portmapper_ = serve_vxi11(sim_.io(), lab_.instrument("vna"), loopback_host(1), 0).first;
        serve_vxi11(sim_.io(), lab_.instrument("rsa"), loopback_host(2), portmapper_);
        serve_vxi11(sim_.io(), lab_.instrument("awg"), loopback_host(3), portmapper_);
        sim_.start();
        ScriptRunFixture::SetUp();
        instruments::ExecutorTimings timings;
        timings.command_pause = std::chrono::milliseconds(0);
        executor_->set_timings(timings);
        sessions_->query_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        util::write_json_file(dir_.path() / "Resources/ui_texts.json", texts());
        context_->texts_value = texts();
        for (const char* key : {"default_scpi_setup", "default_scpi_save",
                                "default_scpi_setup_multi_pair", "default_scpi_save_multi_pair"})
            context_->defaults[key] = texts()[key];
        sessions_->scope.reset();
        sessions_->_scope_session_ip.reset();
        sessions_->vna.reset();
        sessions_->rsa.reset();
        sessions_->awg.reset();
    }
    ~Runner() override {
        run_coroutine(loop_, sessions_->_disconnect_all_devices());
        sim_.stop();
    }
    void TestBody() override {}

    util::Json resources_config() override {
        return {{"scope_port", scope_port_},
                {"vxi11_portmapper_port", portmapper_},
                {"maker_name", "KESTA"},
                {"scpi_command_pause_s", 0}};
    }
    util::Json config() override {
        return {{"scope_ip", "127.0.0.1"},
                {"vna_ip", loopback_host(1)},
                {"rsa_ip", loopback_host(2)},
                {"awg_ip", loopback_host(3)},
                {"data_rate", rate_.data_rate},
                {"protocol", rate_.protocol},
                {"language", "zh"}};
    }

    std::string control(const std::string& line) {
        std::string reply;
        sim_.run_on([&] { reply = lab_.control(line); });
        return reply;
    }
    void expect_no_errors(const std::string& where) {
        sim_.run_on([&] {
            for (const char* kind : {"scope", "vna", "rsa", "awg"})
                for (const auto& e : lab_.instrument(kind)->errors())
                    ADD_FAILURE() << where << ": " << kind << " " << e.text() << " after "
                                  << e.command;
        });
    }

    // One script of the pattern's step, run by the station's executor.
    instruments::ScriptRunResult script_run(const std::string& pattern, const Json& commands,
                                            bool voltages = false, bool is_awg = false) {
        step_ = instruments::ScriptStep{
            pattern, false, {pattern.substr(5, 1)}, Json::object(), {pattern}};
        const auto result = run(commands, pattern, voltages, is_awg);
        EXPECT_TRUE(result.success) << pattern << " " << commands.dump().substr(0, 120) << "\n"
                                    << result.failure;
        return result;
    }

    // The station's one-pass vertical scaling of the two channels.
    void auto_scale(const std::string& pattern) {
        const auto r = script_run(pattern, texts()["default_scpi_auto_scale"], true);
        ASSERT_TRUE(r.dp_voltages && r.dn_voltages) << pattern;
        const auto range = [](const std::vector<double>& v) {
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            return std::pair(*lo, *hi);
        };
        const auto [dlo, dhi] = range(*r.dp_voltages);
        const auto [nlo, nhi] = range(*r.dn_voltages);
        const bool use_dp = dhi - dlo >= nhi - nlo;
        const double lo = use_dp ? dlo : nlo, hi = use_dp ? dhi : nhi;
        const std::string scale = util::full_precision(std::clamp((hi - lo) / 7.2, 1e-6, 1.0));
        // The offset is the voltage at the screen's centre.
        const std::string offset = util::full_precision(std::clamp((hi + lo) / 2, -5.0, 5.0));
        script_run(pattern,
                   Json::array({":CHANnel1:SCALe " + scale, ":CHANnel1:OFFSet " + offset,
                                ":CHANnel3:SCALe " + scale, ":CHANnel3:OFFSet " + offset}));
    }

    // What the operator and the station do for one pattern, then the
    // verdicts: the vertical scaling before every oscilloscope save (at the
    // set-up's 0.2 V/div the spectrum pattern would clip).
    std::map<std::string, std::string> capture_and_judge(const std::string& pattern,
                                                         const std::string& method) {
        linearity_method_ = method;
        const bool rl = config::is_return_loss_pattern(pattern);
        const bool rsa = config::is_spectrum_analyzer_pattern(pattern, method);
        const bool nonlinear = pattern.find("NONLINEAR") != std::string::npos;
        EXPECT_EQ(control("MODE " + pattern), "OK");
        const std::string s = rsa ? "_rsa" : "";
        script_run(pattern, script(pattern, "scpi_setup" + s));
        if (rl) {
            for (const char* cal :
                 {"scpi_open_calibration", "scpi_short_calibration", "scpi_load_calibration"})
                script_run(pattern, script(pattern, cal));
        }
        if (nonlinear) adjust_disturber(pattern, rsa);
        if (!rl && !rsa) auto_scale(pattern);
        script_run(pattern, script(pattern, "scpi_save" + s));

        // The files the offline data record, by pattern class.
        const fs::path waveform_dir = dir_.path() / "project/waveform";
        const fs::path image_dir = dir_.path() / "project/report/data";
        std::string file = (waveform_dir / (pattern + "_diff.bin")).string();
        if (pattern.find("TM_6_") != std::string::npos)
            file =
                (waveform_dir / (pattern + "_A10ns.txt")).string() + ";" +
                (waveform_dir / (pattern + "_A90ns.txt")).string() + ";" +
                (image_dir / (pattern + "_" + context_->timestamp.value_or("") + ".png")).string();
        if (rl) file = (waveform_dir / (pattern + ".s2p")).string();
        if (rsa) file = (waveform_dir / (pattern + "_diff.csv")).string();
        analysis::AnalysisContext ctx;
        ctx.eth_type = analysis::eth_type_from(rate_.protocol, rate_.data_rate);
        ctx.rate_scale = analysis::rate_scale_for(ctx.eth_type);
        ctx.linearity_method = method;
        ctx.image_dir = dir_.path() / "images";
        fs::create_directories(ctx.image_dir);
        analysis::FilePaths paths;
        paths.diff = file;
        std::map<std::string, std::string> verdicts;
        for (const std::string_view name : config::algorithms_for_pattern(pattern)) {
            const std::string algorithm(name);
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
        script_run(pattern, script(pattern, "scpi_setup_awg_qx" + s), false, true);
        const int dt = pattern[pattern.find("_P") + 2] - '0';
        for (int attempt = 1; attempt <= 4; ++attempt) {
            const std::string query = script(pattern, "scpi_awg_qx_read_voltage" + s)[0];
            const auto present =
                run_coroutine(loop_, sessions_->_safe_query_float(sessions_->awg, query, "AWG"));
            ASSERT_TRUE(present) << pattern;
            // The station finds the peaks in what the grab captured.
            const auto grabbed = script_run(pattern, script(pattern, "scpi_grab_peak" + s));
            const auto capture =
                std::find_if(grabbed.files.rbegin(), grabbed.files.rend(),
                             [rsa](const instruments::capture::CapturedFile& f) {
                                 return rsa ? f.path.extension() == ".csv"
                                            : f.path.string().ends_with("_diff.bin");
                             });
            ASSERT_NE(capture, grabbed.files.rend()) << pattern;
            const fs::path waveform_dir = dir_.path() / "project/waveform";
            ASSERT_EQ(
                analysis::write_peak_file(capture->path, waveform_dir / (pattern + "_peak.txt"), dt,
                                          rate_.r / 10, rsa),
                std::nullopt);
            const auto check = analysis::check_peak_file_for_pattern(
                pattern, dt, dir_.path() / "project/waveform", *present, rsa, rate_.data_rate);
            if (check.check_passed) {
                EXPECT_GE(attempt, 2) << pattern << ": 0.3 V should not be right";
                return;
            }
            ASSERT_TRUE(check.ideal_voltage_V) << pattern << " " << check.to_json().dump();
            // The executor fills {awg_voltage} from what the station set.
            Json write = script(pattern, "scpi_awg_qx_write_voltage" + s);
            for (auto& c : write)
                c = replace_all(c.get<std::string>(), "{awg_voltage}",
                                util::full_precision(*check.ideal_voltage_V));
            script_run(pattern, write, false, true);
        }
        ADD_FAILURE() << pattern << ": disturber never within tolerance";
    }

    Rate rate_;
    SimThread sim_;
    SimLab lab_;
    std::uint16_t scope_port_ = 0, portmapper_ = 0;
};

std::map<std::string, Identity> identities() {
    // The models of the shipped identity check.
    return {{"scope", {"KESTA", "KDS9254", "S1", "1"}},
            {"vna", {"KESTA", "KNA5080", "S2", "1"}},
            {"rsa", {"KESTA", "KSA6040", "S3", "1"}},
            {"awg", {"KESTA", "KFG3252", "S4", "1"}}};
}

TEST(ScriptedBench, EveryIeeePatternPassesWithTheDefaultDeviceAndNoInstrumentComplains) {
    Runner runner({"10Gbps", "IEEE", 10}, 5);
    runner.script_run("PAIR_A_TM_2_MASTER", texts()["START_TEST_SCPI_TEMPLATE"]);
    for (auto p : config::CODE_PATTERNS) {
        const std::string pattern(p);
        for (const auto& [algorithm, verdict] : runner.capture_and_judge(pattern, "oscilloscope"))
            EXPECT_EQ(verdict, "PASS") << pattern << " " << algorithm;
        runner.expect_no_errors(pattern);
    }
    // The spectrum-analyzer method of the linearity patterns.
    for (const char* pattern : {"PAIR_A_TM_4_P1", "PAIR_B_TM_4_P5", "PAIR_C_TM_4_P2_NONLINEAR"}) {
        for (const auto& [algorithm, verdict] :
             runner.capture_and_judge(pattern, "spectrum_analyzer"))
            EXPECT_EQ(verdict, "PASS") << pattern << " (analyzer) " << algorithm;
        runner.expect_no_errors(pattern);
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
        Runner runner(rate, 9);
        runner.script_run("PAIR_A_TM_2_MASTER", texts()["START_TEST_SCPI_TEMPLATE"]);
        for (const auto& c : cases) {
            if (*c.impairment) {
                ASSERT_EQ(
                    runner.control(std::string("IMPAIR ") + c.pattern[5] + ":" + c.impairment),
                    "OK");
            }
            for (const auto& [algorithm, verdict] :
                 runner.capture_and_judge(c.pattern, "oscilloscope"))
                EXPECT_EQ(verdict, c.failing.count(algorithm) ? "FAIL" : "PASS")
                    << rate.data_rate << " " << c.pattern << " " << c.impairment << " "
                    << algorithm;
        }
        runner.expect_no_errors(rate.data_rate);
    }
}

}  // namespace
}  // namespace kesta::sim
