/*
 * Checks how an oscilloscope channel's scale and offset are chosen from captured samples, and how
 * the pass that writes them behaves when the scope rounds, fails or falls silent. The fit is
 * tested as a plain function; the pass runs as a coroutine on the test's own loop against a fake
 * scope that stores settings and records its traffic. Standard and grouped channels get their
 * samples from a fake script executor, while the differential case reads blocks from the fake
 * scope itself. SetUp builds everything afresh, and tests that go through several cases call it
 * again so that nothing recorded carries over.
 */
#include "instruments/vertical_scaling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "config/config_store.hpp"
#include "instruments/instrument_fault.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_executor.hpp"
#include "sim_fixture.hpp"
#include "tests/unit/fake_instrument.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"

namespace kesta::instruments {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kesta::testing::FakeInstrument;

std::vector<double> ramp(double lo, double hi, int n = 11) {
    std::vector<double> v;
    // Dividing by n - 1 puts both ends in the result: ramp(-0.1, 0.5) goes up by 0.06 through
    // eleven values. n must be at least 2, because n = 1 divides zero by zero and yields a NaN.
    for (int i = 0; i < n; ++i)
        v.push_back(lo + (hi - lo) * i / (n - 1));
    return v;
}

// The scale spreads the peak-to-peak voltage over 7.2 divisions and the offset is the midpoint:
// ramp(-0.1, 0.5) spans 0.6 V, giving 0.6 / 7.2 = 0.0833 V/div around 0.2 V. The cases also pin
// the limits: 20 V would need 2.78 V/div but gets 1.0, a centre of 6 V gets 5, and a flat signal
// gets 1e-06 instead of zero. Without samples, or with a NaN among them, the result is 0.001 V/div
// at offset 0.
TEST(VerticalFit, ScaleAndOffsetFromTheExtremes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> samples;
        double scale, offset;
    } cases[] = {
        // The offset is the voltage at the screen's centre: the signal's centre.
        {"symmetric fills 7.2 div at the limit", ramp(-3.6, 3.6), 1.0, 0.0},
        {"offset limited for a positive centre", ramp(5.9, 6.1), 0.2 / 7.2, 5.0},
        {"offset limited for a negative centre", ramp(-6.1, -5.9), 0.2 / 7.2, -5.0},
        {"centred", ramp(-0.1, 0.5), 0.6 / 7.2, 0.2},
        {"flat signal at the smallest scale", {0.25, 0.25, 0.25}, 1e-06, 0.25},
        {"too large for the screen", ramp(-10, 10), 1.0, 0.0},
        {"no samples", {}, 0.001, 0.0},
        {"not a number", {0.1, nan, 0.3}, 0.001, 0.0},
    };
    for (const auto& c : cases) {
        const VerticalSettings s = _calculate_optimal_vertical_settings(c.samples);
        // The tolerance is far below even the smallest scale of 1e-06, so it absorbs rounding in
        // quotients such as 0.2 / 7.2 without hiding a wrong limit.
        EXPECT_NEAR(s.scale, c.scale, 1e-12) << c.name;
        EXPECT_NEAR(s.offset, c.offset, 1e-12) << c.name;
    }
    // The amplitude is the maximum less the minimum, wherever they stand: 3 - (-2) = 5, although
    // the first and last samples differ by only 2. A NaN gives 0 and does not spread into the
    // result.
    EXPECT_DOUBLE_EQ(_calculate_voltage_amplitude(std::vector<double>{1, -2, 3}), 5.0);
    EXPECT_DOUBLE_EQ(_calculate_voltage_amplitude({}), 0.0);
    EXPECT_DOUBLE_EQ(_calculate_voltage_amplitude(std::vector<double>{1, nan}), 0.0);
}

// Answers the auto-scale script with the samples a test gives, one result per run.
struct FakeExecutor : ScriptExecutor {
    std::deque<ScriptRunResult> results;
    std::vector<ScriptRequest> requests;

