/*
 * Reads the waits of instrument work from the resources configuration and hands them out by
 * enumerator. instrument_waits fills a plain struct in one go, so a holder keeps the values it was
 * built with and must call it again to see a changed setting. InstrumentWaits::of and
 * fixed_wait_name both switch over FixedWait, so a new enumerator needs a case in each, a field in
 * the struct and a line that loads it.
 */
#include "instruments/instrument_waits.hpp"

#include <cmath>
#include <string>

#include "config/config_store.hpp"
#include "config/numeric_settings.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace {

// Rounds to the nearest millisecond: 0.2 becomes 200 ms, and 0.0004 becomes no wait.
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
    // Reached only by a value outside the enumerators, which then means no wait.
    return std::chrono::milliseconds(0);
}

InstrumentWaits instrument_waits(config::ConfigStore& store) {
    InstrumentWaits waits;
    const util::Json mode = store.get_resources_config_value("instrument_wait_mode", "completion");
    // A value that is not a string becomes empty text, matches neither mode name and so takes the
    // warning branch, leaving completion in force.
    const std::string name =
        mode.is_string() ? util::ascii_lower(util::trim(mode.get_ref<const std::string&>())) : "";
    if (name == "fixed") {
        waits.mode = WaitMode::fixed;
    } else if (name != "completion") {
        util::warning("资源配置 instrument_wait_mode =", mode.dump(),
                      "无效, 按仪器完成等待 (completion)");
    }
    // The pauses are loaded in either mode, since completion mode still waits after a failed
    // number query.
    waits.command_pause = seconds_setting(store, "scpi_command_pause_s");
    waits.query_wait = seconds_setting(store, "scpi_query_wait_s");
    waits.query_retry_wait = seconds_setting(store, "scpi_query_retry_wait_s");
    waits.block_retry_wait = seconds_setting(store, "scpi_block_retry_wait_s");
    waits.after_requery_wait = seconds_setting(store, "scpi_requery_wait_s");
    waits.scaling_write_pause = seconds_setting(store, "scaling_write_pause_s");
    waits.scaling_settle = seconds_setting(store, "scaling_settle_s");
    return waits;
}

}  // namespace kesta::instruments
