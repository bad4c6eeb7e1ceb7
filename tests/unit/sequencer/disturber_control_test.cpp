/*
 * Runs the check and the adjustment of the disturber's amplitude against a simulated bench. The
 * fixture wires DisturberControl to a fake generator, a script executor that answers from the
 * bench, and a push endpoint that records notices. A voltage write changes the generator's state,
 * the next grab turns that state into a peak file, and the control reads the level back from it,
 * so the whole loop closes without hardware. Tests set flags on the bench or the executor first,
 * then run a coroutine to its end and look at the outcome, the scripts run and the dialogs sent.
 */
#include "sequencer/disturber_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>

#include "config/text_lookup.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/trace_csv.hpp"
#include "tests/unit/fake_instrument.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"
#include "util/number_text.hpp"

namespace kesta::sequencer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kesta::testing::FakeInstrument;
using testing::RecordingPush;
using testing::Station;

// The P1 in the name gives the dual tone number that the notice about missing tones shows as 1.
const char* PATTERN = "PAIR_A_TM_4_P1_NONLINEAR";
const char* VOLTAGE = ":SOURce1:VOLTage";

// The prompts name their placeholders, so a test sees the values that went in.
util::Json disturber_texts() {
    // The messages exist only in Chinese, which is the language that the fixture's lookup asks
    // for.
    return util::Json::parse(R"({
  "dialog_title": {"error": {"zh": "错误", "en": "Error"}},
  "messages": {
    "interference_amplitude_adjust_prompt": {"zh": "设为 {ideal_voltage_mV} mV，偏差 {difference} dB"},
    "interference_signal_not_found_prompt": {"zh": "{freq_min}-{freq_max} MHz 无干扰"},
    "dt_signal_not_found_prompt": {"zh": "双音 {dt}: {freq_min} 与 {freq_max} MHz"},
    "adjust_interference_amplitude_failed_prompt": {"zh": "调整失败：{error}"}
  }
})");
}

// The generator and the device on the bench: a grab of the peaks captures
// the tones at -15 dBm and the disturber at the level that the generator's
// voltage gives, right (-22.0 dBm) at `ideal_V`, as the oscilloscope's
// differential waveform or the analyzer's trace the station finds them in.
struct Bench {
    // Must be set before the first capture; the fixture points it at the waveform directory of its
    // station.
    std::filesystem::path waveform_dir;
    std::shared_ptr<FakeInstrument> awg = std::make_shared<FakeInstrument>();
    // 0.3 * 10^(0.4 / 20) is about 0.31414 V. At 0.3 V the disturber is therefore at -22.4 dBm,
    // and at the rounded 0.314 V only about 0.004 dB below its target.
    double ideal_V = 0.3 * std::pow(10.0, 0.4 / 20.0);  // 0.4 dB too weak at 0.3 V
    bool disturber_on = true;
    bool tones_on = true;
    bool rsa_format = false;
    bool captures = true;  // the grab's capture reaches a file

    // The spectral lines at this moment. The voltage is read from the generator on each call, so a
    // write shows up in the next grab without further wiring.
    std::vector<std::pair<double, double>> lines() const {  // Hz, dBm
        const double volts = std::stod(awg->get(VOLTAGE).value_or("0.3"));
        std::vector<std::pair<double, double>> out;
        if (tones_on) out.push_back({36.71875e6, -15.0}), out.push_back({41.40625e6, -15.5});
        // Level follows voltage by 20 * log10 of the ratio, which is zero at ideal_V and so gives
        // exactly -22.0 dBm there.
        if (disturber_on) out.push_back({45e6, -22.0 + 20.0 * std::log10(volts / ideal_V)});
        // This line is there whatever the flags say, so a capture without tones or disturber still
        // holds a signal, only not the one looked for.
        out.push_back({90e6, -40.0});
        return out;
    }

