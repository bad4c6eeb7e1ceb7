/*
 * Checks numeric settings from file to value. Each case writes one key to a resource configuration
 * file, opens a store on that directory and compares the number read back with the expected one.
 * Text that holds a number is accepted, and a value that cannot be used gives the default.
 */
#include "config/numeric_settings.hpp"

#include <gtest/gtest.h>

#include "config/constants.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
namespace {

using util::Json;

TEST(NumericSettings, AValueOutsideItsRangeOrNotANumberTakesTheDefault) {
    struct Case {
        const char* key;
        Json value;
        double expected;
    };
    const Case cases[] = {
        {"scpi_command_pause_s", 0.5, 0.5},
        {"scpi_command_pause_s", 10, 10},
        {"scpi_command_pause_s", "0.25", 0.25},
        // A pause of 30 years, one that overflows to none, a negative one.
        {"scpi_command_pause_s", 1e9, 0.1},
        {"scpi_command_pause_s", 1e308, 0.1},
        {"scpi_command_pause_s", -1, 0.1},
        {"scpi_command_pause_s", "fast", 0.1},
        {"scpi_command_pause_s", nullptr, 0.1},
        {"vxi11_portmapper_port", 11111, 11111},
        {"vxi11_portmapper_port", 70000, 111},
        {"vxi11_portmapper_port", 111.5, 111},
        {"scope_port", "", 0},
        {"scope_port", 0, 0},
        {"scope_port", 5025, 5025},
        {"scope_port", -4, 0},
        {"server_port", "7001", 7001},
        {"server_port", 0, 5000},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps one case's key out of the next.
        TempDir dir;
        util::write_json_file(dir.path() / RESOURCES_CONFIG_FILE, Json{{c.key, c.value}});
        ConfigStore store(dir.path());
        // Only server_port is given a fallback by the caller, so its 0 reads as 5000. The others
        // use the default known for the key.
        EXPECT_EQ(
            numeric_setting(store, c.key,
                            std::string_view(c.key) == "server_port" ? std::optional<double>(5000)
                                                                     : std::nullopt),
            c.expected)
            << c.key << " = " << c.value.dump();
        // No result is compared; an exception thrown for a bad value would fail the test.
        check_numeric_settings(store);
    }
}

}  // namespace
}  // namespace kesta::config
