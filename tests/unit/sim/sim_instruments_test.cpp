// The simulated instruments as a station meets them: replies decoded with
// the station's own block parser and conversions, error queues, calibration,
// averaging, the generator's disturber and the lab's control protocol.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <thread>

#include "analysis/clock_recovery.hpp"
#include "analysis/return_loss.hpp"
#include "instruments/capture/block_parser.hpp"
#include "instruments/capture/capture_conversions.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"

namespace kesta::sim {
namespace {

using namespace std::chrono_literals;

std::map<std::string, Identity> identities() {
    std::map<std::string, Identity> ids;
    for (const char* k : {"scope", "vna", "rsa", "awg"})
        ids[k] = {"KESTA", std::string("M-") + k, "S", "1"};
    return ids;
}

std::string ask(SimInstrument& i, const std::string& query) {
    return i.execute(query).value_or("<no reply>");
}

double ask_number(SimInstrument& i, const std::string& query) {
    const auto v = util::parse_decimal(ask(i, query));
    EXPECT_TRUE(v) << query;
    return v.value_or(0);
}

// One channel of the last acquisition, read the way a save script reads it.
std::vector<double> read_channel(SimScope& scope, int channel) {
    scope.execute(":WAVeform:SOURce CHANnel" + std::to_string(channel));
    const std::string raw = ask(scope, ":WAVeform:DATA?");
    const auto block = instruments::capture::_parse_tmc_header(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), "test");
    EXPECT_TRUE(block.header_parsed);
    instruments::capture::WaveformScaling s{ask_number(scope, ":WAVeform:YINCrement?"),
                                            ask_number(scope, ":WAVeform:YORigin?"),
                                            ask_number(scope, ":WAVeform:YREFerence?")};
    return instruments::capture::codes_to_volts(block.data, s);
}

class Lab : public ::testing::Test {
  protected:
    SimLab lab_{identities(), 11};
    void SetUp() override {
        lab_.scope().execute(":SYSTem:HEADer OFF;:WAVeform:STReaming OFF;:ACQuire:POINts 200000");
    }
};

TEST_F(Lab, ErrorQueueTakesUnknownHeadersAndUnknownQueriesGetNoReply) {
    for (const char* kind : {"scope", "vna", "rsa", "awg"}) {
        auto& i = *lab_.instrument(kind);
        EXPECT_EQ(i.execute(":NOT:A:COMMand 1"), std::nullopt) << kind;
        EXPECT_EQ(i.execute(":NOT:A:QUERy?"), std::nullopt) << kind;
        ASSERT_EQ(i.errors().size(), 2u) << kind;
        EXPECT_EQ(i.errors()[0].text(), "-113,\"Undefined header\"");
        // The oscilloscope's dialect answers the number alone unless asked for the text.
        const std::string first = ask(i, ":SYSTem:ERRor?");
        EXPECT_EQ(first, std::string(kind) == "scope" ? "-113" : "-113,\"Undefined header\"");
        i.execute("*CLS");
        EXPECT_TRUE(i.errors().empty()) << kind;
        EXPECT_EQ(ask(i, ":SYSTem:ERRor? STRing"), "0,\"No error\"") << kind;
        EXPECT_EQ(ask(i, "*OPC?"), "1");
    }
    // A number that is not one is refused and leaves the setting as it was.
    lab_.scope().execute(":CHANnel2:SCALe abc");
    EXPECT_EQ(lab_.scope().errors().back().code, -104);
    EXPECT_EQ(ask(lab_.scope(), ":CHANnel2:SCALe?"), "0.1");
}

TEST_F(Lab, ScopeRepliesCarryTheirHeaderUntilItIsSwitchedOff) {
    auto& scope = lab_.scope();
    scope.execute("*RST");
    EXPECT_EQ(ask(scope, ":CHANnel1:SCALe?"), ":CHANNEL1:SCALE 0.1");
    EXPECT_EQ(ask(scope, "*IDN?"), "KESTA,M-scope,S,1");
    scope.execute(":SYSTem:HEADer OFF");
    EXPECT_EQ(ask(scope, ":CHAN1:SCAL?"), "0.1");
    // Blocks are definite-length only once streaming is off.
    scope.execute(":ACQuire:POINts 1000");
    EXPECT_EQ(ask(scope, ":WAVeform:DATA?").substr(0, 2), "#0");
    scope.execute(":WAVeform:STReaming OFF");
    EXPECT_EQ(ask(scope, ":WAVeform:DATA?").substr(0, 6), "#42000");
}

TEST_F(Lab, WaveformCodesFollowScaleAndOffsetAndClipAtTheScreenEdges) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_2_MASTER"), "OK");
    auto& scope = lab_.scope();
    struct Case {
        double scale, offset;
    };
    // D+ swings 0.25 V about a common mode of 8 to 16 mV, with a few mV of noise.
    for (const Case c : {Case{0.1, 0.0}, Case{0.05, -0.012}, Case{0.2, 0.3}}) {
        scope.execute(":CHANnel1:SCALe " + std::to_string(c.scale));
        scope.execute(":CHANnel1:OFFSet " + std::to_string(c.offset));
        scope.execute(":DIGitize");
        const auto v = read_channel(scope, 1);
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        const double top = -c.offset + 4 * c.scale, bottom = -c.offset - 4 * c.scale;
        EXPECT_NEAR(*hi, std::min(top, 0.27), 0.01) << c.scale << " " << c.offset;
        EXPECT_NEAR(*lo, std::max(bottom, -0.246), 0.01) << c.scale << " " << c.offset;
    }
    // A tiny scale saturates the codes; the station's one-pass scaling from a
    // read at a safe scale then fills 7.2 of the 8 divisions with no clipping.
    scope.execute(":CHANnel1:SCALe 0.005;:CHANnel1:OFFSet 0;:DIGitize");
    const auto clipped = read_channel(scope, 1);
    const double top = 4 * 0.005;
    EXPECT_GT(
        std::count_if(clipped.begin(), clipped.end(), [&](double x) { return x >= top - 1e-6; }),
        static_cast<long>(clipped.size() / 4));
    scope.execute(":CHANnel1:SCALe 0.5;:CHANnel1:OFFSet 0;:DIGitize");
    const auto wide = read_channel(scope, 1);
    const auto [lo, hi] = std::minmax_element(wide.begin(), wide.end());
    const double scale = (*hi - *lo) / 7.2, offset = -(*hi + *lo) / 2;
    scope.execute(":CHANnel1:SCALe " + std::to_string(scale) + ";:CHANnel1:OFFSet " +
                  std::to_string(offset) + ";:DIGitize");
    const auto codes = scope.capture(1).codes;
    EXPECT_EQ(std::count_if(codes.begin(), codes.end(),
                            [](std::uint16_t c) { return c == 0 || c == 65535; }),
              0);
}

