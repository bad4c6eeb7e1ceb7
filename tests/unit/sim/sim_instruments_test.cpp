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
#include "instruments/capture/waveform_decode.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"

namespace kesta::sim {
namespace {

using namespace std::chrono_literals;

// The keys are the kinds by which the lab hands out its instruments. The fields come back joined
// by commas in the *IDN? reply, for example "KESTA,M-scope,S,1".
std::map<std::string, Identity> identities() {
    std::map<std::string, Identity> ids;
    for (const char* k : {"scope", "vna", "rsa", "awg"})
        ids[k] = {"KESTA", std::string("M-") + k, "S", "1"};
    return ids;
}

// Replaces a missing reply by a marker text, so a comparison fails with something readable. Tests
// that expect silence call execute() themselves and compare with std::nullopt.
std::string ask(SimInstrument& i, const std::string& query) {
    return i.execute(query).value_or("<no reply>");
}

// A reply that is no number is recorded as a failure and counted as 0, and the test goes on.
double ask_number(SimInstrument& i, const std::string& query) {
    const auto v = util::parse_decimal(ask(i, query));
    EXPECT_TRUE(v) << query;
    return v.value_or(0);
}

// One channel of the last acquisition, read the way a save script reads it.
std::vector<double> read_channel(SimScope& scope, int channel) {
    // Selecting the source comes first, since both the data and the preamble below are asked for
    // without naming a channel. The selection stays in force afterwards. No acquisition is started
    // here, so callers send :DIGitize beforehand when they need a new record.
    scope.execute(":WAVeform:SOURce CHANnel" + std::to_string(channel));
    // Kept in a variable because the span below points into its bytes.
    const std::string raw = ask(scope, ":WAVeform:DATA?");
    const auto block = instruments::capture::_parse_tmc_header(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), "test");
    EXPECT_TRUE(block.header_parsed);
    const auto preamble = instruments::capture::parse_preamble(ask(scope, ":WAVeform:PREamble?"));
    return instruments::capture::decode_waveform(block.data, preamble, {true, false}).volts;
}

// A concrete command of a table pattern: suffixes 1, optional nodes left out.
std::string command_of(std::string_view pattern) {
    // Builds the command character by character: '#' becomes '1', and everything from '[' to the
    // next ']' is dropped, brackets included. "SENSe#:AVERage[:STATe]" becomes "SENSe1:AVERage 1".
    std::string out;
    bool optional = false;
    for (char c : pattern) {
        if (c == '[') optional = true;
        if (optional) {
            // The closing bracket ends the skipping but is itself skipped by the continue.
            optional = c != ']';
            continue;
        }
        out += c == '#' ? '1' : c;
    }
    // A query is sent as it is, and any other command gets the argument 1. back() needs at least
    // one character outside the brackets.
    return out.back() == '?' ? out : out + " 1";
}

// Each test gets a new lab, with the oscilloscope already set for reading records: bare replies,
// definite-length blocks and a fixed 200000 points at 20 GS/s, which is 10 us.
class Lab : public ::testing::Test {
  protected:
    SimLab lab_{identities(), 11};
    void SetUp() override {
        // Automatic depth and rate are switched off in the same message that sets the points and
        // the rate, because automatic depth would override the number of points. A *RST in a test
        // undoes the header and streaming settings, which that test then has to send again.
        lab_.scope().execute(
            ":SYSTem:HEADer OFF;:WAVeform:STReaming OFF;:WAVeform:BYTeorder LSBFirst;"
            ":WAVeform:VIEW ALL;:ACQuire:POINts:AUTO OFF;:ACQuire:SRATe:ANALog:AUTO OFF;"
            ":ACQuire:SRATe 2E+10;:ACQuire:POINts 200000");
    }
};

// The same two unknown headers go to all four instruments. Neither is answered, but each adds an
// entry to the queue, hence two errors.
TEST_F(Lab, ErrorQueueTakesUnknownHeadersAndUnknownQueriesGetNoReply) {
    for (const char* kind : {"scope", "vna", "rsa", "awg"}) {
        auto& i = *lab_.instrument(kind);
        EXPECT_EQ(i.execute(":NOT:A:COMMand 1"), std::nullopt) << kind;
        EXPECT_EQ(i.execute(":NOT:A:QUERy?"), std::nullopt) << kind;
        // Fatal, because the next line indexes the queue.
        ASSERT_EQ(i.errors().size(), 2u) << kind;
        EXPECT_EQ(i.errors()[0].text(), "-113,\"Undefined header\"");
        // The oscilloscope's dialect answers the number alone unless asked for the text.
        const std::string first = ask(i, ":SYSTem:ERRor?");
        EXPECT_EQ(first, std::string(kind) == "scope" ? "-113" : "-113,\"Undefined header\"");
        i.execute("*CLS");
        EXPECT_TRUE(i.errors().empty()) << kind;
        // With the text asked for, the four dialects agree, and an empty queue answers with code
        // 0.
        EXPECT_EQ(ask(i, ":SYSTem:ERRor? STRing"), "0,\"No error\"") << kind;
        EXPECT_EQ(ask(i, "*OPC?"), "1");
    }
    // A number that is not one is refused and leaves the setting as it was.
    lab_.scope().execute(":CHANnel2:SCALe abc");
    // The refused value shows up as -104, and the query below still returns the earlier 0.1.
    EXPECT_EQ(lab_.scope().errors().back().code, -104);
    EXPECT_EQ(ask(lab_.scope(), ":CHANnel2:SCALe?"), "0.1");
}

// What the families lack is refused even where the simulator could answer it.
TEST_F(Lab, CommandsTheFamiliesLackAreUndefinedHeaders) {
    for (const AbsentCommand& absent : ABSENT_COMMANDS) {
        auto& i = *lab_.instrument(std::string(absent.kind));
        // Clears the previous round's error, so the single entry counted below belongs to this
        // command.
        i.execute("*CLS");
        const std::string command = command_of(absent.pattern);
        EXPECT_EQ(i.execute(command), std::nullopt) << command;
        ASSERT_EQ(i.errors().size(), 1u) << command;
        EXPECT_EQ(i.errors()[0].code, -113) << command;
    }
}

// Follows one command error through the registers: it sets a bit in the event register, the enable
// mask passes it to the status byte, and the service mask turns that into a request. Each step
// depends on the state the earlier ones left.
TEST_F(Lab, StatusRegistersOfIeee4882) {
    auto& vna = lab_.vna();
    EXPECT_EQ(ask(vna, "*TST?"), "0");
    EXPECT_EQ(ask(vna, "*ESR?"), "0");
    vna.execute(":NOT:A:COMMand");          // a command error: bit 5
    vna.execute(":SENSe1:SWEep:POINts x");  // -104 is a command error too
    EXPECT_EQ(ask(vna, "*STB?"), "4");      // the error queue is not empty
    // Value 32 is bit 5 in both masks: the first lets command errors into the status byte, the
    // second lets that summary raise the service request.
    vna.execute("*ESE 32;*SRE 32");
    EXPECT_EQ(ask(vna, "*ESE?"), "32");
    // 4 for the waiting error, 32 for the event summary and 64 for the service request, 100
    // together.
    EXPECT_EQ(ask(vna, "*STB?"), std::to_string(4 + 32 + 64));
    // Two command errors happened, but they share one bit, so the register reads 32 and not 64.
    EXPECT_EQ(ask(vna, "*ESR?"), "32");
    EXPECT_EQ(ask(vna, "*ESR?"), "0");  // reading clears it
    vna.execute("*CLS;*OPC");
    EXPECT_EQ(ask(vna, "*ESR?"), "1");  // nothing pending: complete at once
    // The mask is eight bits wide, so 300 lies above its largest value of 255 and is out of range.
    vna.execute("*ESE 300");
    EXPECT_EQ(vna.errors().back().code, -224);
}

TEST_F(Lab, ScopeRepliesCarryTheirHeaderUntilItIsSwitchedOff) {
    auto& scope = lab_.scope();
    // Takes back the header and streaming settings of SetUp(), so the replies start out in the
    // reset form.
    scope.execute("*RST");
    // The reply's header is the full form in capitals, whatever the case of the query.
    EXPECT_EQ(ask(scope, ":CHANnel1:SCALe?"), ":CHANNEL1:SCALE 0.1");
    EXPECT_EQ(ask(scope, "*IDN?"), "KESTA,M-scope,S,1");
    scope.execute(":SYSTem:HEADer OFF");
    EXPECT_EQ(ask(scope, ":CHAN1:SCAL?"), "0.1");
    // Blocks are definite-length only once streaming is off.
    scope.execute(":ACQuire:POINts:AUTO OFF;:ACQuire:POINts 1000;:WAVeform:VIEW ALL");
    // "#0" opens a block of indefinite length.
    EXPECT_EQ(ask(scope, ":WAVeform:DATA?").substr(0, 2), "#0");
    scope.execute(":WAVeform:STReaming OFF");
    // After '#' the 4 says that four digits follow, and these give 2000 bytes: 1000 points of two
    // bytes each.
    EXPECT_EQ(ask(scope, ":WAVeform:DATA?").substr(0, 6), "#42000");
}

// Reads the same signal at three screen settings and compares its extremes with the smaller of the
// signal and the screen, then repeats the station's own scaling and looks at the raw codes.
TEST_F(Lab, WaveformCodesFollowScaleAndOffsetAndClipAtTheScreenEdges) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_2_MASTER"), "OK");
    auto& scope = lab_.scope();
    struct Case {
        double scale, offset;
    };
    // D+ swings 0.25 V about a common mode of 8 to 16 mV, with a few mV of
    // noise; the offset is the voltage at the screen's centre.
    for (const Case c : {Case{0.1, 0.0}, Case{0.05, 0.012}, Case{0.2, -0.3}}) {
        scope.execute(":CHANnel1:SCALe " + std::to_string(c.scale));
        scope.execute(":CHANnel1:OFFSet " + std::to_string(c.offset));
        scope.execute(":DIGitize");
        const auto v = read_channel(scope, 1);
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        // The screen has eight divisions, four on each side of the offset. At 0.05 V with offset
        // 0.012 it reaches from -0.188 to 0.212 V and cuts the signal on both sides; at 0.1 V it
        // reaches from -0.4 to 0.4 V and cuts nothing.
        const double top = c.offset + 4 * c.scale, bottom = c.offset - 4 * c.scale;
        EXPECT_NEAR(*hi, std::min(top, 0.27), 0.01) << c.scale << " " << c.offset;
        EXPECT_NEAR(*lo, std::max(bottom, -0.246), 0.01) << c.scale << " " << c.offset;
    }
    // The station's one-pass scaling from a read at a safe scale fills 7.2
    // of the 8 divisions with no clipping.
    scope.execute(":CHANnel1:SCALe 0.5;:CHANnel1:OFFSet 0;:DIGitize");
    const auto wide = read_channel(scope, 1);
    const auto [lo, hi] = std::minmax_element(wide.begin(), wide.end());
    // Dividing by 7.2 leaves 0.4 of a division free at each edge, and the offset is the middle of
    // the extremes. A reading from -0.246 to 0.27 V gives about 0.072 V per division and an offset
    // of 0.012 V.
    const double scale = (*hi - *lo) / 7.2, offset = (*hi + *lo) / 2;
    scope.execute(":CHANnel1:SCALe " + std::to_string(scale) + ";:CHANnel1:OFFSet " +
                  std::to_string(offset) + ";:DIGitize");
    const auto codes = scope.capture(1).codes;
    // The two end codes are where clipped samples pile up, so not one may occur.
    EXPECT_EQ(std::count_if(codes.begin(), codes.end(),
                            [](std::int16_t c) { return c == -32768 || c == 32767; }),
              0);
    EXPECT_LT(*std::min_element(codes.begin(), codes.end()), -20000);  // signed: both halves
}

