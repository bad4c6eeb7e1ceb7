#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesta::host {

struct CommandLine {
    std::optional<int> port;
    std::optional<std::string> lang;
    std::optional<std::string> listen;  // an IP address, with --port only
    bool help = false;
    std::string error;  // the usage error; empty when the line was read
};

// A whole decimal int, nothing else.
std::optional<int> parse_int(std::string_view text);

// Reads the options the entry takes (--port 0..65535 and --listen ADDRESS, or
// --lang zh|en, also as --name=value) and -h/--help; anything else is a usage
// error.
CommandLine parse_command_line(int argc, char** argv, bool with_port, bool with_lang);

// kesta-station's line, the same as launcher and as server child: --lang,
// or help and usage errors, printed here.
struct StationCommandLine {
    std::optional<std::string> lang;
    std::optional<int> exit_status;  // set when help or a usage error ends the process
};
StationCommandLine read_station_command_line(int argc, char** argv);

}  // namespace kesta::host
