// One 4-million-sample D+ and D- capture through the station's executor, as
// a save script runs it (READWAVE twice, then the differential at the end of
// the run, every file written), from kesta-sim over the raw socket and over
// VXI-11. Meanwhile another thread asks the station's HTTP server, which runs
// on the same loop, for /api/get_version and keeps its slowest answer.
// Prints figures; asserts nothing.
#include <utility>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/station_thread.hpp"
#include "bench/version_probe.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_executor.hpp"
#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/resource_string.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"
#include "util/json_file.hpp"

namespace {

using namespace kesta;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t SAMPLES = 4'000'000;
constexpr int ROUNDS = 3;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::StationThread;
using bench::VersionProbe;

struct Lab {
    // One simulated scope stands behind both servers, so the two transports deliver the same
    // codes. Port 0 lets the system pick a free port, and the ports returned are what the
    // station's configuration and the raw session use later. Both servers are set up on the io
    // context before start() lets its thread run.
    Lab() {
        auto scope = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S", "V"});
        std::vector<std::int16_t> codes(SAMPLES);
        // A repeatable scramble with values from -2000 to 1999. With a 64-bit size_t, i = 1 gives
        // 2654435761 >> 20 = 2531, so the code is 531; i = 2 gives 5062, which wraps to 1062 and
        // becomes -938.
        for (std::size_t i = 0; i < SAMPLES; ++i)
            codes[i] = static_cast<std::int16_t>(((i * 2654435761u) >> 20) % 4000) - 2000;
        scope->set_waveform_codes(codes);
        socket_port = sim::serve_socket(sim.io(), scope, "127.0.0.1", 0);
        portmapper_port = sim::serve_vxi11(sim.io(), scope, "127.0.0.1", 0).first;
        sim.start();
    }
    SimThread sim;
    std::uint16_t socket_port = 0, portmapper_port = 0;
};

void write_installation(const fs::path& dir, const Lab& lab, bool vxi11) {
    fs::create_directories(dir / "Resources");
    fs::create_directories(dir / "project/config");
    const fs::path texts = fs::path(KESTA_BENCH_SOURCE_DIR) / "Resources/ui_texts.json";
    fs::copy_file(texts, dir / "Resources/ui_texts.json", fs::copy_options::overwrite_existing);
    // With the command pause at zero, the script's plain commands add no fixed waits to the
    // transfer times.
    util::Json resources = {{"maker_name", "KESTA"},
                            {"vxi11_portmapper_port", lab.portmapper_port},
                            {"scpi_command_pause_s", 0}};
    // This entry alone tells the two transports apart: it holds the socket server's port for the
    // raw socket run and no number for VXI-11. The portmapper port is written either way.
    resources["scope_port"] = vxi11 ? util::Json("") : util::Json(lab.socket_port);
    util::write_json_file(dir / "Resources/config.json", resources);
    util::write_json_file(dir / "project/config/config.json",
                          {{"scope_ip", "127.0.0.1"}, {"language", "zh"}, {"data_rate", "10Gbps"}});
}

// The same two blocks read straight from a session, for comparison: the
// transport and the simulator's own work without the station's.
void measure_raw(const char* transport, bool vxi11, Lab& lab) {
    instruments::visa::ResourceManager rm({lab.portmapper_port});
    auto session = rm.open_resource(
        vxi11 ? instruments::visa::instr_resource_string("127.0.0.1")
              : instruments::visa::socket_resource_string("127.0.0.1", lab.socket_port),
        std::chrono::milliseconds(10000));
    // Definite-length blocks, as the save scripts ask for them.
    session->write(":WAVeform:STReaming OFF");
    for (int round = 1; round <= ROUNDS; ++round) {
        const auto start = Clock::now();
        // Counts whatever read_raw() returns, including any block header, whereas measure() works
        // out its megabytes from the samples alone.
        std::size_t bytes = 0;
        // No source is selected between the reads, so both take the scope's current waveform; the
        // amount of data matters here, not the channel.
        for (int block = 0; block < 2; ++block) {
            session->write(":WAVeform:DATA?");
            bytes += session->read_raw().size();
        }
        const double total = ms_since(start);
        std::printf("%-7s raw   %d: %.1f MB read in %.0f ms = %.0f MB/s\n", transport, round,
                    bytes / 1e6, total, bytes / 1e6 / (total / 1000.0));
    }
    session->close();
}

// The sequencer's side of the run: one pattern, no items, and the time of
// every progress report, which marks the phases of each READWAVE.
struct TimingContext : instruments::ScriptContext {
    // Filled by report_progress() while a script runs. measure() clears and reads it between runs,
    // after station.run() has handed back the result, so it has no lock.
    std::vector<std::pair<int, Clock::time_point>> marks;
    std::optional<std::string> timestamp;
    util::Json no_texts = util::Json::object();