// One record is described in turn as words, as bytes and as its displayed part. The voltages must
// stay right while the step size and the number of points change.
TEST_F(Lab, PreambleScalesTheSignedCodesOfTheRecordOrItsDisplayedPart) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_6_POSITIVE"), "OK");
    auto& scope = lab_.scope();
    scope.execute(":CHANnel1:SCALe 0.1;:CHANnel1:OFFSet 0.05;:DIGitize CHANnel1,CHANnel3");
    scope.execute(":WAVeform:SOURce CHANnel1;:WAVeform:FORMat WORD");
    auto p = instruments::capture::parse_preamble(ask(scope, ":WAVeform:PREamble?"));
    EXPECT_EQ(p.format, 2);
    EXPECT_EQ(p.points, 200000u);
    EXPECT_DOUBLE_EQ(p.x_increment, 1 / 2e10);
    EXPECT_DOUBLE_EQ(p.y_origin, 0.05);  // volts, not codes
    // Eight divisions of 0.1 V are 0.8 V, spread over the 65536 codes of a word. Bytes cover the
    // same 0.8 V with 256 codes, so their step is 256 times as large.
    EXPECT_DOUBLE_EQ(p.y_increment, 0.8 / 65536);
    EXPECT_DOUBLE_EQ(ask_number(scope, ":WAVeform:YORigin?"), 0.05);
    scope.execute(":WAVeform:FORMat BYTE");
    p = instruments::capture::parse_preamble(ask(scope, ":WAVeform:PREamble?"));
    EXPECT_EQ(p.format, 1);
    EXPECT_DOUBLE_EQ(p.y_increment, 0.8 / 256);
    // MAIN is what the screen shows: 10 divisions of 20 us hold all 200000
    // points; 10 of 200 ns hold 4000.
    scope.execute(":WAVeform:FORMat WORD;:WAVeform:VIEW MAIN;:TIMebase:SCALe 2E-08;:DIGitize");
    // Ten divisions of 20 ns are 200 ns, which hold 4000 points at 20 GS/s.
    EXPECT_EQ(instruments::capture::parse_preamble(ask(scope, ":WAVeform:PREamble?")).points,
              4000u);
    EXPECT_EQ(read_channel(scope, 1).size(), 4000u);
    // Automatic memory depth fills the screen whatever was asked.
    scope.execute(":ACQuire:POINts:AUTO ON;:WAVeform:VIEW ALL;:DIGitize");
    // The view is the whole record again, so the 4000 points are the depth of the acquisition
    // itself and not a part cut out for display.
    EXPECT_EQ(read_channel(scope, 1).size(), 4000u);
}