    util::Json _get_commands_for_step(std::string_view, const ScriptStep&) override {
        return util::Json::array();
    }
    asio::awaitable<ScriptRunResult> _send_scpi_commands(ScriptRequest request) override {
        requests.push_back(request);
        // With nothing queued the run reports a default result, which the pass takes as a failed
        // capture.
        if (results.empty()) co_return ScriptRunResult{};
        ScriptRunResult r = results.front();
        // The last result is never removed, so it answers every later run. One queued answer
        // therefore serves both pairs of a grouped pass, or a second pass in the same test.
        if (results.size() > 1) results.pop_front();
        co_return r;
    }
    void answer(std::vector<double> dp, std::vector<double> dn) {
        results.push_back(ScriptRunResult{true, std::move(dp), std::move(dn), {}, {}});
    }
};

// The READWAVEDATA and DELAY entries are carried out by the program and do not reach the scope as
// settings. {chDiff} is replaced by the channel number, so channel 2 is sent ":CHANnel2:SCALe
// 0.5".
const util::Json TEXTS = {
    {"default_scpi_auto_scale",
     {":DIGitize", ":WAVeform:DATA?", "READWAVEDATA:dp", "READWAVEDATA:dn"}},
    {"default_scpi_auto_scale_diff",
     {":CHANnel{chDiff}:SCALe 0.5", "DELAY:0.01", ":WAVeform:SOURce CHANnel{chDiff}",
      ":WAVeform:DATA?", "READWAVEDATA:diff"}}};

// A fitted scope (its settings held in the fake) beside a sessions object
// whose oscilloscope is that fake; every wait a few milliseconds.
class Scaling : public ::testing::Test {
  public:
    void SetUp() override {
        // A case may have erased or replaced a script, so the texts are restored along with the
        // executor's queues.
        texts_ = TEXTS;
        executor_.results.clear();
        executor_.requests.clear();
        std::filesystem::create_directories(dir_.path() / "Resources");
        util::write_json_file(dir_.path() / "Resources/config.json", util::Json::object());
        store_ = std::make_unique<config::ConfigStore>(dir_.path());
        sessions_ = std::make_unique<InstrumentSessions>(*store_);
        sessions_->query_waits = {0ms, 1ms};
        scope_ = std::make_shared<FakeInstrument>();
        // The pass asks for scale and offset before it captures anything, so the channels need
        // stored values to answer with.
        for (const char* ch : {"1", "2", "3", "4"}) {
            scope_->set(std::string(":CHANnel") + ch + ":SCALe", "0.5");
            scope_->set(std::string(":CHANnel") + ch + ":OFFSet", "0");
        }
        sessions_->scope = scope_;
        // The scripts are fetched through a callback returning a reference to texts_, so a test
        // can still change them after SetUp and the next pass sees the change.
        scaling_ = std::make_unique<VerticalScaling>(
            *store_, *sessions_, executor_, [this]() -> const util::Json& { return texts_; });
        scaling_->set_timings({1ms, 5ms, 1ms, 1ms, 1ms});
    }

    // Blocks until the pass has finished, driving loop_ from the test's thread. An exception that
    // leaves the coroutine is thrown again here by the future.
    ScalingOutcome pass(ScalingChannels channels, std::string pattern = "PAIR_A_TM_2_MASTER") {
        return run_coroutine(loop_, scaling_->_auto_adjust_vertical_settings(pattern, channels));
    }
    static ScalingChannels standard(std::string dp = "1", std::string dn = "3") {
        return {ScalingChannels::Case::Standard, {{dp, dn}}, ""};
    }

    TempDir dir_;
    asio::io_context loop_;
    util::Json texts_ = TEXTS;
    std::unique_ptr<config::ConfigStore> store_;
    std::unique_ptr<InstrumentSessions> sessions_;
    std::shared_ptr<FakeInstrument> scope_;
    FakeExecutor executor_;
    // Declared last so that it is destroyed before the executor, sessions and store it was built
    // on.
    std::unique_ptr<VerticalScaling> scaling_;
};