    // The 1 and 3 agree with CHANnel1 and CHANnel3, which the script in measure() reads.
    instruments::ChannelNumbers channel_numbers() const override { return {"1", "3", "1"}; }
    // Both CSV answers are false, so the file times printed do not include CSV output.
    bool save_csv_files() const override { return false; }
    bool save_differential_csv() const override { return false; }
    const util::Json& texts() const override { return no_texts; }
    util::Json default_script(std::string_view) const override { return util::Json::array(); }
    std::optional<std::string> pattern_timestamp() const override { return timestamp; }
    void set_pattern_timestamp(std::string t) override { timestamp = std::move(t); }
    std::string run_test_text(std::string_view key) const override { return std::string(key); }
    void report_progress(int percentage, std::string) override {
        marks.emplace_back(percentage, Clock::now());
    }
};

void measure(const char* transport, bool vxi11, Lab& lab) {
    StationThread station([&](const fs::path& dir) { write_installation(dir, lab, vxi11); });

    // The station's executor on sessions of its own, on the server's loop.
    instruments::InstrumentSessions sessions(station.app().store());
    // The executor takes ownership of the context below, so a reference is taken first. It stays
    // valid for as long as the executor lives, which is to the end of this function.
    auto context = std::make_unique<TimingContext>();
    TimingContext& timing = *context;
    instruments::InstrumentScriptExecutor executor(station.app().store(), sessions,
                                                   std::move(context));

    station.start();
    VersionProbe probe(station.port());

    const util::Json script = util::Json::array(
        {":SYSTem:HEADer OFF", ":WAVeform:STReaming OFF", ":WAVeform:BYTeorder LSBFirst",
         ":WAVeform:SOURce CHANnel1", ":WAVeform:DATA?", "READWAVE:{code_pattern}_dp.bin",
         ":WAVeform:SOURce CHANnel3", ":WAVeform:DATA?", "READWAVE:{code_pattern}_dn.bin"});
    // The coroutine reaches script and executor through this closure, so the closure must outlive
    // each run; it does, because station.run() waits for the result. The script is copied into a
    // new request each time, since the request is moved away.
    auto capture = [&]() -> asio::awaitable<bool> {
        instruments::ScriptRequest request;
        request.commands = script;
        request.pattern_name = "PAIR_A_TM_5";
        const instruments::ScriptRunResult result =
            co_await executor._send_scpi_commands(std::move(request));
        co_return result.success;
    };
    // The first run also connects.
    station.run(capture());

    // Payload of one capture: two channels of two-byte codes, 2 x 2 x 4,000,000 / 1e6 = 16 MB.
    const double mb = 2.0 * 2.0 * SAMPLES / 1e6;
    for (int round = 1; round <= ROUNDS; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        probe.reset();
        // Also drops the marks of the connecting run, so that at() finds this round's times and
        // not older ones.
        timing.marks.clear();
        const auto start = Clock::now();
        const bool ok = station.run(capture());
        const auto end = Clock::now();
        // Comes after end is taken, so it adds nothing to the total, but an answer that arrives
        // during the wait still counts in the probe's figures.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Gives the first time a percentage was reported, or the start of the run if it never was.
        // The split into phases therefore needs the marks 50, 55, 60, 65, 70 and 75; the total
        // does not.
        auto at = [&](int percentage) {
            for (const auto& [p, t] : timing.marks)
                if (p == percentage) return t;
            return start;
        };
        auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        const double total = ms(start, end);
        // The phases join end to end and add up to the total. With marks at 20, 26, 30, 50, 56 and
        // 60 ms and the end at 100 ms, transfer is 20 + 20 = 40, scaling 6 + 6 = 12, dp/dn files 4
        // + 4 = 8 and the differential 40.
        const double transfer = ms(start, at(50)) + ms(at(60), at(65));
        const double convert = ms(at(50), at(55)) + ms(at(65), at(70));
        const double files = ms(at(55), at(60)) + ms(at(70), at(75));
        const double differential = ms(at(75), end);
        std::printf(
            "%-7s run   %d: %s, %.0f ms total (%.0f MB/s): transfer %.0f ms (%.0f MB/s), "
            "scaling and volts %.0f ms, dp/dn files %.0f ms, differential file %.0f ms; "
            "slowest /api/get_version %.1f ms over %d answers\n",
            transport, round, ok ? "ok" : "FAILED", total, mb / (total / 1000.0), transfer,
            mb / (transfer / 1000.0), convert, files, differential, probe.slowest_ms(),
            probe.answers());
    }
    // The order matters: the probe stops asking while the server still answers, and the disconnect
    // is a coroutine that needs the loop running, so the station stops last.
    probe.stop();
    station.run(sessions._disconnect_all_devices());
    station.stop();
}

}  // namespace

int main() {
    Lab lab;
    measure_raw("socket", false, lab);
    measure("socket", false, lab);
    measure_raw("VXI-11", true, lab);
    measure("VXI-11", true, lab);
    return 0;
}
