/*
 * Fills the placeholders of one command text from a set of plain values: numbers derived from the
 * data rate, channel numbers, a voltage and a code pattern. fill() joins fill_plain_command with
 * the multi-pair replacement, so each expected text is the result of both stages.
 */
#include "instruments/script_placeholders.hpp"

#include <gtest/gtest.h>

#include "instruments/script_lookup.hpp"

namespace kesta::instruments {
namespace {

// The separators let one comparison check all eight values derived from the rate.
constexpr const char* RATE_COMMAND =
    "{droop_time_scale}|{droop_time_offset}|{cursor_bx}|{vna_stop_frequency}|{end_frequency}|"
    "{center_frequency}|{resolution_bandwidth}|{sweep_points}";

std::string fill(std::string command, PlainCommandValues values) {
    return fill_plain_command(std::move(command), values, [](std::string text) {
        return _replace_multi_pair_placeholders(
            std::move(text), std::nullopt, std::string("PAIR_A_TM_5"), true, ChannelSetNames{});
    });
}

TEST(PlainCommand, RateValuesAtTheThreeRatesAndTheFallbackTexts) {
    // The texts are compared exactly, down to 1.7000000000000001e-07. The three frequencies halve
    // with the rate, and the centre is half the end: 400000000 gives 200000000 at rate 10. A rate
    // of 0 is treated like the unreadable "fast" and gives fixed texts, where the centre equals
    // the end.
    const std::pair<const char*, const char*> cases[] = {
        {"10", "2e-08|7.5e-08|9e-08|500000000|400000000|200000000|100000.0|10000"},
        {"5", "4e-08|1.5e-07|1.7000000000000001e-07|250000000|200000000|100000000|10000.0|2000"},
        {"2.5", "1e-07|1.5e-07|3.3e-07|125000000|100000000|50000000|10000.0|2000"},
        {"fast", "20e-9|0.00000001|0.00000001|500000000|400000000|400000000|100e3|10000"},
        {"0", "20e-9|0.00000001|0.00000001|500000000|400000000|400000000|100e3|10000"},
    };
    for (const auto& [rate, expected] : cases) {
        PlainCommandValues values;
        values.data_rate = rate;
        EXPECT_EQ(fill(RATE_COMMAND, values), expected) << rate;
    }
}

TEST(PlainCommand, ChannelsVoltageAndPatternInOrder) {
    PlainCommandValues values;
    values.data_rate = "10";
    // The order is D+, D-, differential.
    values.channels = {"1", "3", "2"};
    values.awg_voltage = 0.3;
    values.code_pattern = "PAIR_A_TM_5";
    EXPECT_EQ(fill(":CHAN{chDp}:SCAL;:CHAN{chDn};:CHAN{chDiff};:VOLT {awg_voltage};{code_pattern}",
                   values),
              ":CHAN1:SCAL;:CHAN3;:CHAN2;:VOLT 0.3;PAIR_A_TM_5");
    // The caller's values go first, so they win over the channel numbers.
    values.placeholder_values = util::Json{{"chDp", 3}, {"pair", "C,D"}, {"level", 0.125}};
    EXPECT_EQ(fill(":CHAN{chDp} {pair} {level} {data_rate}", values), ":CHAN3 C,D 0.125 10");
    // Outside a grouped step the channel placeholders of a pair group stay.
    EXPECT_EQ(fill(":CHAN{pair1ChDp} {pair1_code_pattern}", values),
              ":CHAN{pair1ChDp} PAIR_A_TM_5");
    values.awg_voltage = 0.1234;
    // fill() still passes PAIR_A_TM_5 to the multi-pair stage, but that stage leaves
    // {code_pattern} alone, so it stays like an unknown name.
    values.code_pattern.reset();
    EXPECT_EQ(fill("{awg_voltage} {code_pattern} {unknown}", values),
              "0.1234 {code_pattern} {unknown}");
}

}  // namespace
}  // namespace kesta::instruments
