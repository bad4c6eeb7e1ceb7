/*
 * Turns the arguments of an entry into checked values, an error text or an exit status.
 * parse_command_line builds a table of the options the entry takes, and their handlers store
 * accepted values in the result while util::read_command_line walks the line.
 * read_station_command_line adds the printing of help and errors for kesta-station. Nothing here
 * ends the process; the caller acts on exit_status.
 */
#include "host/command_line.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <iostream>

#include "util/command_line.hpp"

namespace kesta::host {

namespace {

// How the station's entries word a usage error.
std::string entry_error_text(const util::UsageError& error) {
    switch (error.kind) {
        case util::UsageError::Kind::missing_value:
            return "argument " + error.name + ": expected one argument";
        case util::UsageError::Kind::refused:
            return "argument " + error.name + ": " + error.reason;
        default:
            return "unrecognized arguments: " + error.argument;
    }
}

}  // namespace

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end must be checked as
    // well: "80x" is refused. Empty text, "+80", " 80" and a value beyond int are refused too,
    // while "-1" is read.
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A handler returns an empty text to accept its value, or else the reason that entry_error_text
// shows. The handlers hold `out` by reference, so the table must not outlive this call.
CommandLine parse_command_line(int argc, char** argv, bool with_port, bool with_lang) {
    CommandLine out;
    std::vector<util::Option> table;
    if (with_port) {
        table.push_back({"--port", "PORT", "", [&](std::string_view value) {
                             const auto port = parse_int(value);
                             // The range is checked here because parse_int takes any int; "70000"
                             // is reported as an invalid int value.
                             if (!port || *port < 0 || *port > 65535)
                                 return "invalid int value: '" + std::string(value) + "'";
                             out.port = *port;
                             return std::string();
                         }});
        table.push_back({"--listen", "ADDRESS", "", [&](std::string_view value) {
                             boost::system::error_code ec;
                             // With the error_code a bad address becomes a usage error instead of
                             // an exception. A host name such as "localhost" is refused, and
                             // accepted text is kept as typed.
                             boost::asio::ip::make_address(value, ec);
                             if (ec) return "invalid address: '" + std::string(value) + "'";
                             out.listen = std::string(value);
                             return std::string();
                         }});
    }
    if (with_lang) {
        table.push_back({"--lang", "{zh,en}", "", [&](std::string_view value) {
                             if (value != "zh" && value != "en") {
                                 return "invalid choice: '" + std::string(value) +
                                        "' (choose from 'zh', 'en')";
                             }
                             out.lang = std::string(value);
                             return std::string();
                         }});
    }
    const util::CommandLineRead read = util::read_command_line(argc, argv, table);
    out.help = read.help;
    if (read.error) out.error = entry_error_text(*read.error);
    return out;
}

StationCommandLine read_station_command_line(int argc, char** argv) {
    StationCommandLine out;
    const auto args = parse_command_line(argc, argv, false, true);
    // Help is looked at before the error, so a line with both prints the usage to standard output
    // and gives status 0, not 2.
    if (args.help) {
        std::cout
            << "usage: kesta-station [-h] [--lang {zh,en}]\n\n10GBase-T以太网一致性测试程序\n\n"
               "options:\n  -h, --help       show this help message and exit\n"
               "  --lang {zh,en}   设置界面语言 (zh=中文, en=英文)\n";
        out.exit_status = 0;
    } else if (!args.error.empty()) {
        std::cerr << "usage: kesta-station [-h] [--lang {zh,en}]\nkesta-station: error: "
                  << args.error << "\n";
        out.exit_status = 2;
    }
    out.lang = args.lang;
    return out;
}

}  // namespace kesta::host