    // The files of the grab: none when nothing was captured.
    std::vector<instruments::capture::CapturedFile> capture(const std::string& pattern) const {
        using instruments::capture::CapturedKind;
        // Returns before anything is written, so a peak file from an earlier grab stays on disk
        // while the result names no file.
        if (!captures) return {};
        std::filesystem::create_directories(waveform_dir);
        if (rsa_format) {
            std::vector<double> f, level;
            // The trace runs from 0 to 100 MHz in steps of 25 kHz over a floor of -90 dBm. A line
            // is put on the point less than half a step away: 41.40625 MHz lands on point 1656,
            // which is 41.4 MHz.
            for (int i = 0; i <= 4000; ++i) {
                f.push_back(i * 25e3);
                level.push_back(-90.0);
                for (const auto& [hz, dbm] : lines())
                    if (std::abs(hz - f.back()) < 12.5e3) level.back() = dbm;
            }
            const auto path = waveform_dir / (pattern + "_peak.csv");
            EXPECT_TRUE(formats::save_rsa_data(f, level, path));
            return {instruments::capture::captured_now(path, CapturedKind::trace)};
        }
        // Into 100 ohm: a line of P dBm has the peak sqrt(2 * 100 * P).
        constexpr double fs = 20e9;
        // 300000 samples at 20 GS/s last 15 us, which resolves lines about 67 kHz apart and so
        // keeps the disturber well clear of the tones.
        std::vector<double> volts(300000, 0.0);
        for (const auto& [hz, dbm] : lines()) {
            // The factor 1e-3 turns milliwatts into watts. For -22 dBm that is 6.31e-6 W, and
            // sqrt(200 * 6.31e-6) gives a peak of about 0.0355 V.
            const double amplitude = std::sqrt(2 * 100 * std::pow(10.0, dbm / 10) * 1e-3);
            for (std::size_t i = 0; i < volts.size(); ++i)
                volts[i] += amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / fs);
        }
        const auto path = waveform_dir / (pattern + "_peak_diff.bin");
        EXPECT_TRUE(formats::save_voltage_data_to_bin(volts, path, 1 / fs));
        return {instruments::capture::captured_now(path, CapturedKind::waveform)};
    }
};

// Runs the peak grab on the bench and the voltage writes on the generator,
// as the real executor would with "{awg_voltage}" filled.
struct BenchExecutor : instruments::ScriptExecutor {
    // Bench and sessions are held by reference and must outlive the executor; the fixture declares
    // them before it.
    Bench& bench;
    instruments::InstrumentSessions& sessions;
    // Keys holds the command lists asked for and runs the scripts sent, both in order of the
    // calls. Voltage queries go to the generator directly and appear in keys but not in runs.
    std::vector<std::string> keys;
    std::vector<instruments::ScriptRequest> runs;
    // Three different faults: a grab that fails, a grab whose instrument gives no answer, and a
    // generator that accepts a write without following it.
    bool grab_fails = false;
    bool grab_unanswered = false;
    bool generator_ignores_writes = false;

    BenchExecutor(Bench& b, instruments::InstrumentSessions& s) : bench(b), sessions(s) {}