// The droop points are measured after the trigger, on the displayed record:
// a reference that puts the late point off the screen gives "no value".
TEST_F(Lab, VtimeHasNoValueOutsideTheDisplayedRecord) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_6_POSITIVE"), "OK");
    auto& scope = lab_.scope();
    // The difference function is set up before the acquisition, since the measurements below name
    // it as their source.
    scope.execute(":ACQuire:POINts 100000;:FUNCtion1:SUBTract CHANnel1,CHANnel3");
    scope.execute(":TRIGger:EDGE:SOURce CHANnel1;:TRIGger:LEVel CHANnel1,0");
    // The screen spans 200 ns. Centred on 75 ns it runs from -25 to 175 ns after the trigger, so
    // both the 10 ns and the 90 ns point are on it.
    scope.execute(":TIMebase:SCALe 2E-08;:TIMebase:POSition 7.5E-08;:TIMebase:REFerence CENTer");
    scope.execute(":DIGitize CHANnel1,CHANnel3");
    EXPECT_NEAR(ask_number(scope, ":MEASure:VTIMe? 1E-08,FUNCtion1"), 0.5, 0.05);
    EXPECT_NEAR(ask_number(scope, ":MEASure:VTIMe? 9E-08,FUNCtion1"), 0.49, 0.05);
    scope.execute(":TIMebase:REFerence RIGHt;:TIMebase:POSition 0;:DIGitize CHANnel1,CHANnel3");
    EXPECT_NEAR(ask_number(scope, ":MEASure:VTIMe? 1E-08,FUNCtion1"), 0.5, 0.05);
    // With the reference at the right the record still holds the 10 ns point but ends before 90
    // ns. The reply is then this fixed large number, which a reader must not take for a voltage.
    EXPECT_EQ(ask(scope, ":MEASure:VTIMe? 9E-08,FUNCtion1"), "9.99999E+37");
    // A measurement without a value is not an error: the queue stays empty.
    EXPECT_TRUE(scope.errors().empty());
}