TEST_F(Lab, SignedCodesDecodeToTheSameVolts) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_6_POSITIVE"), "OK");
    auto& scope = lab_.scope();
    scope.execute(":DIGitize");
    const auto plain = read_channel(scope, 1);
    scope.set_signed_codes(true);
    EXPECT_EQ(ask(scope, ":WAVeform:YREFerence?"), "0");
    scope.execute(":WAVeform:SOURce CHANnel1");
    const std::string raw = ask(scope, ":WAVeform:DATA?");
    const auto block = instruments::capture::_parse_tmc_header(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), "test");
    const double yinc = ask_number(scope, ":WAVeform:YINCrement?");
    const double yorigin = ask_number(scope, ":WAVeform:YORigin?");
    for (std::size_t i = 0; i < plain.size(); i += 997) {
        const auto code =
            static_cast<std::int16_t>(block.data[2 * i] | (block.data[2 * i + 1] << 8));
        EXPECT_NEAR((code - yorigin) * yinc, plain[i], 1e-9);
    }
}

TEST_F(Lab, NetworkAnalyzerIsWrongUntilCalibratedAndItsAveragesComplete) {
    ASSERT_EQ(lab_.control("MODE PAIR_B_TM_5_RL"), "OK");
    auto& vna = lab_.vna();
    vna.execute(":SENSe1:FREQuency:STARt 1000000;:SENSe1:FREQuency:STOP 500000000");
    vna.execute(":SENSe1:SWEep:POINts 11;:SENSe1:AVERage:COUNt 8");
    // ASCII data only after the format is set.
    EXPECT_EQ(vna.execute(":CALCulate1:DATA:SDATa?"), std::nullopt);
    EXPECT_EQ(vna.errors().back().code, -221);
    vna.execute(":FORMat:DATA ASCii");
    // The tightest distance below the station's own limit line.
    auto margin_db = [&] {
        const auto s = instruments::capture::parse_s11_reply(ask(vna, ":CALCulate1:DATA:SDATa?"));
        const auto f =
            instruments::capture::parse_frequency_reply(ask(vna, ":SENSe1:FREQuency:DATA?"));
        const auto limit = analysis::calc_return_loss_thre(1, f);
        double margin = 100;
        for (std::size_t i = 0; i < s.real.size(); ++i)
            margin = std::min(
                margin, limit[i] - 20 * std::log10(std::abs(std::complex(s.real[i], s.imag[i]))));
        return margin;
    };
    EXPECT_LT(margin_db(), 0.0);
    for (const char* standard : {"OPEN", "SHORt", "LOAD"}) {
        vna.execute(":SENSe1:CORRection:COLLect:METHod:SOLT1 1");
        vna.execute(std::string(":SENSe1:CORRection:COLLect:ACQuire:") + standard + " 1");
        EXPECT_EQ(ask(vna, "*OPC?"), "1");
    }
    EXPECT_FALSE(vna.calibrated());
    vna.execute(":SENSe1:CORRection:COLLect:SAVE");
    EXPECT_TRUE(vna.calibrated());
    EXPECT_NEAR(margin_db(), 6.0, 0.05);
    EXPECT_EQ(
        instruments::capture::parse_frequency_reply(ask(vna, ":SENSe1:FREQuency:DATA?")).size(),
        11u);

    vna.execute(":SENSe1:AVERage:CLEar");
    EXPECT_LT(ask_number(vna, ":SENSe1:AVERage:CURR:COUNt?"), 8);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ask_number(vna, ":SENSe1:AVERage:CURRent:COUNt?"),
              ask_number(vna, ":SENSe1:AVERage:COUNt?"));
    EXPECT_TRUE(lab_.state()["instruments"]["vna"]["calibrated"].get<bool>());
    EXPECT_TRUE(vna.errors().size() == 1);  // the format conflict above
}