    util::Json _get_commands_for_step(std::string_view key,
                                      const instruments::ScriptStep&) override {
        keys.emplace_back(key);
        // Matching by prefix lets the lists with the ending _rsa through as well; the recorded key
        // still tells which one was asked for.
        if (key.starts_with("scpi_awg_qx_read_voltage")) return {std::string(VOLTAGE) + "?"};
        if (key.starts_with("scpi_awg_qx_write_voltage")) {
            // The placeholder is returned unfilled. Its value travels in sessions.awg_voltage,
            // which the control has to set before it sends the write.
            return {std::string(VOLTAGE) + " {awg_voltage}"};
        }
        return util::Json::array();
    }
    asio::awaitable<instruments::ScriptRunResult> _send_scpi_commands(
        instruments::ScriptRequest request) override {
        runs.push_back(request);
        if (request.is_awg) {
            if (!generator_ignores_writes) {
                bench.awg->set(VOLTAGE, util::full_precision(sessions.awg_voltage));
            }
            // Reports success even when the write was ignored, so only the next reading or grab
            // can reveal that the voltage did not change.
            co_return instruments::ScriptRunResult{true, {}, {}, {}, {}};
        }
        if (grab_fails) co_return instruments::ScriptRunResult{};
        if (grab_unanswered) {
            // Unlike a plain failed grab, this result is marked unreachable and carries a text,
            // and that is what ends the adjustment instead of leading to another attempt.
            instruments::ScriptRunResult silent;
            silent.failure = "no answer to :GRAB";
            silent.unreachable = true;
            co_return silent;
        }
        instruments::ScriptRunResult grabbed{true, {}, {}, {}, {}};
        // The pattern name is dereferenced without a check, so a grab request has to carry one.
        grabbed.files = bench.capture(*request.pattern_name);
        co_return grabbed;
    }
    // Counts the runs that are not voltage writes, failed and unanswered grabs included.
    int grabs() const {
        int n = 0;
        for (const auto& r : runs)
            n += !r.is_awg;
        return n;
    }
    // Gives the commands as they were sent, placeholder and all; the voltage that arrived is read
    // from the fake generator instead.
    std::vector<std::string> written_voltages() const {
        std::vector<std::string> out;
        for (const auto& r : runs) {
            if (r.is_awg) out.push_back(r.commands[0].get<std::string>());
        }
        return out;
    }
};

class Disturber : public ::testing::Test {
  protected:
    // Members are built in the order of their declaration, and the later ones take references to
    // the earlier ones, so control_ must stay last. The settings callback reads session_ at the
    // time of the call, which lets a test change the method afterwards.
    Disturber()
        : station_(util::Json{{"language", "zh"}}, util::Json::array(), disturber_texts()),
          texts_(disturber_texts()),
          sessions_(station_.store(), [this] { return session_.settings(); }),
          executor_(bench_, sessions_),
          control_(station_.store(), session_, sessions_,
                   [this](const std::vector<std::string>& path, const util::Json& params) {
                       config::TextLookupOptions options;
                       options.language = "zh";
                       options.parameters = params;
                       return config::get_text(texts_, config::KeyPath(path), options);
                   }) {
        bench_.waveform_dir = station_.path() / "project/waveform";
        bench_.awg->set(VOLTAGE, "0.3");
        sessions_.awg = bench_.awg;
        // Two waits between queries mean three tries for each voltage reading; at zero length they
        // cost no test time.
        sessions_.query_waits = {0ms, 0ms};
        use_method("oscilloscope");
        session_.set_push_endpoint(&push_);
        control_.set_script_executor(&executor_);
    }

    // Starts the session again with the given method, so a test can call it to replace the
    // constructor's choice of the oscilloscope.
    void use_method(std::string method) {
        config::RunSettings settings;
        settings.linearity_test_method = std::move(method);
        session_.begin(settings, util::Json::object());
    }

    // Runs a coroutine to its end on the test's own thread and returns its result; an exception
    // from the coroutine comes out of get().
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto result = asio::co_spawn(loop_, std::move(task), asio::use_future);
        while (result.wait_for(0s) != std::future_status::ready) {
            // An io_context that has run out of work stays stopped, and run_for() would return at
            // once without this restart.
            loop_.restart();
            loop_.run_for(2ms);
        }
        return result.get();
    }
    DisturberOutcome adjust() {
        return run(control_.adjust(PATTERN, util::Json::array({":GRAB"})));
    }
    // Returns the notices since the start of the test or since push_.events was last cleared.
    std::vector<util::Json> dialogs() const {
        return push_.of("show_interference_amplitude_dialog");
    }

    Station station_;
    util::Json texts_;
    asio::io_context loop_;
    TestSession session_;
    RecordingPush push_;
    Bench bench_;
    instruments::InstrumentSessions sessions_;
    BenchExecutor executor_;
    DisturberControl control_;
};