// execute() returns at once, and the time a real instrument would need is given as busy_until()
// and reply_ready_at(). Whoever plays the station has to wait for these itself.
TEST_F(Lab, AcquisitionsTakeInstrumentTimeThatOpcWaitsFor) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_2_MASTER"), "OK");
    auto& scope = lab_.scope();
    scope.execute(":ACQuire:POINts 1000000;:SINGle");
    EXPECT_GT(scope.busy_until(), SimClock::now());
    EXPECT_EQ(ask(scope, ":ASTate?"), "TRIG");
    // The text of the *OPC? reply is available immediately; the next line checks that it counts as
    // delivered only when the acquisition is over.
    EXPECT_EQ(ask(scope, ":DIGitize CHANnel1;*OPC?"), "1");
    EXPECT_GE(scope.reply_ready_at(), scope.busy_until());
    // The state changes with the clock, so the test has to sleep before it can see ADONE.
    std::this_thread::sleep_until(scope.busy_until());
    EXPECT_EQ(ask(scope, ":ASTate?"), "ADONE");
}

TEST_F(Lab, NetworkAnalyzerIsWrongUntilCalibratedAndAveragesByABusTrigger) {
    ASSERT_EQ(lab_.control("MODE PAIR_B_TM_5_RL"), "OK");
    auto& vna = lab_.vna();
    // Eleven points keep the replies short; their number also sets the block length checked below.
    vna.execute(":SENSe1:FREQuency:STARt 1000000;:SENSe1:FREQuency:STOP 500000000");
    vna.execute(":SENSe1:SWEep:POINts 11;:SENSe1:AVERage:COUNt 8;:SENSe1:AVERage:STATe ON");
    // Binary data until the format is set to text.
    vna.execute(":FORMat:DATA REAL");
    // Eleven complex values of two 8-byte numbers are 176 bytes, announced by three digits.
    EXPECT_EQ(ask(vna, ":CALCulate1:DATA:SDATa?").substr(0, 5), "#3176");
    vna.execute(":FORMat:DATA ASCii");
    // The tightest distance below the station's own limit line.
    auto margin_db = [&] {
        const auto s = instruments::capture::parse_s11_reply(ask(vna, ":CALCulate1:DATA:SDATa?"));
        const auto f =
            instruments::capture::parse_frequency_reply(ask(vna, ":SENSe1:FREQuency:DATA?"));
        const auto limit = analysis::calc_return_loss_thre(1, f);
        // A start value above any expected margin, so the first point replaces it.
        double margin = 100;
        // The level of S11 in dB is subtracted from the limit, so a positive margin means the
        // trace is below the line. A limit of -16 dB and a reading of -22 dB give 6, and the
        // smallest of all points counts.
        for (std::size_t i = 0; i < s.real.size(); ++i)
            margin = std::min(
                margin, limit[i] - 20 * std::log10(std::abs(std::complex(s.real[i], s.imag[i]))));
        return margin;
    };
    EXPECT_LT(margin_db(), 0.0);
    // Kit and method once; each standard measured to its end before the next.
    vna.execute(":SENSe1:CORRection:COLLect:CKIT 1;:SENSe1:CORRection:COLLect:METHod:SOLT1 1");
    for (const char* standard : {"OPEN", "SHORt", "LOAD"}) {
        EXPECT_EQ(
            ask(vna, std::string(":SENSe1:CORRection:COLLect:ACQuire:") + standard + " 1;*OPC?"),
            "1");
        // *OPC? answers without blocking, so the test sleeps until the standard has ended.
        // Starting the next one earlier would abort this one.
        std::this_thread::sleep_until(vna.reply_ready_at());
    }
    // Measuring all the standards changes nothing yet; only the SAVE command puts the correction
    // into effect.
    EXPECT_FALSE(vna.calibrated());
    vna.execute(":SENSe1:CORRection:COLLect:SAVE");
    EXPECT_TRUE(vna.calibrated());
    EXPECT_EQ(ask(vna, ":SENSe1:CORRection:STATe?"), "1");
    EXPECT_NEAR(margin_db(), 6.0, 0.05);

    // A bus trigger runs every average; *OPC? answers when they are done.
    vna.execute(":INITiate1:CONTinuous OFF;:TRIGger:SEQuence:AVERage ON");
    // The trigger source is not the bus yet, so the single trigger is ignored with -211.
    vna.execute(":TRIGger:SEQuence:SINGle");
    EXPECT_EQ(vna.errors().back().code, -211);  // not bus-triggered yet
    vna.execute(":TRIGger:SEQuence:SOURce BUS;:SENSe1:AVERage:CLEar");
    const auto before = SimClock::now();
    EXPECT_EQ(ask(vna, ":TRIGger:SEQuence:SINGle;*OPC?"), "1");
    // Eight averages of 1000 / 40 = 25 ms take 200 ms, and 5 ms are allowed for slack, so the
    // reply may not be ready before 195 ms.
    EXPECT_GE(vna.reply_ready_at() - before, std::chrono::milliseconds(8 * 1000 / 40 - 5));
    EXPECT_EQ(vna.execute(":SENSe1:AVERage:CURRent:COUNt?"), std::nullopt);  // not in the family

    // A calibration command before a standard has ended aborts it; other
    // points invalidate the calibration.
    vna.execute("*CLS;:SENSe1:CORRection:COLLect:METHod:SOLT1 1");
    // Both standards go out in one message with no wait between them, so the second arrives while
    // the first is still running.
    vna.execute(
        ":SENSe1:CORRection:COLLect:ACQuire:OPEN 1;:SENSe1:CORRection:COLLect:ACQuire:SHORt 1");
    std::this_thread::sleep_until(vna.busy_until());
    // Sent after a wait, so this one aborts nothing and only the open standard is missing when
    // SAVE is tried.
    vna.execute(":SENSe1:CORRection:COLLect:ACQuire:LOAD 1");
    std::this_thread::sleep_until(vna.busy_until());
    vna.execute(":SENSe1:CORRection:COLLect:SAVE");
    EXPECT_EQ(vna.errors().back().code, -200);
    // Checks that it is the open standard that was lost, and not merely that saving was refused.
    EXPECT_FALSE(lab_.state()["instruments"]["vna"]["standards"]["open"].get<bool>());
    vna.execute(":SENSe1:SWEep:POINts 21");
    EXPECT_FALSE(vna.calibrated());
}

