// One automatic vertical scaling pass and one disturber adjustment by the
// station's own sequencer (the server's, on the server's loop) against the
// simulated lab on loopback, with the station's waits (0.1 s after each
// plain command, 0.2 s before each number query, the pass's 0.1 s pauses and
// 2 s settling). Meanwhile another thread asks the server for
// /api/get_version and keeps its slowest answer. Prints figures; asserts
// nothing.
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/station_thread.hpp"
#include "bench/version_probe.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"
#include "util/json_file.hpp"

namespace {

using namespace kesta;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used twice: written to the station's configuration as its real pause, and multiplied by the
// command counts to work out the fixed waits. The query wait and pass waits below are only used in
// that sum, so they must be kept equal to what the station really waits.
constexpr double COMMAND_PAUSE_S = 0.1;
constexpr double QUERY_WAIT_S = 0.2;
constexpr double PASS_WAITS_S = 3 * 0.1 + 2.0;  // three pauses and the settling of a D+/D- pass

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::StationThread;
using bench::VersionProbe;

// The lab on its own thread; its instruments are touched there only.
struct Lab {
    Lab()
        : lab({{"scope", {"KESTA", "KDS9254", "S1", "1.0"}},
               {"vna", {"KESTA", "KNA5080", "S2", "1.0"}},
               {"rsa", {"KESTA", "KSA6040", "S3", "1.0"}},
               {"awg", {"KESTA", "KFG3252", "S4", "1.0"}}},
              11) {
        // The scope is served over the raw socket and the generator over VXI-11, found through its
        // portmapper; the other two instruments get no server. Serving is set up before start(),
        // while no other thread touches the lab.
        scope_port = sim::serve_socket(sim.io(), lab.instrument("scope"), "127.0.0.1", 0);
        portmapper_port = sim::serve_vxi11(sim.io(), lab.instrument("awg"), "127.0.0.1", 0).first;
        sim.start();
    }
    // Posts fn to the lab's thread and blocks until it has run, returning its result or rethrowing
    // its exception. Because the caller waits, fn may capture locals by reference. Calling it from
    // the lab's own thread would deadlock, as that thread would wait for itself.
    template <typename F>
    auto on_lab(F fn) {
        return asio::post(sim.io(), asio::use_future(std::move(fn))).get();
    }
    // Commands in the instrument's history that `count` accepts.
    template <typename Pred>
    int count(const char* kind, Pred pred) {
        // Goes through the history from its beginning, so a caller that wants one phase takes the
        // count before and after and subtracts.
        return on_lab([&] {
            int n = 0;
            for (const auto& command : lab.instrument(kind)->history())
                n += pred(command) ? 1 : 0;
            return n;
        });
    }

    // Declared before sim and so destroyed after it: the instruments outlast the thread object
    // whose io context serves them.
    sim::SimLab lab;
    SimThread sim;
    std::uint16_t scope_port = 0, portmapper_port = 0;
};

// Picks out the queries that cost the station its longer wait, by a case-sensitive search.
// ":CHANnel1:SCALe?" matches, while ":CHANnel1:SCALe 0.01" does not, since the question mark is
// part of each search text.
bool number_query(const std::string& command) {
    for (const char* q :
         {"SCALe?", "OFFSet?", "YINCrement?", "YORigin?", "YREFerence?", "VOLTage?"}) {
        if (command.find(q) != std::string::npos) return true;
    }
    return false;
}

void write_installation(const fs::path& dir, const Lab& lab) {
    fs::create_directories(dir / "Resources");
    fs::create_directories(dir / "project/config");
    // Without an overwrite option this throws if the file exists, so the folder must be a fresh
    // one.
    fs::copy_file(fs::path(KESTA_BENCH_SOURCE_DIR) / "Resources/ui_texts.json",
                  dir / "Resources/ui_texts.json");
    util::write_json_file(dir / "Resources/config.json",
                          {{"maker_name", "KESTA"},
                           {"scope_port", lab.scope_port},
                           {"vxi11_portmapper_port", lab.portmapper_port},
                           {"scpi_command_pause_s", COMMAND_PAUSE_S}});
    // These values tie in with the rest of the bench: CH1 and CH3 are the channels the scaling
    // part upsets, and QX goes with the scpi_setup_awg_qx script that show() sends.
    util::write_json_file(dir / "project/config/config.json", {{"language", "zh"},
                                                               {"scope_ip", "127.0.0.1"},
                                                               {"awg_ip", "127.0.0.1"},
                                                               {"awg_type", "QX"},
                                                               {"pair1_d_plus", "CH1"},
                                                               {"pair1_d_minus", "CH3"},
                                                               {"data_rate", "10Gbps"}});
}

}  // namespace

