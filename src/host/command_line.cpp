/*
 * Turns the program's arguments into option values or the text of a usage error. The parser walks
 * the words once, stops at the first fault and prints nothing itself; two flags from its caller
 * decide which options exist. The station's reader runs that parser with only the language option,
 * prints the help or the error, and turns either into an exit status.
 */
#include "host/command_line.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <iostream>

namespace kesta::host {

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no spaces, takes no plus sign and stops at the first character that does
    // not fit. "80x" parses as 80 but leaves ptr at the x, so it is refused; empty and overflowing
    // texts set ec.
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

CommandLine parse_command_line(int argc, char** argv, bool with_port, bool with_lang) {
    CommandLine out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name = arg, value;
        bool inline_value = false;
        // Only words that start with "--" are split, and at the first '=': "--lang=en" gives
        // "--lang" and "en".
        if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        if (name == "-h" || name == "--help") {
            out.help = true;
            continue;
        }
        bool known = (with_port && (name == "--port" || name == "--listen")) ||
                     (with_lang && name == "--lang");
        if (!known) {
            out.error = "unrecognized arguments: " + arg;
            return out;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                out.error = "argument " + name + ": expected one argument";
                return out;
            }
            value = argv[++i];
        }
        if (name == "--port") {
            auto port = parse_int(value);
            if (!port || *port < 0 || *port > 65535) {
                out.error = "argument --port: invalid int value: '" + value + "'";
                return out;
            }
            out.port = *port;
        } else if (name == "--listen") {
            boost::system::error_code ec;
            boost::asio::ip::make_address(value, ec);
            if (ec) {
                out.error = "argument --listen: invalid address: '" + value + "'";
                return out;
            }
            out.listen = value;
        } else {
            if (value != "zh" && value != "en") {
                out.error =
                    "argument --lang: invalid choice: '" + value + "' (choose from 'zh', 'en')";
                return out;
            }
            out.lang = value;
        }
    }
    return out;
}

StationCommandLine read_station_command_line(int argc, char** argv) {
    StationCommandLine out;
    const auto args = parse_command_line(argc, argv, false, true);
    // Help wins when both are set: "-h --bad" exits with 0, while "--bad -h" stops at its first
    // word and exits with 2.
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