TEST_F(Lab, SpectrumAnalyzerAveragesOneMeasurementInItsSweptMode) {
    ASSERT_EQ(lab_.control("MODE PAIR_C_TM_4_P1"), "OK");
    auto& rsa = lab_.rsa();
    // In this mode the swept analyzer's trace cannot be fetched: the query gets no reply and
    // leaves a settings conflict, -221.
    rsa.execute(":INSTrument:SELect RTSA");
    EXPECT_EQ(rsa.execute(":FETC:SAN1?"), std::nullopt);
    EXPECT_EQ(rsa.errors().back().code, -221);
    rsa.execute(
        "*CLS;:INSTrument:SELect SA;:SENSe:FREQuency:CENTer 200000000;:FREQuency:SPAN 400000000");
    rsa.execute(":SWEep:POINts 10000;:SENSe:BANDwidth:RESolution 100000.0;:AVERage:COUNt 20");
    rsa.execute(":FORMat:TRACe:DATA REAL,32");
    // 80000 bytes for 10000 points are eight bytes a point: frequency and amplitude as two 4-byte
    // numbers.
    EXPECT_EQ(ask(rsa, ":FETCh:SANalyzer1?").substr(0, 7), "#580000");
    rsa.execute(":FORMat:TRACe:DATA ASCii");
    const auto trace = instruments::capture::parse_rsa_trace(ask(rsa, ":FETC:SAN1?"));
    ASSERT_EQ(trace.size(), 10000u);
    const auto peak = std::max_element(trace.begin(), trace.end(),
                                       [](auto& a, auto& b) { return a.amplitude < b.amplitude; });
    // The tolerance is the distance between two points, 400 MHz / 10000 = 40 kHz.
    EXPECT_NEAR(peak->frequency, 36.71875e6, 40e3);  // tone A of dual tone 1, in Hz
    rsa.execute(":TRACe1:MODE AVERage;:INITiate:CONTinuous OFF;:SENSe:AVERage:CLEar");
    const auto before = SimClock::now();
    EXPECT_EQ(ask(rsa, ":INITiate:IMMediate;*OPC?"), "1");
    // Twenty averages of 10 ms make 200 ms, less 5 ms of slack.
    EXPECT_GE(rsa.reply_ready_at() - before, std::chrono::milliseconds(20 * 1000 / 100 - 5));
    // The counter is read only after the work has ended, when it must show the full 20.
    std::this_thread::sleep_until(rsa.busy_until());
    EXPECT_EQ(ask_number(rsa, ":AVER:COUN:CURR?"), 20);
    EXPECT_TRUE(rsa.errors().empty());
}

