// kesta-sim: the station's instruments on loopback, for tests and demos.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesta-sim/lab_control.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "util/command_line.hpp"
#include "util/json_file.hpp"

namespace {

using namespace kesta::sim;

// The keys are the KIND words that options and the lab's instrument lookup share: is_kind accepts
// exactly these, and main's literal lists of kinds must match them. The lab starts with these
// identities, and each --idn then replaces one.
const std::map<std::string, Identity> DEFAULT_IDENTITIES = {
    {"scope", {"KESTA", "KDS9254", "KSIM-SCOPE-0001", "1.0.0"}},
    {"vna", {"KESTA", "KNA5080", "KSIM-VNA-0001", "1.0.0"}},
    {"rsa", {"KESTA", "KSA6040", "KSIM-RSA-0001", "1.0.0"}},
    {"awg", {"KESTA", "KFG3252", "KSIM-AWG-0001", "1.0.0"}},
};

void usage() {
    std::cerr
        << "usage: kesta-sim [--scope HOST:PORT] [--scope-vxi11 HOST] [--vna HOST]\n"
           "                 [--rsa HOST] [--awg HOST] [--portmapper-port N]\n"
           "                 [--idn KIND=MAKER,MODEL,SERIAL,VERSION]... [--crlf-only]\n"
           "                 [--silent KIND]... [--data-rate 10Gbps|5Gbps|2.5Gbps]\n"
           "                 [--protocol IEEE|MGBase-T|NBase-T] [--impair PAIR:NAME=VALUE]...\n"
           "                 [--seed N] [--leftover] [--control HOST:PORT] [--follow URL]\n"
           "                 [--scope-points N]\n"
           "KIND is scope, vna, rsa or awg. An --idn text with fewer than four fields is\n"
           "answered as given. PAIR is A..D or all; NAME (unit, default) is one of\n"
           "  ppm (ppm, 3)  jitter_ps (ps RMS, 1.0)  slave_jitter_ps (ps RMS, 1.0)\n"
           "  droop_pct (%, 2.0)  psd_offset_db (dB, 0)  imd_dbc (dBc, -65)\n"
           "  rl_margin_db (dB below the limit, 6)\n"
           "--control serves MODE, FIXTURE, IMPAIR, RATE, STOP, CONTINUE, GENERATOR,\n"
           "STATE? and RESET, one a line;\n"
           "--follow http://HOST:PORT makes the device follow that station's current step.\n"
           "--leftover starts every instrument as a previous user could leave it: the\n"
           "oscilloscope averaging with automatic memory depth and sample rate, the\n"
           "analyzer's trace in write mode with binary data, the generator set for a\n"
           "high-impedance load, the network analyzer sweeping on its own, a stale error.\n"
           "--scope-points N answers every waveform block with a fixed test pattern of N\n"
           "points (two bytes a point) instead of the device's signal.\n";
}

// The defaults describe a run without options. An empty scope_socket, control or follow, or a kind
// absent from vxi11_hosts, means main does not start that service.
struct Options {
    std::string scope_socket;  // HOST:PORT
    std::map<std::string, std::string> vxi11_hosts;
    int portmapper_port = 111;
    std::map<std::string, std::string> identities;
    bool crlf_only = false;
    std::set<std::string> silent;
    std::string data_rate = "10Gbps";
    std::string protocol;
    std::vector<std::string> impairments;  // PAIR:NAME=VALUE
    std::uint64_t seed = 1;
    bool leftover = false;
    std::string control;           // HOST:PORT
    std::string follow;            // URL
    std::size_t scope_points = 0;  // 0: the device's waveform
};

// Codes whose bytes take every value, so a client that mangles any byte shows it.
std::vector<std::int16_t> test_pattern_codes(std::size_t n) {
    // The product is cut to its low 16 bits after the shift, so the codes wrap through negative
    // values: point 1 gives 5062, point 12 gives 60754, stored as -4782, and point 13 gives 65817,
    // which wraps to 281. The sequence depends on the index alone, so a client can compute what it
    // should receive.
    std::vector<std::int16_t> codes(n);
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((i * 40503u) >> 3));
    return codes;
}

