#include "util/command_line.hpp"

#include <algorithm>

namespace kesta::util {

namespace {

const Option* find(const std::vector<Option>& table, std::string_view name) {
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const Option& o) { return o.name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

CommandLineRead read_command_line(const std::vector<std::string>& args,
                                  const std::vector<Option>& table) {
    CommandLineRead out;
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& a) { return a == "-h" || a == "--help"; })) {
        out.help = true;
        return out;
    }
    using Kind = UsageError::Kind;
    const auto fail = [&](Kind kind, const std::string& arg, std::string name,
                          std::string reason = {}, std::string value_name = {}) {
        out.error =
            UsageError{kind, arg, std::move(name), std::move(value_name), std::move(reason)};
        return out;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string name = arg;
        std::optional<std::string> attached;
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != arg.npos) {
            name = arg.substr(0, eq);
            attached = arg.substr(eq + 1);
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
            if (const Option* shorter = find(table, arg.substr(0, 2));
                shorter && !shorter->value_name.empty()) {
                name = arg.substr(0, 2);
                attached = arg.substr(2);
            }
        }
        const Option* option = find(table, name);
        if (option == nullptr) {
            return fail(arg.rfind("-", 0) == 0 ? Kind::unknown_option : Kind::stray_argument, arg,
                        name);
        }
        std::string value;
        if (option->value_name.empty()) {
            if (attached) return fail(Kind::value_for_flag, arg, name);
        } else if (attached) {
            value = *attached;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail(Kind::missing_value, arg, name, {}, option->value_name);
        }
        if (std::string why = option->apply(value); !why.empty())
            return fail(Kind::refused, arg, name, std::move(why));
    }
    return out;
}

CommandLineRead read_command_line(int argc, char** argv, const std::vector<Option>& table) {
    return read_command_line(std::vector<std::string>(argv + 1, argv + argc), table);
}

std::string usage_error_text(const UsageError& error) {
    switch (error.kind) {
        case UsageError::Kind::unknown_option:
            return "unknown option " + error.name;
        case UsageError::Kind::stray_argument:
            return "unexpected argument " + error.argument;
        case UsageError::Kind::missing_value:
            return error.name + " needs " + error.value_name;
        case UsageError::Kind::value_for_flag:
            return error.name + " takes no value";
        case UsageError::Kind::refused:
            return error.name + ": " + error.reason;
    }
    return error.argument;
}

std::string tool_usage_error_text(const UsageError& error) {
    switch (error.kind) {
        case UsageError::Kind::missing_value:
            return error.name + " needs a value";
        case UsageError::Kind::refused:
            return error.reason;
        default:
            return "unknown argument " + error.name;
    }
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
    out += "  -h, --help" + std::string(width > 8 ? width - 8 : 2, ' ') + "this text\n";
    return out;
}

}  // namespace kesta::util