TEST_F(Lab, GeneratorSetsTheDisturberTheOtherInstrumentsSee) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_4_P1_NONLINEAR"), "OK");
    auto& awg = lab_.awg();
    // Frequency and voltage alone are not enough: with the output still off, the first look at the
    // peaks must not find the disturber.
    awg.execute(":SOURce1:FREQuency 45000000;:SOURce1:VOLTage 0.3");
    auto& scope = lab_.scope();
    scope.execute(":FUNCtion1:SUBTract CHANnel1,CHANnel3;:FUNCtion2:FFTMagnitude FUNCtion1");
    // The level is the lowest a peak may have to be listed; -60 is low enough to show the
    // disturber.
    scope.execute(":FUNCtion2:FFT:PEAK:STATe ON;:FUNCtion2:FFT:PEAK:LEVel -60");
    auto peaks = [&] { return ask(scope, ":FUNCtion2:FFT:PEAK:FREQuency?"); };
    EXPECT_EQ(peaks().find("45000000"), std::string::npos);
    awg.execute(":OUTPut1:STATe ON");
    EXPECT_NE(peaks().find("45000000.0"), std::string::npos);
    const util::Json state = lab_.state()["instruments"]["awg"];
    EXPECT_EQ(state["amplitude_v"], 0.3);
    EXPECT_EQ(state["output"], true);
    // Set for a high-impedance load, half of it reaches the fixture's 50 ohm.
    const double at_50 = lab_.bench().disturber.amplitude_vpp;
    awg.execute(":OUTPut1:LOAD INFinity");
    EXPECT_DOUBLE_EQ(lab_.bench().disturber.amplitude_vpp, at_50 / 2);
    // No peak above the level: no value.
    scope.execute(":FUNCtion2:FFT:PEAK:LEVel 30");
    EXPECT_EQ(peaks(), "9.99999E+37");
}

// The state a previous user leaves, and every reset leaves it again.
TEST_F(Lab, ALeftoverBenchStartsInThePreviousUsersState) {
    for (const char* kind : {"scope", "vna", "rsa", "awg"})
        lab_.instrument(kind)->set_leftover(true);
    // The first round sees the state right after set_leftover(), the second the state after the
    // RESET at the end of the loop.
    for (int round = 0; round < 2; ++round) {
        const util::Json i = lab_.state()["instruments"];
        // SetUp() had switched automatic depth and reply headers off, so finding both on again
        // shows that its settings were replaced and not added to.
        EXPECT_EQ(i["scope"]["settings"]["ACQUIRE:AVERAGE"], "1");
        EXPECT_EQ(i["scope"]["settings"]["ACQUIRE:POINTS:AUTO"], "1");
        EXPECT_EQ(i["scope"]["settings"]["TIMEBASE:REFERENCE"], "RIGHt");
        EXPECT_EQ(i["scope"]["header"], true);
        EXPECT_EQ(i["vna"]["settings"]["FORMAT:DATA"], "REAL");
        EXPECT_EQ(i["vna"]["settings"]["INITIATE1:CONTINUOUS"], "1");
        EXPECT_EQ(i["rsa"]["settings"]["TRACE1:MODE"], "WRITe");
        EXPECT_EQ(i["rsa"]["settings"]["FORMAT"], "REAL,32");
        EXPECT_EQ(i["awg"]["settings"]["OUTPUT1:LOAD"], "INFinity");
        for (const char* kind : {"scope", "vna", "rsa", "awg"})
            EXPECT_EQ(i[kind]["errors"].size(), 1u) << kind;
        // Fatal, because the second round means something only if the reset was carried out.
        ASSERT_EQ(lab_.control("RESET"), "OK");
    }
}

