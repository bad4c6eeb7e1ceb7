/*
 * Runs argument lists through the command line parser by way of read(), whose two switches say
 * which options an entry accepts. A table pairs each list with the exact error text, and separate
 * calls then check the parsed values and the help flag.
 */
#include "host/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesta::host {
namespace {

CommandLine read(std::vector<std::string> args, bool with_port, bool with_lang) {
    args.insert(args.begin(), "kesta-server");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so the program name has to be inserted before
    // this loop; a later insert could move the strings and leave argv dangling.
    for (auto& a : args)
        argv.push_back(a.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), with_port, with_lang);
}

TEST(EntryCommandLine, OptionsOfEachEntryAndTheirMessages) {
    struct Case {
        std::vector<std::string> args;
        bool server;  // --port and --listen; else --lang
        std::string error;
    };
    const Case cases[] = {
        {{"--port", "7001", "--listen=0.0.0.0"}, true, ""},
        {{"--lang=en"}, false, ""},
        {{"--port", "65536"}, true, "argument --port: invalid int value: '65536'"},
        {{"--port=7x"}, true, "argument --port: invalid int value: '7x'"},
        {{"--port"}, true, "argument --port: expected one argument"},
        {{"--listen", "bench"}, true, "argument --listen: invalid address: 'bench'"},
        {{"--lang", "de"}, false, "argument --lang: invalid choice: 'de' (choose from 'zh', 'en')"},
        {{"--lang", "en"}, true, "unrecognized arguments: --lang"},
        {{"--port=1"}, false, "unrecognized arguments: --port=1"},
        {{"extra"}, true, "unrecognized arguments: extra"},
    };
    for (const auto& c : cases) {
        // Exactly one switch is on in each case, so "--lang en" is unrecognized when server is
        // true, and "--port=1" when it is false.
        const CommandLine line = read(c.args, c.server, !c.server);
        EXPECT_EQ(line.error, c.error) << c.args.front();
        EXPECT_FALSE(line.help);
    }
    const CommandLine server = read({"--port", "7001", "--listen=0.0.0.0"}, true, false);
    EXPECT_EQ(server.port, 7001);
    EXPECT_EQ(server.listen, "0.0.0.0");
    EXPECT_EQ(read({"--lang=en"}, false, true).lang, "en");
    EXPECT_TRUE(read({"--port", "1", "-h"}, true, false).help);
}

}  // namespace
}  // namespace kesta::host