int main() {
    Lab lab;
    StationThread station([&](const fs::path& dir) { write_installation(dir, lab); });
    // This is the server's own manager. Once the station has started, its work is handed to the
    // loop through station.call() and station.run() instead of being called from this thread.
    sequencer::TestManager& manager = station.app().implement().test_manager();
    station.start();

    // The station on one pattern, as a test shows it: settings, step, set-up sent.
    auto show = [&](const std::string& pattern) {
        station.call([&] {
            if (manager.prepare_capture({pattern}))
                throw std::runtime_error("configuration refused");
        });
        // The lab is switched to the same pattern before the set-up scripts go out, so the signal
        // matches what the station expects to measure.
        lab.on_lab([&] { return lab.lab.control("MODE " + pattern); });
        for (const auto& [key, is_awg] :
             {std::pair{"scpi_setup", false}, {"scpi_setup_awg_qx", true}}) {
            // Only the nonlinear patterns use the generator: PAIR_A_TM_2_MASTER gets the scope
            // set-up alone, PAIR_A_TM_4_P1_NONLINEAR gets both scripts.
            if (is_awg && pattern.find("NONLINEAR") == std::string::npos) continue;
            auto send = [&manager, key = std::string(key), is_awg = is_awg,
                         pattern]() -> asio::awaitable<bool> {
                instruments::ScriptRequest request;
                // The step has to be set first, because the command lookup below dereferences it.
                request.step = instruments::single_pattern_step(pattern);
                request.commands =
                    manager.script_executor()->_get_commands_for_step(key, *request.step);
                request.pattern_name = pattern;
                request.is_awg = is_awg;
                const auto result =
                    co_await manager.script_executor()->_send_scpi_commands(std::move(request));
                co_return result.success;
            };
            station.run(send());
        }
    };

    VersionProbe probe(station.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Scaling: a scope left far too sensitive, one pass.
    {
        const std::string pattern = "PAIR_A_TM_2_MASTER";
        show(pattern);
        lab.on_lab([&] {
            for (const char* ch : {"1", "3"}) {
                lab.lab.scope().execute(std::string(":CHANnel") + ch + ":SCALe 0.01");
            }
            return 0;
        });
        // Both counts are taken after show() and the direct scale writes, so the differences below
        // cover the pass alone.
        const int queries_before = lab.count("scope", number_query);
        const int commands_before = lab.count("scope", [](const std::string&) { return true; });
        probe.reset();
        const auto start = Clock::now();
        auto pass = [&manager, pattern]() -> asio::awaitable<instruments::ScalingOutcome> {
            co_return co_await manager._auto_adjust_vertical_settings(pattern);
        };
        const instruments::ScalingOutcome outcome = station.run(pass());
        // Read before the history is counted again, so the round trips to the lab's thread stay
        // out of the total.
        const double total = seconds_since(start);
        const int queries = lab.count("scope", number_query) - queries_before;
        const int commands =
            lab.count("scope", [](const std::string&) { return true; }) - commands_before;
        // Plain commands of the pass's script are paused by the executor; its
        // own scale/offset writes by the pass's waits.
        const int script_commands = commands - queries - 4;
        // The 4 taken off above is a scale and an offset write for each of the two channels. With
        // 30 commands, 12 of them number queries, 14 script commands remain, and the waits are 2.3
        // + 0.2 x 12 + 0.1 x 14 = 6.1 s. A query that number_query() does not know counts as a
        // script command.
        const double waits =
            PASS_WAITS_S + QUERY_WAIT_S * queries + COMMAND_PAUSE_S * script_commands;
        std::printf(
            "scaling pass: %s in %.2f s; fixed waits %.2f s (%.0f %%): pass pauses and settling "
            "%.1f s, %d number queries x 0.2 s, %d script commands x 0.1 s; slowest "
            "/api/get_version %.1f ms over %d answers\n",
            outcome.success ? "verified" : "FAILED", total, waits, 100.0 * waits / total,
            PASS_WAITS_S, queries, script_commands, probe.slowest_ms(), probe.answers());
    }

    // Disturber: the generator at 0.3 V where the lab wants 0.33 V.
    {
        const std::string pattern = "PAIR_A_TM_4_P1_NONLINEAR";
        show(pattern);
        auto run_again = [&manager, pattern]() -> asio::awaitable<bool> {
            instruments::ScriptRequest request;
            request.commands = util::Json::array({":RUN"});
            request.pattern_name = pattern;
            const auto result =
                co_await manager.script_executor()->_send_scpi_commands(std::move(request));
            co_return result.success;
        };
        station.run(run_again());
        // The script is looked up on the loop and before the clock starts; adjust() gets the
        // finished list and runs it for each check.
        const util::Json peak = station.call([&] {
            return manager.script_executor()->_get_commands_for_step(
                "scpi_grab_peak", instruments::single_pattern_step(pattern));
        });
        const int awg_before = lab.count("awg", [](const std::string&) { return true; });
        const int scope_before = lab.count("scope", [](const std::string&) { return true; });
        probe.reset();
        const auto start = Clock::now();
        auto adjust = [&manager, pattern, peak]() -> asio::awaitable<sequencer::DisturberOutcome> {
            co_return co_await manager.disturber().adjust(pattern, peak);
        };
        const sequencer::DisturberOutcome outcome = station.run(adjust());
        const double total = seconds_since(start);
        const int awg_commands =
            lab.count("awg", [](const std::string&) { return true; }) - awg_before;
        // Covers the generator's whole history, unlike the differences around it, and is only
        // printed; the waits are worked out from the attempts.
        const int awg_queries = lab.count("awg", number_query);
        const int scope_commands =
            lab.count("scope", [](const std::string&) { return true; }) - scope_before;
        // Each attempt reads the voltage once, so what is left of the generator's commands are
        // writes.
        const int writes = awg_commands - outcome.attempts;
        const int peak_plain = static_cast<int>(peak.size()) - 1;  // READVALUE is no command
        // With 3 attempts, 3 checks, 6 generator commands and a peak script of 5 entries, there
        // are 3 writes and 4 plain commands per grab: 0.2 x 3 + 0.1 x (3 + 4 x 3) = 2.1 s.
        const double waits = QUERY_WAIT_S * outcome.attempts +
                             COMMAND_PAUSE_S * (writes + peak_plain * outcome.checks);
        std::printf(
            "disturber adjustment: %s after %d attempts (%d checks), generator at %.3f V in "
            "%.2f s; fixed waits %.2f s (%.0f %%): %d voltage reads x 0.2 s, %d peak grabs of %d "
            "commands and %d writes x 0.1 s (%d scope commands, %d generator queries in all); "
            "slowest /api/get_version %.1f ms over %d answers\n",
            outcome.passed ? "passed" : "FAILED", outcome.attempts, outcome.checks,
            outcome.voltage_V.value_or(0.0), total, waits, 100.0 * waits / total, outcome.attempts,
            outcome.checks, peak_plain, writes, scope_commands, awg_queries, probe.slowest_ms(),
            probe.answers());
    }

    // The probe and the disconnect both need a running server loop, so the station is stopped
    // after them.
    probe.stop();
    station.run(manager.instruments()._disconnect_all_devices());
    station.stop();
    return 0;
}