// One PHY, one clock: the pairs' edges lie a fixed skew apart, not at random phases.
TEST_F(Lab, PairsComeFromOneClock) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_2_MASTER,PAIR_B_TM_2_MASTER"), "OK");
    auto& scope = lab_.scope();
    // At 0.1 V per division the screen reaches 0.4 V to each side, so the edges are not clipped
    // and their crossings can be interpolated.
    scope.execute(
        ":CHANnel1:SCALe 0.1;:CHANnel2:SCALe 0.1;:CHANnel3:SCALe 0.1;:CHANnel4:SCALe 0.1");
    // Three acquisitions, each with a new start: a skew that is right by chance once would not
    // stay the same.
    for (int trial = 0; trial < 3; ++trial) {
        scope.execute(":DIGitize");
        // The first rising edge of a pair's differential from sample `from` on, in samples.
        auto first_rise = [&](int dp, int dn, double from) {
            // Reads both channels of the pair from the same record, so the two pairs can be
            // compared although they are read one after the other.
            const auto p = read_channel(scope, dp), n = read_channel(scope, dn);
            // Starts one sample later than asked because each step looks back at the sample before
            // it.
            for (auto i = static_cast<std::size_t>(from) + 1; i < p.size(); ++i) {
                const double a = p[i - 1] - n[i - 1], b = p[i] - n[i];
                // Places the crossing on the straight line between the two samples. With a = -0.1
                // and b = 0.3 it is 0.1 / 0.4 = 0.25 of a sample after the first.
                if (a < 0 && b >= 0) return static_cast<double>(i - 1) + a / (a - b);
            }
            return -1.0;
        };
        const double a = first_rise(1, 3, 200);
        // The search for the second pair starts 20 samples, or 1 ns, before the first pair's edge,
        // and dividing by the sample rate gives seconds. The expected 180 ps are 3.6 samples.
        const double skew = (first_rise(2, 4, a - 20) - a) / 2e10;
        // 25 ps is half a sample, which is why the crossings have to be interpolated.
        EXPECT_NEAR(skew, 180e-12, 25e-12) << trial;
    }
}

// The lines run in order on one lab, and the state is checked only at the end. Those checks
// therefore also show that a refused line left the values set by earlier accepted lines alone.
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
          Case{"FIXTURE A=1,2,3", "ERR"}, Case{"FIXTURE A=", "ERR"}, Case{"STOP vna", "OK"},
          Case{"CONTINUE vna", "OK"}, Case{"STOP", "ERR"}, Case{"STOP laser", "ERR"},
          Case{"GENERATOR 0.3", "OK"}, Case{"GENERATOR OFF", "OK"}, Case{"GENERATOR -1", "ERR"},
          Case{"GENERATOR 20", "ERR"}, Case{"GENERATOR", "ERR"}, Case{"STOP scope", "OK"},
          Case{"RATE 2.5Gbps,MGBase-T", "OK"}}) {
        // Compares only the start of the reply, since the text after it may differ.
        EXPECT_EQ(lab_.control(c.line).rfind(c.reply_start, 0), 0u) << c.line;
    }
    const util::Json state = util::Json::parse(lab_.control("STATE?"));
    // Set by the first line; the refused MODE lines after it changed nothing.
    EXPECT_EQ(state["dut"]["patterns"], util::Json({"PAIR_A_TM_5", "PAIR_B_TM_5"}));
    // The value given for pair B survives both the refused text value and the later line for all
    // pairs, which names another impairment.
    EXPECT_EQ(state["dut"]["impairments"]["B"]["ppm"], 40.0);
    // No line names pair D, so this value comes from the line for all pairs.
    EXPECT_EQ(state["dut"]["impairments"]["D"]["jitter_ps"], 2.5);
    EXPECT_EQ(state["dut"]["eth_type"], 3);
    EXPECT_EQ(state["fixture"]["C"]["d_plus"], 2);
    // A pair given a single channel is reported as probed there, instead of with a D+ and a D-
    // channel.
    EXPECT_EQ(state["fixture"]["D"]["probe"], 1);
    for (const char* kind : {"scope", "vna", "rsa", "awg"}) {
        EXPECT_TRUE(state["instruments"][kind]["commands"].is_number()) << kind;
        EXPECT_TRUE(state["instruments"][kind]["errors"].is_array()) << kind;
    }
    EXPECT_TRUE(state["instruments"]["scope"]["channels"]["4"]["scale"].is_number());
    // The oscilloscope was stopped and never continued, while the network analyzer was stopped and
    // then continued.
    EXPECT_EQ(state["instruments"]["scope"]["stopped"], true);
    EXPECT_EQ(state["instruments"]["vna"]["stopped"], false);
    EXPECT_EQ(lab_.control("RESET"), "OK");
    const util::Json after = util::Json::parse(lab_.control("STATE?"));
    // The reset restores the default deviation of 3 ppm, and with it the command counter and the
    // stopped state.
    EXPECT_EQ(after["dut"]["impairments"]["B"]["ppm"], 3.0);
    EXPECT_EQ(after["instruments"]["scope"]["commands"], 0);
    EXPECT_EQ(after["instruments"]["scope"]["stopped"], false);
}

