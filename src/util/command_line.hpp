#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::util {

// One option of a command line: "--name VALUE" (also "--name=VALUE", and a
// one-letter "-j" also "-jVALUE") or a flag "--name". `apply` takes the value
// (empty for a flag) and answers why it is refused; empty when taken.
struct Option {
    std::string name;        // "--items"
    std::string value_name;  // "ID,ID,..."; empty for a flag
    std::string help;
    std::function<std::string(std::string_view value)> apply;
};

// What was wrong with a line; each program words it as its users know it.
struct UsageError {
    enum class Kind { unknown_option, stray_argument, missing_value, value_for_flag, refused };
    Kind kind = Kind::unknown_option;
    std::string argument;    // as given: "--lab=yes"
    std::string name;        // the option's part of it: "--lab"
    std::string value_name;  // of the option that misses its value
    std::string reason;      // what `apply` answered (refused)
};

struct CommandLineRead {
    bool help = false;                // -h or --help anywhere: nothing else was applied
    std::optional<UsageError> error;  // the first one; nothing after it was applied
};

// Applies args (without the program name) through the table, in order; a
// repeated option applies again. Unknown options, a missing value, a value
// given to a flag and stray arguments are usage errors.
CommandLineRead read_command_line(const std::vector<std::string>& args,
                                  const std::vector<Option>& table);
CommandLineRead read_command_line(int argc, char** argv, const std::vector<Option>& table);

// "unknown option --x", "unexpected argument x", "--x needs VALUE_NAME",
// "--x takes no value", "--x: <reason>".
std::string usage_error_text(const UsageError& error);
// The tools' shorter wording: "unknown argument --x" for anything not
// taken, "--x needs a value", and a refusal's reason alone.
std::string tool_usage_error_text(const UsageError& error);

// The synopsis and one line per option, for --help.
std::string usage_text(std::string_view program, std::string_view summary,
                       const std::vector<Option>& table);

}  // namespace kesta::util