// One signal decides for the pair: D+ spans 7.2 V against 2 V on D-, so 7.2 / 7.2 = 1.0 V/div is
// written to both channels, D+ channel first and scale before offset. The script is handed on with
// its placeholders unfilled, and the channel numbers travel beside it.
TEST_F(Scaling, StandardPassWritesBothChannelsFromTheLargerSignalAndVerifies) {
    executor_.answer(ramp(-3.6, 3.6), ramp(-1, 1));
    const ScalingOutcome outcome = pass(standard());
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(scope_->settings_written(),
              (std::vector<std::string>{":CHANnel1:SCALe 1.0", ":CHANnel1:OFFSet 0.0",
                                        ":CHANnel3:SCALe 1.0", ":CHANnel3:OFFSet 0.0"}));
    ASSERT_EQ(executor_.requests.size(), 1u);
    const ScriptRequest& request = executor_.requests[0];
    EXPECT_EQ(request.commands, TEXTS["default_scpi_auto_scale"]);
    EXPECT_EQ(request.pattern_name, "PAIR_A_TM_2_MASTER");
    EXPECT_TRUE(request.return_voltage_values);
    EXPECT_TRUE(request.target_held) << "the pass holds the scope itself";
    EXPECT_EQ(request.placeholder_values, (util::Json{{"chDp", "1"}, {"chDn", "3"}}));
    ASSERT_EQ(outcome.written.size(), 2u);
    EXPECT_EQ(outcome.written[1].channel, "3");
    // Read before and after: four queries each time.
    EXPECT_EQ(scope_->queries_of(":CHANnel3:OFFSet?"), 2);

    // D- wins when its signal is larger; equal amplitudes take D+.
    executor_.results = {ScriptRunResult{true, ramp(0, 0.2), ramp(-3.6, 3.6), {}, {}}};
    EXPECT_TRUE(pass(standard()).success);
    // Had D+ with its 0.2 V decided, the 1.0 left by the first pass would have been overwritten
    // with 0.2 / 7.2 = 0.0278.
    EXPECT_EQ(scope_->get(":CHANnel1:SCALe"), "1.0");
    executor_.results = {ScriptRunResult{true, ramp(0, 1), ramp(1, 2), {}, {}}};
    EXPECT_TRUE(pass(standard()).success);
    // Both signals span 1 V, so only the offset tells them apart: D+ is centred on 0.5 and D- on
    // 1.5. Finding 0.5 on the D- channel shows that D+ was used for both.
    EXPECT_EQ(scope_->get(":CHANnel3:OFFSet"), "0.5");
}

TEST_F(Scaling, AnInstrumentRoundingTheScaleFailsTheCheckButKeepsItsSettings) {
    // Steps of 1-2-5: 0.0277... V/div becomes 0.02.
    scope_->on_store([](const std::string& header, const std::string& value) {
        // The header is tested first, so offsets go through unchanged whatever their value.
        if (header.ends_with(":SCALe") && std::stod(value) < 0.05 && std::stod(value) > 0.01) {
            return std::string("0.02");
        }
        return value;
    });
    executor_.answer(ramp(5.9, 6.1), ramp(5.95, 6.05));
    const ScalingOutcome outcome = pass(standard());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(scope_->get(":CHANnel1:SCALe"), "0.02");
    EXPECT_EQ(scope_->get(":CHANnel3:OFFSet"), "5.0");
    ASSERT_EQ(outcome.written.size(), 2u);
    // The outcome lists the scale that was asked for, 0.0278, and not the 0.02 the scope stored.
    EXPECT_NEAR(outcome.written[0].scale, 0.2 / 7.2, 1e-12);

    // Within 0.001 (inclusive) the rounding is accepted.
    scope_->on_store([](const std::string& header, const std::string& value) {
        return header.ends_with(":SCALe") ? std::string("0.028") : value;
    });
    EXPECT_TRUE(pass(standard()).success);
}