// The generator set by hand, as an operator does when the station does not
// drive it: whatever a previous user left, the disturber is the 45 MHz sine
// of that amplitude into the fixture's 50 ohm.
TEST_F(Lab, TheGeneratorSetByHandIsTheDisturberAtThatAmplitude) {
    // The previous user's state has the load at infinity, which would halve the amplitude at the
    // fixture, so the command has to set the load as well.
    lab_.awg().set_leftover(true);
    ASSERT_EQ(lab_.control("GENERATOR 0.314"), "OK");
    // A reference, so the last check sees the change made by the second command.
    const Disturber& d = lab_.bench().disturber;
    EXPECT_TRUE(d.on);
    EXPECT_EQ(d.frequency_hz, 45e6);
    EXPECT_DOUBLE_EQ(d.amplitude_vpp, 0.314);
    EXPECT_EQ(ask(lab_.awg(), ":SOURce1:VOLTage?"), "0.314");
    ASSERT_EQ(lab_.control("GENERATOR off"), "OK");
    EXPECT_FALSE(d.on);
}

// A grouped capture gives each pair its own clock; swapping the cables swaps them.
TEST_F(Lab, FixtureTakesEachPairToItsChannels) {
    ASSERT_EQ(lab_.control("MODE PAIR_A_TM_2_MASTER,PAIR_B_TM_2_MASTER"), "OK");
    ASSERT_EQ(lab_.control("IMPAIR A:ppm=10"), "OK");
    ASSERT_EQ(lab_.control("IMPAIR B:ppm=40"), "OK");
    auto& scope = lab_.scope();
    // A record of 50 us, five times the usual one, for telling the two clock deviations apart.
    scope.execute(":ACQuire:POINts 1000000");
    // Recovers the clock from the difference of two channels of the last acquisition and returns
    // its deviation in ppm, without knowing which pair is connected.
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
    // Pair A moves to the channels that pair B still holds. The overlap is accepted, and the next
    // line ends it by moving B.
    ASSERT_EQ(lab_.control("FIXTURE A=2,4"), "OK");
    ASSERT_EQ(lab_.control("FIXTURE B=1,3"), "OK");
    // A new acquisition is needed, because reading the channels again would return the record made
    // with the old cabling.
    scope.execute(":DIGitize");
    EXPECT_NEAR(ppm_on(1, 3), 40, 1.5);
    EXPECT_NEAR(ppm_on(2, 4), 10, 1.5);
}

// Three snapshots of the station's state are followed in turn: a single pattern, a grouped step
// and a slave pattern. In each case the fixture must match the channels of the station's
// configuration.
TEST_F(Lab, FollowsTheStationsStepAndChannels) {
    const util::Json config = {{"data_rate", "5Gbps"},   {"protocol", "NBase-T"},
                               {"pair1_d_plus", "CH2"},  {"pair1_d_minus", "CH4"},
                               {"pair2_d_plus", "CH1"},  {"pair2_d_minus", "CH3"},
                               {"signal_d_diff", "CH3"}, {"slave_probe_differential", true}};
    lab_.follow({{"status", "success"}, {"ui", {{"current_pattern", "PAIR_C_TM_5"}}}}, config);
    util::Json state = lab_.state();
    // Pair C alone is on the channels of the configuration's first pair, so D+ is on channel 2.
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
    // The position in the step's list decides: A comes first and takes channels 2 and 4, B second
    // and takes 1 and 3.
    EXPECT_EQ(state["fixture"]["B"]["d_plus"], 1);
    EXPECT_EQ(state["fixture"]["A"]["d_minus"], 4);
    // The slave pattern is probed differentially by this configuration, so it is on the one
    // channel of "signal_d_diff", which is 3.
    lab_.follow({{"ui", {{"current_pattern", "PAIR_D_TM_3_SLAVE"}}}}, config);
    EXPECT_EQ(lab_.state()["fixture"]["D"]["probe"], 3);
}

}  // namespace
}  // namespace kesta::sim
