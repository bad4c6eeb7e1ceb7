// How fast the simulated lab makes and serves a capture: one 4-million-sample
// channel per test mode, a whole four-channel acquisition, and a capture over
// the raw socket against the bare transfer of the same bytes.
#include <utility>

#include <benchmark/benchmark.h>

#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/resource_string.hpp"
#include "kesta-sim/sim_lab.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"

namespace {

using namespace kesta;

constexpr std::size_t SAMPLES = 4'000'000;
constexpr double FS = 20e9;

std::map<std::string, sim::Identity> identities() {
    std::map<std::string, sim::Identity> ids;
    for (const char* k : {"scope", "vna", "rsa", "awg"})
        ids[k] = {"KESTA", "M", "S", "1"};
    return ids;
}

const char* const kPatterns[] = {"PAIR_A_TM_2_MASTER", "PAIR_A_TM_4_P1", "PAIR_A_TM_5",
                                 "PAIR_A_TM_6_POSITIVE"};

// The differential of the pair and one single-ended channel, as one scope
// channel needs them; buffers are kept across iterations, as the lab keeps them.
void BM_OneChannel(benchmark::State& state) {
    sim::Bench bench(1);
    bench.set_patterns({kPatterns[state.range(0)]});
    std::vector<float> out(SAMPLES);
    bench.acquire(FS, SAMPLES);  // the spectrum design is made once, not per capture
    for (auto _ : state) {
        bench.acquire(FS, SAMPLES);
        bench.channel_volts(1, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(kPatterns[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * SAMPLES);
}
BENCHMARK(BM_OneChannel)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// :DIGitize of all four channels with two pairs wired, codes included.
void BM_ScopeAcquisition(benchmark::State& state) {
    sim::SimLab lab(identities(), 1);
    lab.control("MODE PAIR_A_TM_2_MASTER,PAIR_B_TM_2_MASTER");
    lab.scope().execute(":ACQuire:POINts 4000000");
    for (auto _ : state)
        lab.scope().execute(":DIGitize");
    state.SetItemsProcessed(state.iterations() * SAMPLES * 4);
}
BENCHMARK(BM_ScopeAcquisition)->Unit(benchmark::kMillisecond);

struct Served {
    Served() {
        lab.control("MODE PAIR_A_TM_2_MASTER");
        lab.scope().execute(":SYSTem:HEADer OFF;:WAVeform:STReaming OFF;:ACQuire:POINts 4000000");
        port = sim::serve_socket(sim.io(), lab.instrument("scope"), "127.0.0.1", 0);
        sim.start();
    }
    sim::SimLab lab{identities(), 1};
    SimThread sim;
    std::uint16_t port = 0;
};

// A capture as a save script makes it (acquire, then D+ and D- blocks), or,
// with range 0, the same two blocks of an acquisition already made.
void BM_SocketCapture(benchmark::State& state) {
    Served served;
    instruments::visa::ResourceManager rm({111});
    auto session =
        rm.open_resource(instruments::visa::socket_resource_string("127.0.0.1", served.port),
                         std::chrono::milliseconds(20000));
    session->write(":DIGitize");
    session->query("*OPC?");
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (state.range(0)) session->write(":DIGitize CHANnel1,CHANnel3");
        for (const char* ch : {":WAVeform:SOURce CHANnel1", ":WAVeform:SOURce CHANnel3"}) {
            session->write(ch);
            session->write(":WAVeform:DATA?");
            bytes += session->read_raw().size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(state.range(0) ? "acquire + transfer" : "transfer only");
}
BENCHMARK(BM_SocketCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