std::pair<std::string, std::uint16_t> host_port(const std::string& text,
                                                const std::string& option) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error(option + " needs HOST:PORT");
    const int port = std::stoi(text.substr(colon + 1));
    if (port < 0 || port > 65535) throw std::runtime_error("bad " + option + " port");
    return {text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

bool is_kind(const std::string& kind) {
    return DEFAULT_IDENTITIES.count(kind) > 0;
}

// Absent for --help. A value a number reader cannot take throws.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    // Each handler in the table returns an empty string when it accepts the value and an error
    // text when it refuses. The inner lambda's reference is bound to the member of `o` itself, so
    // it stays valid after `set` returns, but the table must not outlive `o`.
    const auto set = [](std::string& field) {
        return [&field](std::string_view v) {
            field = std::string(v);
            return std::string();
        };
    };
    // The host of one instrument's VXI-11 server; only those given serve.
    const auto vxi11 = [&o](std::string kind) {
        // `kind` is captured by copy because the parameter is gone once the outer lambda returns,
        // while `o` is still alive when the handler runs.
        return [&o, kind](std::string_view v) {
            o.vxi11_hosts[kind] = std::string(v);
            return std::string();
        };
    };
    const auto kind_of = [](std::string_view option, std::string_view v) {
        return is_kind(std::string(v)) ? std::string()
                                       : "bad " + std::string(option) + " " + std::string(v);
    };
    std::vector<kesta::util::Option> table{
        {"--scope", "HOST:PORT", "", set(o.scope_socket)},
        {"--scope-vxi11", "HOST", "", vxi11("scope")},
        {"--portmapper-port", "N", "",
         [&o](std::string_view v) {
             o.portmapper_port = std::stoi(std::string(v));
             if (o.portmapper_port < 0 || o.portmapper_port > 65535)
                 return std::string("bad --portmapper-port");
             return std::string();
         }},
        {"--idn", "KIND=MAKER,MODEL,SERIAL,VERSION", "",
         [&o](std::string_view v) {
             const std::string text(v);
             const auto eq = text.find('=');
             // The kind is checked before it becomes a key, because main later looks up an
             // instrument for each stored identity.
             if (eq == std::string::npos || !is_kind(text.substr(0, eq)))
                 return "bad --idn " + text;
             // Only the first '=' separates, so the identity text may hold more of them. A
             // repeated --idn for one kind keeps the last text.
             o.identities[text.substr(0, eq)] = text.substr(eq + 1);
             return std::string();
         }},
        {"--crlf-only", "", "",
         [&o](std::string_view) {
             o.crlf_only = true;
             return std::string();
         }},
        {"--silent", "KIND", "",
         [&o, kind_of](std::string_view v) {
             std::string why = kind_of("--silent", v);
             if (why.empty()) o.silent.insert(std::string(v));
             return why;
         }},
        {"--data-rate", "RATE", "", set(o.data_rate)},
        {"--protocol", "PROTOCOL", "", set(o.protocol)},
        {"--impair", "PAIR:NAME=VALUE", "",
         [&o](std::string_view v) {
             // Kept as raw text. The lab checks it in main, since it already understands the
             // IMPAIR command.
             o.impairments.emplace_back(v);
             return std::string();
         }},
        {"--seed", "N", "",
         [&o](std::string_view v) {
             o.seed = std::stoull(std::string(v));
             return std::string();
         }},
        {"--leftover", "", "",
         [&o](std::string_view) {
             o.leftover = true;
             return std::string();
         }},
        {"--control", "HOST:PORT", "", set(o.control)},
        {"--follow", "URL", "", set(o.follow)},
        {"--scope-points", "N", "",
         [&o](std::string_view v) {
             // Read as a signed number so that a negative count is seen before the cast to size_t.
             // Zero is refused because it stands for the device's own waveform, and the upper
             // bound keeps the pattern to 200 MB at two bytes a point.
             const long long n = std::stoll(std::string(v));
             if (n <= 0 || n > 100'000'000) return std::string("bad --scope-points");
             o.scope_points = static_cast<std::size_t>(n);
             return std::string();
         }},
    };
    // These kinds have a VXI-11 server only. The oscilloscope can also serve a plain socket, hence
    // its two options above. The rows must be in the table before the command line is read.
    for (const char* kind : {"vna", "rsa", "awg"})
        table.push_back({std::string("--") + kind, "HOST", "", vxi11(kind)});
    const kesta::util::CommandLineRead read = kesta::util::read_command_line(argc, argv, table);
    if (read.help) return std::nullopt;
    if (read.error) throw std::runtime_error(kesta::util::tool_usage_error_text(*read.error));
    return o;
}

}  // namespace

