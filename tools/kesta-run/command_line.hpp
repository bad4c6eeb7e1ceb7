#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::run {

// One option of a command line: "--name VALUE" (also "--name=VALUE") or a
// flag "--name". `apply` takes the value (empty for a flag) and answers why
// it is refused; empty when taken.
struct Option {
    std::string name;        // "--items"
    std::string value_name;  // "ID,ID,..."; empty for a flag
    std::string help;
    std::function<std::string(std::string_view value)> apply;
};

struct CommandLineRead {
    bool help = false;  // -h or --help: nothing else was applied
    std::string error;  // the first usage error; empty when the line was read
};

// Applies args (without the program name) through the table, in order; a
// repeated option applies again. Unknown options, a missing value, a value
// given to a flag and stray arguments are usage errors.
CommandLineRead read_command_line(const std::vector<std::string>& args,
                                  const std::vector<Option>& table);

// The synopsis and one line per option, for --help.
std::string usage_text(std::string_view program, std::string_view summary,
                       const std::vector<Option>& table);

}  // namespace kesta::run
