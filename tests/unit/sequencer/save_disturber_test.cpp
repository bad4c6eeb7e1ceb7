/*
 * Drives saves of a nonlinearity pattern with a manual generator and checks that the disturber
 * level decides whether the capture runs. set_disturber chooses the spectrum lines, the fake
 * executor writes them to a file when the peak script is sent, and the sequencer's own steps
 * measure that file. The three saves share one rig, so events and dialogs of earlier saves stay in
 * rig.push.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/sequencer/run_fixture.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {
namespace {

using namespace std::chrono_literals;
using testing::leaf;
using testing::RunRig;
using testing::tree_of;

const char* PATTERN = "PAIR_A_TM_4_P1_NONLINEAR";

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A bench whose sequencer keeps its own scaling and disturber steps, with
// the bench's path recording added.
struct StationRig : RunRig {
    explicit StationRig(util::Json config)
        : RunRig(tree_of({leaf(1, PATTERN, "TWO_TONE_FREQ_P1_NONLINEAR")}), std::move(config)) {
        // Comes first, so that the assignment below is what remains in update_offline_paths. That
        // replacement only notes the pattern, which makes recorded a list of the saves that got as
        // far as recording a capture.
        manager().compose_save_steps();
        manager().save_steps().update_offline_paths =
            [this](TestStep step, std::vector<instruments::capture::CapturedFile>)
            -> boost::asio::awaitable<RecordedCapture> {
            recorded.push_back(step.code_pattern);
            co_return RecordedCapture{};
        };
        // The peak script captures the bench's lines, once there are any.
        executor->files_of = [this](const testing::RecordingExecutor::Sent& sent) {
            std::vector<instruments::capture::CapturedFile> files;
            // The fake executor builds commands as "CMD " plus the script key, so the key can be
            // found in the dumped text. Without lines the run hands back no file.
            if (lines && sent.commands.dump().find("scpi_grab_peak") != std::string::npos) {
                files.push_back(instruments::capture::captured_now(
                    testing::write_line_capture(
                        path() / "project/waveform" / (std::string(PATTERN) + "_peak_diff.bin"),
                        *lines),
                    instruments::capture::CapturedKind::waveform));
            }
            return files;
        };
    }
    void set_disturber(double disturber_dbm) {
        lines = {{36.71875e6, -15.0}, {41.40625e6, -15.5}, {45e6, disturber_dbm}};
    }
    std::optional<std::vector<std::pair<double, double>>> lines;
};

TEST(SaveDisturber, AManualGeneratorIsCheckedBeforeTheCaptureAndStopsAWrongLevel) {
    StationRig rig(util::Json{{"awg_type", "manual"}});
    ASSERT_EQ(rig.start()["status"], "success");

    // Nothing captured by the (recorded) peak script: the check fails quietly.
    std::size_t from = rig.push.events.size();
    rig.save();
    std::vector<std::string> events = rig.events_since(from);
    EXPECT_TRUE(has(events, "progress adjusting_vertical_settings"));
    EXPECT_TRUE(has(events, "progress adjust_interference_amplitude"));
    EXPECT_FALSE(has(events, "progress getting_waveform_data"));
    EXPECT_EQ(rig.sent("scpi_grab_peak"), 1);
    EXPECT_TRUE(rig.recorded.empty());

    // 0.4 dB too weak: the operator is asked for 314 mV, and awg_voltage follows.
    rig.set_disturber(-22.4);
    from = rig.push.events.size();
    rig.save();
    const auto dialogs = rig.push.of("show_interference_amplitude_dialog");
    // The search covers the pushes of earlier saves too, so a single dialog also shows that the
    // first save raised none.
    ASSERT_EQ(dialogs.size(), 1u);
    // A shortfall of 0.4 dB is a voltage ratio of 10^(0.4/20), about 1.047, and 300 mV times that
    // is 314 mV.
    EXPECT_EQ(dialogs[0]["ideal_voltage_mV"], 314.0);
    EXPECT_DOUBLE_EQ(rig.manager().instruments().awg_voltage, 0.314);
    EXPECT_TRUE(rig.recorded.empty());

    // At the right level the save captures.
    rig.set_disturber(-22.0);
    from = rig.push.events.size();
    rig.save();
    events = rig.events_since(from);
    EXPECT_TRUE(has(events, "progress getting_waveform_data"));
    EXPECT_EQ(rig.recorded, (std::vector<std::string>{PATTERN}));
}

}  // namespace
}  // namespace kesta::sequencer