TEST_F(Disturber, OneTimeCheckProposesTheVoltageThatMeetsTheTarget) {
    const util::Json grab = util::Json::array({":GRAB"});
    // At 0.3 V the level is 0.4 dB low, so the proposal is 0.3 * 10^(0.4 / 20) = 0.31414 V,
    // rounded to 314.0 mV.
    const DisturberOutcome outcome = run(control_.check_once(PATTERN, 0.3, grab));
    EXPECT_FALSE(outcome.passed);
    ASSERT_EQ(dialogs().size(), 1u);
    const util::Json dialog = dialogs()[0];
    EXPECT_EQ(dialog["title"], "错误");
    EXPECT_EQ(dialog["ideal_voltage_mV"], 314.0);
    // The difference is measured from a sampled waveform, so it gets a small tolerance, while the
    // rounded voltage is compared exactly.
    EXPECT_NEAR(dialog["difference"].get<double>(), 0.4, 0.002);
    EXPECT_EQ(dialog["message"], "设为 314.0 mV，偏差 0.40 dB");
    EXPECT_EQ(dialog["pattern_name"], PATTERN);
    // The proposal is kept in the sessions as well, and the second check below takes it from there
    // as the operator would.
    EXPECT_DOUBLE_EQ(sessions_.awg_voltage, 0.314);
    EXPECT_EQ(outcome.proposed_voltage_V, 0.314);
    ASSERT_EQ(executor_.runs.size(), 1u);
    EXPECT_FALSE(executor_.runs[0].is_awg) << "the operator's generator is not touched";
    EXPECT_EQ(executor_.runs[0].commands, grab);

    // Once the operator has set it, the check at that voltage passes quietly.
    bench_.awg->set(VOLTAGE, "0.314");
    EXPECT_TRUE(run(control_.check_interference_amplitude(PATTERN, sessions_.awg_voltage, grab)));
    // Still the one dialog from the first check.
    EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(Disturber, OneTimeCheckNoticesByWhatIsMissing) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        util::Json expected;  // null: no notice
    } cases[] = {
        {"disturber off",
         [](Bench& b) { b.disturber_on = false; },
         {{"title", "错误"},
          {"message", "44.0-46.0 MHz 无干扰"},
          {"ideal_voltage_mV", 300.0},
          {"pattern_name", PATTERN},
          {"interference_not_found", true}}},
        {"device not sending its dual tone",
         [](Bench& b) { b.tones_on = false; },
         {{"title", "错误"},
          {"message", "双音 1: 36.0 与 41.4 MHz"},
          {"ideal_voltage_mV", 300.0},
          {"pattern_name", PATTERN},
          {"dt_signal_not_found", true}}},
        // An earlier run's peak file is never checked in its place.
        {"nothing captured", [](Bench& b) { b.captures = false; }, nullptr},
    };
    // Leaves a usable peak file on disk before the cases run. In the last case the grab brings
    // nothing, and the check must fail without falling back on this file.
    bench_.capture(PATTERN);
    for (const auto& c : cases) {
        push_.events.clear();
        // The copy restores the flags only. The generator is a shared pointer and stays the same
        // object, which is enough because these checks write no voltage.
        Bench kept = bench_;
        c.arrange(bench_);
        EXPECT_FALSE(run(control_.check_interference_amplitude(PATTERN, 0.3, {":GRAB"}))) << c.name;
        bench_ = kept;
        if (c.expected.is_null()) {
            EXPECT_TRUE(dialogs().empty()) << c.name;
        } else {
            ASSERT_EQ(dialogs().size(), 1u) << c.name;
            EXPECT_EQ(dialogs()[0], c.expected) << c.name;
        }
        // Without a disturber level there is nothing to compute a proposal from, so the session's
        // voltage stays as it was.
        EXPECT_DOUBLE_EQ(sessions_.awg_voltage, 0.3) << c.name;
    }
}