TEST_F(Lab, SpectrumAnalyzerFetchesTracesInItsSweptModeOnly) {
    ASSERT_EQ(lab_.control("MODE PAIR_C_TM_4_P1"), "OK");
    auto& rsa = lab_.rsa();
    EXPECT_EQ(rsa.execute(":FETC:SAN1?"), std::nullopt);
    EXPECT_EQ(rsa.errors().back().code, -221);
    rsa.execute(":INSTrument:SELect SA;:FREQuency:CENTer 200000000;:FREQuency:SPAN 400000000");
    rsa.execute(":SWEep:POINts 10000;:BANDwidth:RESolution 100000.0;:AVERage:COUNt 20");
    const auto trace = instruments::capture::parse_rsa_trace(ask(rsa, ":FETC:SAN1?"));
    ASSERT_EQ(trace.size(), 10000u);
    const auto peak = std::max_element(trace.begin(), trace.end(),
                                       [](auto& a, auto& b) { return a.amplitude < b.amplitude; });
    EXPECT_NEAR(peak->frequency, 36.71875e6, 40e3);  // tone A of dual tone 1, in Hz
    rsa.execute(":AVERage:CLEar");
    EXPECT_LT(ask_number(rsa, ":AVER:COUN:CURR?"), 20);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(ask_number(rsa, ":AVER:COUN:CURR?"), ask_number(rsa, ":AVER:COUN?"));
}

