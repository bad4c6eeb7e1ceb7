#include "instruments/instrument_timeouts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "config/config_store.hpp"
#include "instruments/instrument_waits.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments {
namespace {

using namespace std::chrono_literals;

// Work the instrument reports done gets three times its expected length and
// 10 s more: long averaged sweeps outlast the plain reply time-out, and work
// that cannot be sized gets the longest wait rather than a false time-out.
TEST(WorkTimeOut, SizedFromTheWork) {
    struct Case {
        const char* what;
        std::chrono::milliseconds got, expected;
    };
    const Case cases[] = {
        {"no work", work_time_out(0), 10s},
        {"unknown work", work_time_out(NAN), MAX_WORK_TIMEOUT},
        {"negative", work_time_out(-1), MAX_WORK_TIMEOUT},
        {"beyond the longest", work_time_out(1e6), MAX_WORK_TIMEOUT},
        // 16 sweeps of 201 points at 1 kHz: 3.216 s.
        {"averaged network analyzer", network_analyzer_time_out(16, 201, 1000), 19648ms},
        {"analyzer without a bandwidth", network_analyzer_time_out(16, 201, 0), MAX_WORK_TIMEOUT},
        // 50 sweeps of 3 x 400 MHz / (100 kHz)^2 = 0.12 s.
        {"averaged spectrum analyzer", spectrum_analyzer_time_out(50, 400e6, 1e5, 10000), 28s},
        // A wide filter: the points' minimum time, 10 000 x 10 us.
        {"fast sweep", spectrum_analyzer_time_out(1, 400e6, 1e7, 10000), 10300ms},
        {"unknown record", acquisition_time_out(std::nullopt, std::nullopt), 30s},
        // 10 M points at 20 GS/s: 0.5 ms of record, 1 s of processing.
        {"long record", acquisition_time_out(10'000'000, 20e9), 13002ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_GT(network_analyzer_time_out(16, 201, 1000), REPLY_TIMEOUT);
}

// The resources configuration sets the mode and every wait; a mode it does
// not know waits by completion, the default.
TEST(InstrumentWaitsSetting, ModeAndWaitsFromTheResources) {
    struct Case {
        util::Json mode;
        WaitMode expected;
    };
    const Case cases[] = {{"fixed", WaitMode::fixed},
                          {" Fixed ", WaitMode::fixed},
                          {"completion", WaitMode::completion},
                          {"sometimes", WaitMode::completion},
                          {3, WaitMode::completion}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.dump());
        TempDir dir;
        std::filesystem::create_directories(dir.path() / "Resources");
        util::write_json_file(dir.path() / "Resources/config.json",
                              {{"instrument_wait_mode", c.mode}, {"scaling_settle_s", 0.25}});
        config::ConfigStore store(dir.path());
        const InstrumentWaits waits = instrument_waits(store);
        EXPECT_EQ(waits.mode, c.expected);
        EXPECT_EQ(waits.scaling_settle, 250ms);
        EXPECT_EQ(waits.command_pause, 100ms) << "the default where unset";
    }
}

}  // namespace
}  // namespace kesta::instruments
