/*
 * Applies argument strings to a table of options and prints the same table as help text. Reading
 * is one pass that stops at the first error, so options ahead of the faulty one have already been
 * applied. A caller therefore has to look at the help flag and the error before it uses what the
 * apply functions stored.
 */
#include "kesta-run/command_line.hpp"

#include <algorithm>

namespace kesta::run {

CommandLineRead read_command_line(const std::vector<std::string>& args,
                                  const std::vector<Option>& table) {
    CommandLineRead out;
    // Searched ahead of the loop, so a request for help wins over a usage error anywhere on the
    // line.
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& a) { return a == "-h" || a == "--help"; })) {
        out.help = true;
        return out;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const std::size_t eq = arg.find('=');
        // Without '=' find gives npos and substr takes the whole argument. Only the first '='
        // splits: "--a=b=c" gives the name "--a" and the value "b=c".
        const std::string name = arg.substr(0, eq);
        const auto option = std::find_if(table.begin(), table.end(),
                                         [&](const Option& o) { return o.name == name; });
        if (option == table.end()) {
            out.error =
                arg.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument " + arg;
            return out;
        }
        std::string value;
        if (option->value_name.empty()) {
            if (eq != std::string::npos) {
                out.error = name + " takes no value";
                return out;
            }
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, a leading dash included.
            value = args[++i];
        } else {
            out.error = name + " needs " + option->value_name;
            return out;
        }
        if (std::string why = option->apply(value); !why.empty()) {
            out.error = name + ": " + why;
            return out;
        }
    }
    return out;
}

std::string usage_text(std::string_view program, std::string_view summary,
                       const std::vector<Option>& table) {
    std::string out = "usage: " + std::string(program) + " " + std::string(summary) + "\n\n";
    std::size_t width = 0;
    const auto left = [](const Option& o) {
        return o.value_name.empty() ? o.name : o.name + " " + o.value_name;
    };
    for (const auto& o : table)
        width = std::max(width, left(o).size());
    for (const auto& o : table) {
        const std::string head = left(o);
        out += "  " + head + std::string(width - head.size() + 2, ' ') + o.help + "\n";
    }
    // "-h, --help" is 10 characters, so width + 2 - 10 spaces line its text up with the others: a
    // width of 20 gives 12.
    out += "  -h, --help" + std::string(width > 8 ? width - 8 : 2, ' ') + "this text\n";
    return out;
}

}  // namespace kesta::run