TEST_F(Lab, GeneratorSetsTheDisturberTheOtherInstrumentsSee) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_4_P1_NONLINEAR"), "OK");
    auto& awg = lab_.awg();
    awg.execute(":SOURce1:FREQuency 45000000;:SOURce1:VOLTage 0.3");
    auto table = [&] {
        lab_.scope().execute(":FUNCtion1:SUBTract CHANnel1,CHANnel3");
        return ask(lab_.scope(), ":FUNCtion2:FFT:PEAK:TABLe?");
    };
    EXPECT_EQ(table().find("45.0000MHz"), std::string::npos);
    awg.execute(":OUTPut1:STATe ON");
    EXPECT_NE(table().find("45.0000MHz"), std::string::npos);
    const util::Json state = lab_.state()["instruments"]["awg"];
    EXPECT_EQ(state["amplitude_v"], 0.3);
    EXPECT_EQ(state["output"], true);
}

TEST_F(Lab, ControlProtocolAnswersOneLineEach) {
    struct Case {
        const char* line;
        const char* reply_start;
    };
    for (const Case& c :
         {Case{"MODE PAIR_A_TM_5,PAIR_B_TM_5", "OK"},
          Case{"MODE PAIR_A_TM_5,PAIR_B_TM_2_MASTER", "ERR"}, Case{"MODE PAIR_E_TM_5", "ERR"},
          Case{"FIXTURE C=CH2,4", "OK"}, Case{"FIXTURE C=2,2", "ERR"}, Case{"FIXTURE D=1", "OK"},
          Case{"FIXTURE Q=1,3", "ERR"}, Case{"IMPAIR B:ppm=40", "OK"},
          Case{"IMPAIR all:jitter_ps=2.5", "OK"}, Case{"IMPAIR B:volume=11", "ERR"},
          Case{"IMPAIR B:ppm=many", "ERR"}, Case{"RATE 2.5Gbps,MGBase-T", "OK"},
          Case{"RATE 40Gbps", "ERR"}, Case{"DANCE", "ERR"},
          // Every argument is checked, none ignored.
          Case{"", "ERR"}, Case{"   ", "ERR"}, Case{"RATE 10Gbps,FOO", "ERR"},
          Case{"RATE 10Gbps,NBase-T", "ERR"}, Case{"RATE 5Gbps,nbase-t", "OK"},
          Case{"RATE 5Gbps,NBase-T,x", "ERR"}, Case{"RESET now", "ERR"}, Case{"STATE? x", "ERR"},
          Case{"MODE PAIR_A_TM_5,PAIR_A_TM_5", "ERR"}, Case{"MODE", "ERR"},
          Case{"IMPAIR A:jitter_ps=-1", "ERR"}, Case{"IMPAIR A:droop_pct=100", "ERR"},
          Case{"IMPAIR A:ppm=inf", "ERR"}, Case{"IMPAIR A:ppm=1e400", "ERR"},
          Case{"FIXTURE A=1,2,3", "ERR"}, Case{"FIXTURE A=", "ERR"},
          Case{"RATE 2.5Gbps,MGBase-T", "OK"}}) {
        EXPECT_EQ(lab_.control(c.line).rfind(c.reply_start, 0), 0u) << c.line;
    }
    const util::Json state = util::Json::parse(lab_.control("STATE?"));
    EXPECT_EQ(state["dut"]["patterns"], util::Json({"PAIR_A_TM_5", "PAIR_B_TM_5"}));
    EXPECT_EQ(state["dut"]["impairments"]["B"]["ppm"], 40.0);
    EXPECT_EQ(state["dut"]["impairments"]["D"]["jitter_ps"], 2.5);
    EXPECT_EQ(state["dut"]["eth_type"], 3);
    EXPECT_EQ(state["fixture"]["C"]["d_plus"], 2);
    EXPECT_EQ(state["fixture"]["D"]["probe"], 1);
    for (const char* kind : {"scope", "vna", "rsa", "awg"}) {
        EXPECT_TRUE(state["instruments"][kind]["commands"].is_number()) << kind;
        EXPECT_TRUE(state["instruments"][kind]["errors"].is_array()) << kind;
    }
    EXPECT_TRUE(state["instruments"]["scope"]["channels"]["4"]["scale"].is_number());
    EXPECT_EQ(lab_.control("RESET"), "OK");
    const util::Json after = util::Json::parse(lab_.control("STATE?"));
    EXPECT_EQ(after["dut"]["impairments"]["B"]["ppm"], 3.0);
    EXPECT_EQ(after["instruments"]["scope"]["commands"], 0);
}