// An oscilloscope that stopped answering ends the pass at its first
// unanswered query, saying so: nothing is asked again, no second pair tried.
TEST_F(Scaling, AnOscilloscopeThatDoesNotAnswerEndsThePassAtOnce) {
    using visa::VisaErrorCode;
    // Channel 2 belongs to the second pair only, so a query to it would show that the pass went on
    // to that pair.
    const ScalingChannels grouped{ScalingChannels::Case::Grouped, {{"1", "3"}, {"2", "4"}}, ""};
    struct Case {
        const char* name;
        ScalingChannels channels;
        std::function<void(Scaling&)> arrange;
        const char* unanswered;
        std::size_t runs;  // capture scripts run
        int asked;         // times the unanswered query went out
    } cases[] = {
        {"the first query", standard(),
         [](Scaling& t) {
             t.scope_->answer(":CHANnel1:SCALe?", {FakeInstrument::fails(VisaErrorCode::timeout)});
         },
         ":CHANnel1:SCALe?", 0, 1},
        {"the read-back", standard(),
         [](Scaling& t) {
             t.executor_.answer(ramp(-1, 1), ramp(-1, 1));
             // The first reply serves the reading before the capture and the second fails the
             // read-back, which is why this query is expected twice.
             t.scope_->answer(":CHANnel3:SCALe?", {FakeInstrument::text("0.5"),
                                                   FakeInstrument::fails(VisaErrorCode::closed)});
         },
         ":CHANnel3:SCALe?", 1, 2},
        {"the capture of the first pair", grouped,
         [](Scaling& t) {
             // Here the silence is reported by the executor in its result and not by an exception.
             // Its failure text has to reach the outcome, and since the fake executor sends
             // nothing, the scope itself is asked zero times.
             ScriptRunResult silent;
             silent.unreachable = true;
             silent.failure = "no answer to :WAVeform:DATA?";
             t.executor_.results = {silent};
         },
         ":WAVeform:DATA?", 1, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange(*this);
        const ScalingOutcome outcome = pass(c.channels);
        EXPECT_FALSE(outcome.success) << c.name;
        EXPECT_NE(outcome.unreachable.find(c.unanswered), std::string::npos)
            << c.name << ": " << outcome.unreachable;
        EXPECT_EQ(executor_.requests.size(), c.runs) << c.name;
        EXPECT_EQ(scope_->queries_of(c.unanswered), c.asked) << c.name;
        EXPECT_EQ(scope_->queries_of(":CHANnel2:SCALe?"), 0) << c.name;
    }
}

// `runs` shows how far each pass got. Reading the present settings and finding the script both
// come before the capture, so a failure there leaves it at 0; at 1 the capture ran but gave
// nothing to fit.
TEST_F(Scaling, FailuresBeforeWritingLeaveTheScopeAlone) {
    struct Case {
        const char* name;
        std::function<void(Scaling&)> arrange;
        std::size_t runs;
    } cases[] = {
        {"a setting that does not answer",
         [](Scaling& t) {
             t.scope_->on_query([](const std::string& q) -> std::optional<std::string> {
                 if (q == ":CHANnel3:OFFSet?") return "";
                 return std::nullopt;
             });
             t.executor_.answer(ramp(-1, 1), ramp(-1, 1));
         },
         0},
        {"no auto-scale script",
         [](Scaling& t) {
             t.texts_.erase("default_scpi_auto_scale");
             t.executor_.answer(ramp(-1, 1), ramp(-1, 1));
         },
         0},
        {"the script fails", [](Scaling& t) { t.executor_.results = {ScriptRunResult{}}; }, 1},
        {"no D- samples",
         [](Scaling& t) {
             // The run itself counts as successful, yet without samples for both lines no setting
             // is written.
             t.executor_.results = {ScriptRunResult{true, ramp(-1, 1), std::nullopt, {}, {}}};
         },
         1},
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange(*this);
        const ScalingOutcome outcome = pass(standard());
        EXPECT_FALSE(outcome.success) << c.name;
        EXPECT_TRUE(outcome.written.empty()) << c.name;
        EXPECT_TRUE(scope_->settings_written().empty()) << c.name;
        EXPECT_EQ(executor_.requests.size(), c.runs) << c.name;
    }
}

TEST_F(Scaling, WithoutAnInstrumentThePassFailsAfterTryingToConnect) {
    sessions_->scope.reset();  // and no oscilloscope address configured
    // Usable samples are queued all the same, so the failure can only come from the missing
    // oscilloscope.
    executor_.answer(ramp(-1, 1), ramp(-1, 1));
    EXPECT_FALSE(pass(standard()).success);
    EXPECT_TRUE(executor_.requests.empty());
}

// A capture that merely fails costs its own pair only: the second pair is still captured and
// written, and the outcome as a whole is a failure. This differs from an unreachable scope, which
// ends the pass before the second pair.
TEST_F(Scaling, GroupedStepScalesBothPairsEvenWhenTheFirstFails) {
    executor_.results = {ScriptRunResult{},
                         ScriptRunResult{true, ramp(-0.36, 0.36), ramp(0, 0), {}, {}}};
    const ScalingChannels grouped{ScalingChannels::Case::Grouped, {{"1", "2"}, {"3", "4"}}, ""};
    const ScalingOutcome outcome = pass(grouped);
    EXPECT_FALSE(outcome.success);
    ASSERT_EQ(executor_.requests.size(), 2u);
    EXPECT_EQ(executor_.requests[1].placeholder_values, (util::Json{{"chDp", "3"}, {"chDn", "4"}}));
    // Written in full precision from the same division the fit performs, because the quotient need
    // not print as a plain 0.1. The flat D- signal has no amplitude, so D+ decides.
    const std::string scale = util::full_precision(0.72 / 7.2);
    EXPECT_EQ(scope_->settings_written(),
              (std::vector<std::string>{":CHANnel3:SCALe " + scale, ":CHANnel3:OFFSet 0.0",
                                        ":CHANnel4:SCALe " + scale, ":CHANnel4:OFFSet 0.0"}));

    executor_.results = {ScriptRunResult{true, ramp(-0.36, 0.36), ramp(0, 0), {}, {}}};
    EXPECT_TRUE(pass(grouped).success);
}

// This case bypasses the script executor: the scaling object sends the commands and reads the
// block itself. Of the four settings, the first two come from the script and the last two from the
// fit, where a span of 1 V gives 1 / 7.2 = 0.1389 V/div centred on 0.
TEST_F(Scaling, DifferentialChannelRunsItsOwnCommandLoop) {
    // Codes 0..1000 around a reference of 500: -0.5 V .. +0.5 V at 1 mV a code.
    scope_->set(":WAVeform:PREamble", "2,1,11,1,5E-11,0,0,0.001,0,500");
    std::vector<std::int16_t> codes;
    for (int i = 0; i <= 1000; i += 100)
        codes.push_back(static_cast<std::int16_t>(i));
    scope_->queue_block("#10\n");  // the first answer holds nothing
    scope_->queue_block(kesta::testing::word_block(codes));

    const ScalingChannels diff{ScalingChannels::Case::Differential, {}, "2"};
    const ScalingOutcome outcome = pass(diff, "PAIR_D_TM_3_SLAVE");
    EXPECT_TRUE(outcome.success);
    EXPECT_TRUE(executor_.requests.empty());
    EXPECT_EQ(
        scope_->settings_written(),
        (std::vector<std::string>{":CHANnel2:SCALe 0.5", ":WAVeform:SOURce CHANnel2",
                                  ":CHANnel2:SCALe 0.1388888888888889", ":CHANnel2:OFFSet 0.0"}));
    // The script asks with ":WAVeform:DATA?", so the short spelling counted here is only the
    // repeated request.
    EXPECT_EQ(scope_->queries_of(":WAV:DATA?"), 1) << "an empty block is asked for once more";

    // No data even after asking again: nothing is written.
    SetUp();
    scope_->queue_block("#10\n");
    scope_->queue_block("#10\n");
    EXPECT_FALSE(pass(diff, "PAIR_D_TM_3_SLAVE").success);
    // Only the script's own settings went out; the fitted scale and offset are missing.
    EXPECT_EQ(scope_->settings_written(),
              (std::vector<std::string>{":CHANnel2:SCALe 0.5", ":WAVeform:SOURce CHANnel2"}));

    // A channel without a number is refused before anything is sent.
    SetUp();
    EXPECT_FALSE(pass({ScalingChannels::Case::Differential, {}, ""}, "PAIR_D_TM_3_SLAVE").success);
    EXPECT_TRUE(scope_->written().empty());
}

TEST_F(Scaling, DiffLoopGoesOnAfterAFailingCommandButNotAfterAnUnansweredOne) {
    texts_["default_scpi_auto_scale_diff"] = {"DELAY:soon", ":WAVeform:DATA?", "READWAVEDATA:diff"};
    // With 0.5 V a code and a reference of 0, the codes 0 and 4 become 0.0 and 2.0 V.
    scope_->set(":WAVeform:PREamble", "2,1,2,1,5E-11,0,0,0.5,0,0");
    scope_->queue_block(kesta::testing::word_block({0, 4}));
    // The delay that is no number is logged and skipped.
    const auto read =
        run_coroutine(loop_, scaling_->_send_scpi_commands_for_diff_auto_scale(
                                 texts_["default_scpi_auto_scale_diff"], "PAIR_D_TM_3_SLAVE", "2"));
    EXPECT_TRUE(read.success);
    ASSERT_TRUE(read.samples);
    EXPECT_EQ(*read.samples, (std::vector<double>{0.0, 2.0}));
    // A read that times out (no block queued) ends the loop: every later
    // command would wait as long for an instrument that does not answer.
    const util::Json silent = {"READWAVEDATA:diff", ":CHANnel2:SCALe 0.5"};
    // At this level an unanswered read leaves the loop as an exception, whereas a whole pass
    // reports it in the outcome's `unreachable` text.
    EXPECT_THROW(run_coroutine(loop_, scaling_->_send_scpi_commands_for_diff_auto_scale(
                                          silent, "PAIR_D_TM_3_SLAVE", "2")),
                 InstrumentUnreachable);
    const std::vector<std::string> written = scope_->written();
    EXPECT_EQ(std::count(written.begin(), written.end(), ":CHANnel2:SCALe 0.5"), 0);
}

TEST_F(Scaling, TheScopeIsHeldWhileTheSettingsSettle) {
    executor_.answer(ramp(-1, 1), ramp(-1, 1));
    // Only the settle wait is 200 ms, so the sleep function below can recognise it by its length.
    scaling_->set_timings({1ms, 200ms, 1ms, 1ms, 1ms});
    bool held_during_settle = false;
    scaling_->set_sleep([&](std::chrono::milliseconds d) -> asio::awaitable<bool> {
        if (d == 200ms) held_during_settle = !scope_->settings_written().empty();
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
        co_return true;
    });
    auto other = [&]() -> asio::awaitable<std::size_t> {
        // Waits for the pass's hold after it has written its settings.
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        util::AsyncMutex::Guard guard = co_await sessions_->hold("Oscilloscope");
        // One query comes before the capture and one after the settle wait. A count of 1 would
        // mean that the hold was given up in between.
        co_return scope_->queries_of(":CHANnel3:OFFSet?");
    };
    // Started before the pass so that both coroutines share the loop and compete for the same
    // hold.
    auto seen = asio::co_spawn(loop_, other(), asio::use_future);
    EXPECT_TRUE(pass(standard()).success);
    // pass() returns once its own result is ready, when the other coroutine may not have had its
    // turn yet.
    while (seen.wait_for(0s) != std::future_status::ready)
        loop_.run_for(5ms);
    EXPECT_TRUE(held_during_settle);
    EXPECT_EQ(seen.get(), 2) << "the other user got the scope only after the read-back";
}

TEST_F(Scaling, AStoppedSaveEndsThePassAtItsNextWait) {
    executor_.answer(ramp(-3.6, 3.6), ramp(-1, 1));
    // A sleep that returns false tells the pass to stop. There is a pause after each write, so the
    // first scale goes out and its offset does not.
    scaling_->set_sleep(
        [](std::chrono::milliseconds) -> asio::awaitable<bool> { co_return false; });
    const ScalingOutcome outcome = pass(standard());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(scope_->settings_written(), (std::vector<std::string>{":CHANnel1:SCALe 1.0"}))
        << "nothing more after the first pause";
}

}  // namespace
}  // namespace kesta::instruments
