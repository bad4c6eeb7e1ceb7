/*
 * Runs argument lists through read_command_line with a small option table and checks what the
 * options' callbacks stored and how errors are worded. Each list gets a fresh Line, whose
 * callbacks write into its own fields. A failed read is compared in two wordings, usage_error_text
 * and tool_usage_error_text.
 */
#include "util/command_line.hpp"

#include <gtest/gtest.h>

namespace kesta::util {
namespace {

// A table of one value option, one short value option and one flag, with
// what each applied.
struct Line {
    std::string items, jobs;
    bool all = false;
    // The callbacks capture this, so a Line has to stay where it was built: those of a copy would
    // still write into the original.
    std::vector<Option> table{
        {"--items", "ID,ID", "",
         [this](std::string_view v) {
             // A non-empty return refuses the value. For "--items=" this text appears after
             // "--items: " in one wording and bare in the other.
             if (v.empty()) return std::string("needs at least one id");
             items = std::string(v);
             return std::string();
         }},
        {"-j", "N", "",
         [this](std::string_view v) {
             jobs = std::string(v);
             return std::string();
         }},
        {"--all", "", "",
         [this](std::string_view) {
             all = true;
             return std::string();
         }},
    };
};

TEST(CommandLine, ValuesFlagsAndTheWordingOfEachError) {
    struct Case {
        std::vector<std::string> args;
        std::string applied;  // items|jobs|all, when read
        std::string error;    // usage_error_text
        std::string tool_error;
    };
    const Case cases[] = {
        {{"--items", "1,2", "-j", "3", "--all"}, "1,2|3|1", "", ""},
        {{"--items=4", "-j7"}, "4|7|0", "", ""},
        // The value of an option is taken whatever it looks like.
        {{"--items", "--all"}, "--all||0", "", ""},
        {{"--items"}, "", "--items needs ID,ID", "--items needs a value"},
        {{"--all=yes"}, "", "--all takes no value", "unknown argument --all"},
        {{"--colour=red"}, "", "unknown option --colour", "unknown argument --colour"},
        {{"-x"}, "", "unknown option -x", "unknown argument -x"},
        {{"stray"}, "", "unexpected argument stray", "unknown argument stray"},
        {{"--items="}, "", "--items: needs at least one id", "needs at least one id"},
    };
    for (const auto& c : cases) {
        // A new Line per case keeps a value applied by one case from showing up in the next.
        Line line;
        const CommandLineRead read = read_command_line(c.args, line.table);
        EXPECT_FALSE(read.help);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the check fails, so read.error is
            // dereferenced only when it is set.
            EXPECT_FALSE(read.error) << usage_error_text(*read.error);
            EXPECT_EQ(line.items + "|" + line.jobs + "|" + (line.all ? "1" : "0"), c.applied);
            continue;
        }
        ASSERT_TRUE(read.error) << c.error;
        EXPECT_EQ(usage_error_text(*read.error), c.error);
        EXPECT_EQ(tool_usage_error_text(*read.error), c.tool_error);
    }
}

// --all stands before the help option in one list and after it in the other, and is applied in
// neither. The unknown --colour ahead of --help gives no error either.
TEST(CommandLine, HelpAnywhereAppliesNothing) {
    for (const auto& args : {std::vector<std::string>{"--all", "-h"},
                             std::vector<std::string>{"--colour", "--help", "--all"}}) {
        Line line;
        const CommandLineRead read = read_command_line(args, line.table);
        EXPECT_TRUE(read.help);
        EXPECT_FALSE(read.error);
        EXPECT_FALSE(line.all);
    }
}

}  // namespace
}  // namespace kesta::util