// A grouped capture gives each pair its own clock; swapping the cables swaps them.
TEST_F(Lab, FixtureTakesEachPairToItsChannels) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_2_MASTER,PAIR_B_TM_2_MASTER"), "OK");
    ASSERT_EQ(lab_.control("IMPAIR A:ppm=10"), "OK");
    ASSERT_EQ(lab_.control("IMPAIR B:ppm=40"), "OK");
    auto& scope = lab_.scope();
    scope.execute(":ACQuire:POINts 1000000");
    auto ppm_on = [&](int dp, int dn) {
        const auto p = read_channel(scope, dp);
        const auto n = read_channel(scope, dn);
        std::vector<float> diff(p.size());
        for (std::size_t i = 0; i < p.size(); ++i)
            diff[i] = static_cast<float>(p[i] - n[i]);
        return analysis::recover_clock(diff, {}).verdicts.freq_deviation;
    };
    scope.execute(":DIGitize");
    EXPECT_NEAR(ppm_on(1, 3), 10, 1.5);
    EXPECT_NEAR(ppm_on(2, 4), 40, 1.5);
    ASSERT_EQ(lab_.control("FIXTURE A=2,4"), "OK");
    ASSERT_EQ(lab_.control("FIXTURE B=1,3"), "OK");
    scope.execute(":DIGitize");
    EXPECT_NEAR(ppm_on(1, 3), 40, 1.5);
    EXPECT_NEAR(ppm_on(2, 4), 10, 1.5);
}

TEST_F(Lab, FollowsTheStationsStepAndChannels) {
    const util::Json config = {{"data_rate", "5Gbps"},   {"protocol", "NBase-T"},
                               {"pair1_d_plus", "CH2"},  {"pair1_d_minus", "CH4"},
                               {"pair2_d_plus", "CH1"},  {"pair2_d_minus", "CH3"},
                               {"signal_d_diff", "CH3"}, {"slave_probe_differential", true}};
    lab_.follow({{"status", "success"}, {"ui", {{"current_pattern", "PAIR_C_TM_5"}}}}, config);
    util::Json state = lab_.state();
    EXPECT_EQ(state["dut"]["patterns"], util::Json({"PAIR_C_TM_5"}));
    EXPECT_EQ(state["dut"]["eth_type"], 4);
    EXPECT_EQ(state["fixture"]["C"]["d_plus"], 2);
    // The step of a grouped capture, when the snapshot carries it.
    lab_.follow({{"ui",
                  {{"current_pattern", "PAIR_A_TM_2_MASTER"},
                   {"current_step",
                    {{"code_patterns", {"PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"}},
                     {"pairs", {"A", "B"}},
                     {"trial", 1},
                     {"trials", 1}}}}}},
                config);
    state = lab_.state();
    EXPECT_EQ(state["fixture"]["B"]["d_plus"], 1);
    EXPECT_EQ(state["fixture"]["A"]["d_minus"], 4);
    lab_.follow({{"ui", {{"current_pattern", "PAIR_D_TM_3_SLAVE"}}}}, config);
    EXPECT_EQ(lab_.state()["fixture"]["D"]["probe"], 3);
}

}  // namespace
}  // namespace kesta::sim