TEST_F(Disturber, AdjustmentRightOnTheSecondAttemptNeedsNoNotice) {
    // The first attempt reads 0.3 V, finds the level 0.4 dB low and writes 0.314 V; the second
    // reads that back, grabs again and passes. That makes two checks but a single write.
    const DisturberOutcome outcome = adjust();
    EXPECT_TRUE(outcome.passed);
    EXPECT_EQ(outcome.attempts, 2);
    EXPECT_EQ(outcome.checks, 2);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(executor_.written_voltages(),
              (std::vector<std::string>{":SOURce1:VOLTage {awg_voltage}"}));
    EXPECT_EQ(bench_.awg->get(VOLTAGE), "0.314");
    EXPECT_DOUBLE_EQ(sessions_.awg_voltage, 0.314);
    EXPECT_EQ(outcome.voltage_V, 0.314);
    EXPECT_EQ(executor_.runs[0].commands, util::Json::array({":GRAB"}));
    EXPECT_EQ(executor_.runs[0].pattern_name, PATTERN);
}

TEST_F(Disturber, FourWrongAttemptsEndWithTheFailureNotice) {
    executor_.generator_ignores_writes = true;  // stays at 0.3 V whatever is sent
    const DisturberOutcome outcome = adjust();
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(outcome.checks, 4);
    // A write on the last attempt could not be checked any more, so four checks go with three
    // writes.
    EXPECT_EQ(executor_.written_voltages().size(), 3u) << "nothing is written on the fourth";
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0],
              (util::Json{{"title", "错误"},
                          {"message", "调整失败：经过多次尝试后，干扰信号幅度仍不符合要求"},
                          {"pattern_name", PATTERN}}));
}

TEST_F(Disturber, ASilentGeneratorIsRetriedAndCheckedOnlyWhenItAnswers) {
    // Silent for three attempts of three tries each, then it answers.
    int queries = 0;
    bench_.awg->on_query([&](const std::string&) -> std::optional<std::string> {
        // An empty answer counts as silence; nullopt lets the fake answer from its stored value.
        // Nine empty answers use up three attempts of three tries, and the fourth attempt is the
        // first to reach the grab.
        return ++queries <= 9 ? std::optional<std::string>("") : std::nullopt;
    });
    DisturberOutcome outcome = adjust();
    EXPECT_EQ(outcome.attempts, 4);
    EXPECT_EQ(outcome.checks, 1);
    EXPECT_EQ(executor_.grabs(), 1);
    EXPECT_FALSE(outcome.passed)
        << "0.3 V is still 0.4 dB too weak and the last attempt writes nothing";
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0]["message"], "调整失败：经过多次尝试后，干扰信号幅度仍不符合要求");

    // Never answering: the notice names the generator.
    push_.events.clear();
    executor_.runs.clear();
    // Keeps the counter below the limit for about a thousand more queries, far more than the
    // twelve that four attempts can make.
    queries = -1000;
    outcome = adjust();
    EXPECT_EQ(outcome.checks, 0);
    EXPECT_EQ(executor_.grabs(), 0);
    ASSERT_EQ(dialogs().size(), 1u);
    // This text says that reading the voltage failed, whereas the one above says that the
    // amplitude was still wrong after several attempts.
    EXPECT_EQ(dialogs()[0]["message"], "调整失败：读取AWG QX的电压失败");
}

// An instrument that does not answer ends the adjustment at its first
// silence: every later attempt would wait as long. The save says why.
TEST_F(Disturber, AnInstrumentThatDoesNotAnswerEndsTheAdjustmentAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* failure;
    } cases[] = {
        // In this order: the generator stays silent once it is.
        {"the oscilloscope grabbing the peaks", [this] { executor_.grab_unanswered = true; },
         "no answer to :GRAB"},
        {"the generator",
         [this] {
             bench_.awg->answer(std::string(VOLTAGE) + "?",
                                {FakeInstrument::fails(instruments::visa::VisaErrorCode::timeout)});
         },
         "AWG (FAKE::INSTR) did not answer :SOURce1:VOLTage?"},
    };
    for (const Case& c : cases) {
        // The first case's flag stays set during the second. The generator is still the one
        // reported, because its voltage is read before the peaks are grabbed.
        c.arrange();
        const DisturberOutcome outcome = adjust();
        EXPECT_FALSE(outcome.passed) << c.name;
        EXPECT_EQ(outcome.attempts, 1) << c.name;
        EXPECT_EQ(outcome.checks, 0) << c.name;
        EXPECT_EQ(outcome.failure, c.failure) << c.name;
        // The reason goes into outcome.failure for the caller, so no dialog is shown as well.
        EXPECT_TRUE(dialogs().empty()) << c.name;
    }
}

