/*
 * Checks how a command line becomes run options, a usage error or the help text. Each test sends
 * an argument list, without a program name, through read() to read_run_options() and examines the
 * OptionsRead that comes back. The outcome is told by which part is filled: options for a valid
 * line, error for a refused one, and neither of the two when help was asked for.
 */
#include "kesta-run/run_options.hpp"

#include <gtest/gtest.h>

namespace kesta::run {
namespace {

// The token takes the place of the KESTA_TOKEN value, so the tests do not depend on the
// environment they run in.
OptionsRead read(std::vector<std::string> args, std::optional<std::string> token = {}) {
    return read_run_options(args, token);
}

// A conflict is worded in a fixed order whatever the order on the line: --failed --all still
// reports "--all and --failed". The --repeat rows sit just outside both ends of 1 to 999, and 2x
// shows that trailing text is refused rather than cut off to leave 2.
TEST(RunOptions, UsageErrorsNameWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        // Only the start of the message is given. The list of known standards, for example, is
        // left open after MGBase-T 5Gbps, so another one behind it breaks nothing here.
        std::string error;
    } cases[] = {
        {{}, "give --station URL or --lab"},
        {{"--lab", "--station", "http://h:1"}, "--lab and --station exclude each other"},
        {{"--lab", "--all", "--items", "1"}, "--items and --all exclude each other"},
        {{"--lab", "--failed", "--all"}, "--all and --failed exclude each other"},
        {{"--lab", "--protocol", "IEEE"}, "--protocol and --data-rate go together"},
        {{"--lab", "--protocol", "IEEE", "--data-rate", "5Gbps"},
         "unknown protocol and data rate IEEE 5Gbps (known: IEEE 10Gbps, MGBase-T 5Gbps"},
        {{"--lab", "--repeat", "0"}, "--repeat: needs a whole number from 1 to 999"},
        {{"--lab", "--repeat", "1000"}, "--repeat: needs a whole number"},
        {{"--lab", "--repeat", "2x"}, "--repeat: needs a whole number"},
        {{"--lab", "--timeout", "0"}, "--timeout: needs a number of seconds above 0"},
        {{"--lab", "--timeout", "-5"}, "--timeout: needs a number"},
        {{"--lab", "--format", "xml"}, "--format: takes text, json or junit"},
        {{"--lab", "--choice", "cancel"}, "--choice: takes append, override or skip"},
        {{"--lab", "--prompt", " "}, "--prompt: needs auto, stdin or a command"},
        {{"--lab", "--items", ",,"}, "--items: needs at least one item id"},
        {{"--lab", "--items"}, "--items needs ID,ID,..."},
        {{"--lab=yes"}, "--lab takes no value"},
        {{"--lab", "--colour"}, "unknown option --colour"},
        {{"--lab", "101"}, "unexpected argument 101"},
        {{"--station", "ftp://h:1"}, "--station: needs http://HOST:PORT"},
        {{"--station", "http://h:1", "--resources", "R"}, "--resources goes with --lab"},
    };
    for (const auto& c : cases) {
        const OptionsRead r = read(c.args);
        EXPECT_FALSE(r.options);
        // substr(0, n) accepts a message shorter than n, so an empty or short error fails the
        // comparison instead of throwing.
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
    }
}

TEST(RunOptions, ReadsALineIntoTheRunAndSpellsTheStandardAsTheStationDoes) {
    // The line mixes --name=value with --name value. The item list loses its blank and its empty
    // entry but keeps its order, and nbase-t with 5GBPS is matched without regard to case.
    const OptionsRead r =
        read({"--station=http://bench-3:7000", "--items", "101, 301,,1802", "--protocol", "nbase-t",
              "--data-rate", "5GBPS", "--repeat", "3", "--choice", "override", "--prompt",
              "./switch.sh --bench 3", "--report", "out", "--format", "junit", "--timeout", "90.5"},
             "from-env");
    ASSERT_TRUE(r.options) << r.error;
    const RunOptions& o = *r.options;
    EXPECT_EQ(o.station, "http://bench-3:7000");
    EXPECT_EQ(o.selection, Selection::items);
    EXPECT_EQ(o.items, (std::vector<std::string>{"101", "301", "1802"}));
    EXPECT_EQ(o.protocol, "NBase-T");
    EXPECT_EQ(o.data_rate, "5Gbps");
    EXPECT_EQ(o.repeat, 3);
    EXPECT_EQ(o.choice, "override");
    EXPECT_EQ(o.prompt, "./switch.sh --bench 3");
    EXPECT_EQ(o.format, OutputFormat::junit);
    EXPECT_DOUBLE_EQ(o.timeout_s, 90.5);
    EXPECT_EQ(o.token, "from-env");

    const OptionsRead defaults = read({"--lab", "--token", "given"}, "from-env");
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->token, "given") << "the option wins over KESTA_TOKEN";
    EXPECT_EQ(defaults.options->selection, Selection::as_set);
    EXPECT_EQ(defaults.options->choice, "append");
    EXPECT_EQ(defaults.options->prompt, "auto");
    EXPECT_EQ(defaults.options->format, OutputFormat::text);
    // The same selection twice is no conflict.
    EXPECT_TRUE(read({"--lab", "--all", "--all"}).options);
}

TEST(RunOptions, HelpListsEveryOptionAndActsOnNothingElse) {
    // The unknown option comes first and would be an error by itself, yet -h still wins.
    const OptionsRead r = read({"--bogus", "-h"});
    EXPECT_FALSE(r.options);
    EXPECT_TRUE(r.error.empty());
    for (const char* name : {"--station URL", "--lab", "--token", "--items", "--all", "--failed",
                             "--protocol", "--data-rate", "--repeat", "--choice", "--prompt",
                             "--report", "--format", "--timeout", "--resources", "--help"})
        EXPECT_NE(r.help.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace kesta::run
