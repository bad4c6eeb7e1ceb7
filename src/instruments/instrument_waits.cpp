#include "instruments/instrument_waits.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "config/config_store.hpp"
#include "config/numeric_settings.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace {

// An acquisition beyond its record: transfer and processing per point.
constexpr double PROCESSING_S_PER_POINT = 1e-7;
constexpr std::chrono::milliseconds UNKNOWN_RECORD_TIMEOUT{30000};
constexpr double SWEEP_FACTOR = 3.0;
// A point of a swept trace takes at least this long, whatever the filter.
constexpr double MIN_S_PER_POINT = 1e-5;

std::chrono::milliseconds seconds_setting(config::ConfigStore& store, std::string_view key) {
    return std::chrono::milliseconds(std::llround(config::numeric_setting(store, key) * 1000.0));
}

}  // namespace

std::string_view fixed_wait_name(FixedWait wait) {
    switch (wait) {
        case FixedWait::command_pause:
            return "command_pause";
        case FixedWait::query_wait:
            return "query_wait";
        case FixedWait::query_retry_wait:
            return "query_retry_wait";
        case FixedWait::block_retry_wait:
            return "block_retry_wait";
        case FixedWait::after_requery_wait:
            return "after_requery_wait";
        case FixedWait::scaling_write_pause:
            return "scaling_write_pause";
        case FixedWait::scaling_settle:
            return "scaling_settle";
    }
    return "wait";
}

std::chrono::milliseconds InstrumentWaits::of(FixedWait wait) const {
    switch (wait) {
        case FixedWait::command_pause:
            return command_pause;
        case FixedWait::query_wait:
            return query_wait;
        case FixedWait::query_retry_wait:
            return query_retry_wait;
        case FixedWait::block_retry_wait:
            return block_retry_wait;
        case FixedWait::after_requery_wait:
            return after_requery_wait;
        case FixedWait::scaling_write_pause:
            return scaling_write_pause;
        case FixedWait::scaling_settle:
            return scaling_settle;
    }
    return std::chrono::milliseconds(0);
}

InstrumentWaits instrument_waits(config::ConfigStore& store) {
    InstrumentWaits waits;
    const util::Json mode = store.get_resources_config_value("instrument_wait_mode", "completion");
    const std::string name =
        mode.is_string() ? util::ascii_lower(util::trim(mode.get_ref<const std::string&>())) : "";
    if (name == "fixed") {
        waits.mode = WaitMode::fixed;
    } else if (name != "completion") {
        util::warning("资源配置 instrument_wait_mode =", mode.dump(),
                      "无效, 按仪器完成等待 (completion)");
    }
    waits.command_pause = seconds_setting(store, "scpi_command_pause_s");
    waits.query_wait = seconds_setting(store, "scpi_query_wait_s");
    waits.query_retry_wait = seconds_setting(store, "scpi_query_retry_wait_s");
    waits.block_retry_wait = seconds_setting(store, "scpi_block_retry_wait_s");
    waits.after_requery_wait = seconds_setting(store, "scpi_requery_wait_s");
    waits.scaling_write_pause = seconds_setting(store, "scaling_write_pause_s");
    waits.scaling_settle = seconds_setting(store, "scaling_settle_s");
    return waits;
}

std::chrono::milliseconds work_time_out(double expected_seconds) {
    if (!std::isfinite(expected_seconds) || expected_seconds < 0) return MAX_WORK_TIMEOUT;
    const double ms = (3 * expected_seconds + 10) * 1000;
    return std::min(MAX_WORK_TIMEOUT, std::chrono::milliseconds(std::llround(ms)));
}

std::chrono::milliseconds acquisition_time_out(std::optional<std::size_t> points,
                                               std::optional<double> sample_rate) {
    if (!points) return UNKNOWN_RECORD_TIMEOUT;
    const double n = static_cast<double>(*points);
    const double record = sample_rate && *sample_rate > 0 ? n / *sample_rate : 0.0;
    return work_time_out(record + n * PROCESSING_S_PER_POINT);
}

std::chrono::milliseconds network_analyzer_time_out(double averages, double points,
                                                    double bandwidth_hz) {
    if (!(bandwidth_hz > 0) || !(points > 0)) return work_time_out(-1);
    return work_time_out(std::max(1.0, averages) * points / bandwidth_hz);
}

std::chrono::milliseconds spectrum_analyzer_time_out(double sweeps, double span_hz, double rbw_hz,
                                                     double points) {
    if (!(rbw_hz > 0)) return work_time_out(-1);
    const double sweep =
        std::max(SWEEP_FACTOR * span_hz / (rbw_hz * rbw_hz), points * MIN_S_PER_POINT);
    return work_time_out(std::max(1.0, sweeps) * sweep);
}

}  // namespace kesta::instruments