// The lab is configured completely before a server is started, so a bad rate or impairment ends
// the program with status 2 before a client could connect.
int main(int argc, char** argv) {
    try {
        const std::optional<Options> read = parse(argc, argv);
        if (!read) {
            usage();
            return 0;
        }
        const Options& o = *read;
        SimLab lab(DEFAULT_IDENTITIES, o.seed);
        // An unknown rate is an error, but a protocol that does not fit the rate is not:
        // parse_rate replaces it with the rate's usual one.
        const auto rate = parse_rate(o.data_rate, o.protocol);
        if (!rate) throw std::runtime_error("bad --data-rate " + o.data_rate);
        lab.bench().rate = *rate;
        // Uses the same command text as the control port, so both follow the same rules: --impair
        // A:ppm=50 becomes "IMPAIR A:ppm=50". A reply other than OK carries the reason and stops
        // the start.
        for (const auto& impairment : o.impairments) {
            const std::string reply = lab.control("IMPAIR " + impairment);
            if (reply != "OK")
                throw std::runtime_error("bad --impair " + impairment + ": " + reply);
        }
        for (const char* kind : {"scope", "vna", "rsa", "awg"})
            lab.instrument(kind)->set_leftover(o.leftover);
        if (o.scope_points > 0) lab.scope().set_waveform_codes(test_pattern_codes(o.scope_points));
        for (const auto& [kind, text] : o.identities)
            lab.instrument(kind)->set_identity_text(text);

        // Declared after the lab so that it is destroyed first: coroutines still suspended in it
        // hold references to the lab.
        boost::asio::io_context io;
        kesta::util::Json ready = kesta::util::Json::object();
        if (!o.scope_socket.empty()) {
            const auto [host, port] = host_port(o.scope_socket, "--scope");
            // --crlf-only reaches this plain socket server only; the VXI-11 servers below take
            // just the silent flag.
            SocketServerOptions options{o.crlf_only, o.silent.count("scope") > 0};
            const auto bound = serve_socket(io, lab.instrument("scope"), host, port, options);
            // Reports the port actually bound, not the requested one, so that a caller passing
            // port 0 can learn where to connect.
            ready["scope"] = host + ":" + std::to_string(bound);
        }
        std::set<std::string> hosts;
        for (const auto& [kind, host] : o.vxi11_hosts) {
            // All VXI-11 servers get the same portmapper port, so two of them on one address would
            // compete for it. The insert fails on a repeated host text and names the duplicate.
            if (!hosts.insert(host).second) {
                throw std::runtime_error("each VXI-11 instrument needs its own address: " + host);
            }
            Vxi11ServerOptions options;
            options.silent = o.silent.count(kind) > 0;
            const auto [pm, core] =
                serve_vxi11(io, lab.instrument(kind), host,
                            static_cast<std::uint16_t>(o.portmapper_port), options);
            // The key "scope" belongs to the plain socket server. A separate key lets both ways to
            // the oscilloscope appear in one ready line.
            const std::string key = kind == "scope" ? "scope_vxi11" : kind;
            ready[key] = {{"host", host}, {"portmapper_port", pm}, {"core_port", core}};
        }
        if (!o.control.empty()) {
            const auto [host, port] = host_port(o.control, "--control");
            ready["control"] = host + ":" + std::to_string(serve_control(io, lab, host, port));
        }
        // This only queues the polling loop; its first request goes out once io.run() starts.
        if (!o.follow.empty()) {
            const auto station = parse_station_url(o.follow);
            if (!station) throw std::runtime_error("--follow needs http://HOST:PORT");
            follow_station(io, lab, *station);
            ready["follow"] = o.follow;
        }
        // SIGINT or SIGTERM stops the context, which makes io.run() return and the program end
        // with status 0. The pending wait also keeps io.run() busy when no server was asked for.
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
        // Every listener is bound and listening by now.
        std::cout << "kesta-sim ready " << ready.dump() << std::endl;
        // Blocks until a signal arrives or a handler throws. Handlers of this context run on this
        // thread, one after the other.
        io.run();
        return 0;
    } catch (const std::exception& e) {
        // Errors go to stderr, so stdout carries nothing but the ready line that a calling script
        // waits for.
        std::cerr << "kesta-sim: " << e.what() << "\n";
        usage();
        return 2;
    }
}