TEST_F(Disturber, AdjustmentStopsAtAMissingSignalOrAFailedGrab) {
    bench_.disturber_on = false;
    DisturberOutcome outcome = adjust();
    // With the disturber missing no voltage would help, so the first attempt is also the last and
    // only the notice about the missing signal is sent.
    EXPECT_EQ(outcome.attempts, 1);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0]["interference_not_found"], true);

    // A grab that fails is reported and the next attempt follows.
    push_.events.clear();
    bench_.disturber_on = true;
    executor_.grab_fails = true;
    outcome = adjust();
    EXPECT_EQ(outcome.attempts, 4);
    EXPECT_EQ(outcome.checks, 0);
    const auto progress = push_.of("save_progress_update");
    // One update for each failed attempt. Its message is a text key and not one of the texts from
    // disturber_texts().
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[0]["percentage"], 0);
    EXPECT_EQ(progress[0]["message"], "error_send_scpi_grab_peak");
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0]["message"], "调整失败：经过多次尝试后，干扰信号幅度仍不符合要求");
}

TEST_F(Disturber, AnalyzerMethodUsesItsListsAndPeakFormat) {
    use_method("spectrum_analyzer");
    bench_.rsa_format = true;
    EXPECT_TRUE(adjust().passed);
    // The session's method chooses the lists. Read, write, read are the same two attempts as with
    // the oscilloscope, here with the lists for the analyzer.
    EXPECT_EQ(executor_.keys, (std::vector<std::string>{"scpi_awg_qx_read_voltage_rsa",
                                                        "scpi_awg_qx_write_voltage_rsa",
                                                        "scpi_awg_qx_read_voltage_rsa"}));
}

TEST_F(Disturber, AStoppedSaveGetsNoNotice) {
    bool stop = false;
    control_.set_stop_check([&] { return stop; });
    // Without the stop this setting would lead to four attempts and a failure notice, so the
    // missing dialog shows that the stop was obeyed.
    executor_.generator_ignores_writes = true;
    bench_.awg->on_query([&](const std::string&) -> std::optional<std::string> {
        stop = true;  // the operator stops while the generator is asked
        // The query itself is answered as usual. The stop has to be noticed after the reading and
        // before the grab, hence no grabs below.
        return std::nullopt;
    });
    EXPECT_FALSE(adjust().passed);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(executor_.grabs(), 0);
}

TEST_F(Disturber, NoticesWithoutAPageAreNotSent) {
    session_.set_push_endpoint(nullptr);
    // The return value tells whether the notice was sent; without an endpoint it is false, and
    // nothing is kept for later.
    EXPECT_FALSE(control_.notify_interference_signal_not_found(PATTERN));
    session_.set_push_endpoint(&push_);
    EXPECT_TRUE(control_.notify_interference_amplitude_adjust_failed(PATTERN, std::nullopt));
    // Index 0 also shows that the notice refused above was not recorded. A failure without an
    // error text is filled in as an unknown error.
    EXPECT_EQ(dialogs()[0]["message"], "调整失败：未知错误");
    // A pattern without a dual tone number cannot name its tones.
    EXPECT_FALSE(control_.notify_dt_signal_not_found("PAIR_A_TM_2_MASTER"));
}

}  // namespace
}  // namespace kesta::sequencer
