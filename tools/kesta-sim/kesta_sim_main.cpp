// kesta-sim: the station's instruments on loopback, for tests and demos.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kesta-sim/lab_control.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "util/json_file.hpp"

namespace {

using namespace kesta::sim;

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
           "--control serves MODE, FIXTURE, IMPAIR, RATE, STATE? and RESET, one a line;\n"
           "--follow http://HOST:PORT makes the device follow that station's current step.\n"
           "--leftover starts every instrument as a previous user could leave it: the\n"
           "oscilloscope averaging with automatic memory depth and sample rate, the\n"
           "analyzer's trace in write mode with binary data, the generator set for a\n"
           "high-impedance load, the network analyzer sweeping on its own, a stale error.\n"
           "--scope-points N answers every waveform block with a fixed test pattern of N\n"
           "points (two bytes a point) instead of the device's signal.\n";
}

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

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::runtime_error(a + " needs a value");
            return args[++i];
        };
        if (a == "--scope") {
            o.scope_socket = value();
        } else if (a == "--scope-vxi11") {
            o.vxi11_hosts["scope"] = value();
        } else if (a == "--vna" || a == "--rsa" || a == "--awg") {
            o.vxi11_hosts[a.substr(2)] = value();
        } else if (a == "--portmapper-port") {
            o.portmapper_port = std::stoi(value());
            if (o.portmapper_port < 0 || o.portmapper_port > 65535) {
                throw std::runtime_error("bad --portmapper-port");
            }
        } else if (a == "--idn") {
            const std::string v = value();
            const auto eq = v.find('=');
            if (eq == std::string::npos || !is_kind(v.substr(0, eq))) {
                throw std::runtime_error("bad --idn " + v);
            }
            o.identities[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (a == "--crlf-only") {
            o.crlf_only = true;
        } else if (a == "--silent") {
            const std::string kind = value();
            if (!is_kind(kind)) throw std::runtime_error("bad --silent " + kind);
            o.silent.insert(kind);
        } else if (a == "--data-rate") {
            o.data_rate = value();
        } else if (a == "--protocol") {
            o.protocol = value();
        } else if (a == "--impair") {
            o.impairments.push_back(value());
        } else if (a == "--seed") {
            o.seed = std::stoull(value());
        } else if (a == "--leftover") {
            o.leftover = true;
        } else if (a == "--control") {
            o.control = value();
        } else if (a == "--follow") {
            o.follow = value();
        } else if (a == "--scope-points") {
            const long long n = std::stoll(value());
            if (n <= 0 || n > 100'000'000) throw std::runtime_error("bad --scope-points");
            o.scope_points = static_cast<std::size_t>(n);
        } else if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else {
            throw std::runtime_error("unknown argument " + a);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        SimLab lab(DEFAULT_IDENTITIES, o.seed);
        const auto rate = parse_rate(o.data_rate, o.protocol);
        if (!rate) throw std::runtime_error("bad --data-rate " + o.data_rate);
        lab.bench().rate = *rate;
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

        boost::asio::io_context io;
        kesta::util::Json ready = kesta::util::Json::object();
        if (!o.scope_socket.empty()) {
            const auto [host, port] = host_port(o.scope_socket, "--scope");
            SocketServerOptions options{o.crlf_only, o.silent.count("scope") > 0};
            const auto bound = serve_socket(io, lab.instrument("scope"), host, port, options);
            ready["scope"] = host + ":" + std::to_string(bound);
        }
        std::set<std::string> hosts;
        for (const auto& [kind, host] : o.vxi11_hosts) {
            if (!hosts.insert(host).second) {
                throw std::runtime_error("each VXI-11 instrument needs its own address: " + host);
            }
            Vxi11ServerOptions options;
            options.silent = o.silent.count(kind) > 0;
            const auto [pm, core] =
                serve_vxi11(io, lab.instrument(kind), host,
                            static_cast<std::uint16_t>(o.portmapper_port), options);
            const std::string key = kind == "scope" ? "scope_vxi11" : kind;
            ready[key] = {{"host", host}, {"portmapper_port", pm}, {"core_port", core}};
        }
        if (!o.control.empty()) {
            const auto [host, port] = host_port(o.control, "--control");
            ready["control"] = host + ":" + std::to_string(serve_control(io, lab, host, port));
        }
        if (!o.follow.empty()) {
            const auto station = parse_station_url(o.follow);
            if (!station) throw std::runtime_error("--follow needs http://HOST:PORT");
            follow_station(io, lab, *station);
            ready["follow"] = o.follow;
        }
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
        // Every listener is bound and listening by now.
        std::cout << "kesta-sim ready " << ready.dump() << std::endl;
        io.run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kesta-sim: " << e.what() << "\n";
        usage();
        return 2;
    }
}
