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

#include "kesta-sim/sim_instrument.hpp"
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
    std::cerr << "usage: kesta-sim [--scope HOST:PORT] [--scope-vxi11 HOST] [--vna HOST]\n"
                 "                 [--rsa HOST] [--awg HOST] [--portmapper-port N]\n"
                 "                 [--idn KIND=MAKER,MODEL,SERIAL,VERSION]... [--crlf-only]\n"
                 "                 [--silent KIND]... [--scope-points N]\n"
                 "KIND is scope, vna, rsa or awg. An --idn text with fewer than four fields is\n"
                 "answered as given. --scope-points sets the length of the oscilloscope's\n"
                 "waveform block (two bytes a point).\n";
}

struct Options {
    std::string scope_socket;  // HOST:PORT
    std::map<std::string, std::string> vxi11_hosts;
    int portmapper_port = 111;
    std::map<std::string, std::string> identities;
    bool crlf_only = false;
    std::set<std::string> silent;
    std::size_t scope_points = 0;  // 0: the scope's own waveform
};

// Codes whose bytes take every value, so a client that mangles any byte shows it.
std::vector<std::uint16_t> test_pattern_codes(std::size_t n) {
    std::vector<std::uint16_t> codes(n);
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = static_cast<std::uint16_t>((i * 40503u) >> 3);
    return codes;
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

std::shared_ptr<SimInstrument> make_instrument(const std::string& kind, const Options& o) {
    const Identity& identity = DEFAULT_IDENTITIES.at(kind);
    std::shared_ptr<SimInstrument> instrument;
    if (kind == "scope") {
        auto scope = std::make_shared<SimScope>(identity);
        if (o.scope_points > 0) scope->set_waveform_codes(test_pattern_codes(o.scope_points));
        instrument = scope;
    }
    if (kind == "vna") instrument = std::make_shared<SimVna>(identity);
    if (kind == "rsa") instrument = std::make_shared<SimRsa>(identity);
    if (kind == "awg") instrument = std::make_shared<SimAwg>(identity);
    if (auto it = o.identities.find(kind); it != o.identities.end()) {
        instrument->set_identity_text(it->second);
    }
    return instrument;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        boost::asio::io_context io;
        kesta::util::Json ready = kesta::util::Json::object();
        std::map<std::string, std::shared_ptr<SimInstrument>> instruments;
        auto instrument = [&](const std::string& kind) {
            auto& slot = instruments[kind];
            if (!slot) slot = make_instrument(kind, o);
            return slot;
        };
        if (!o.scope_socket.empty()) {
            const auto colon = o.scope_socket.rfind(':');
            if (colon == std::string::npos) throw std::runtime_error("--scope needs HOST:PORT");
            const std::string host = o.scope_socket.substr(0, colon);
            const int port = std::stoi(o.scope_socket.substr(colon + 1));
            if (port < 0 || port > 65535) throw std::runtime_error("bad --scope port");
            SocketServerOptions options{o.crlf_only, o.silent.count("scope") > 0};
            const auto bound = serve_socket(io, instrument("scope"), host,
                                            static_cast<std::uint16_t>(port), options);
            ready["scope"] = host + ":" + std::to_string(bound);
        }
        std::set<std::string> hosts;
        for (const auto& [kind, host] : o.vxi11_hosts) {
            if (!hosts.insert(host).second) {
                throw std::runtime_error("each VXI-11 instrument needs its own address: " + host);
            }
            Vxi11ServerOptions options;
            options.silent = o.silent.count(kind) > 0;
            const auto [pm, core] = serve_vxi11(
                io, instrument(kind), host, static_cast<std::uint16_t>(o.portmapper_port), options);
            const std::string key = kind == "scope" ? "scope_vxi11" : kind;
            ready[key] = {{"host", host}, {"portmapper_port", pm}, {"core_port", core}};
        }
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
        std::cout << "kesta-sim ready " << ready.dump() << std::endl;
        io.run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kesta-sim: " << e.what() << "\n";
        usage();
        return 2;
    }
}
