// Capture of a one-million-point waveform: the block over each transport
// from kesta-sim on loopback, and its conversion to volts.
#include <utility>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "instruments/capture/block_parser.hpp"
#include "instruments/capture/capture_conversions.hpp"
#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/resource_string.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "kesta-sim/sim_servers.hpp"

namespace {

using namespace kesta;
constexpr std::size_t POINTS = 1'000'000;

std::vector<std::uint16_t> codes() {
    std::vector<std::uint16_t> c(POINTS);
    for (std::size_t i = 0; i < POINTS; ++i)
        c[i] = static_cast<std::uint16_t>(i * 2654435761u);
    return c;
}

struct Lab {
    Lab() : work(io.get_executor()) {
        auto scope = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S", "V"});
        scope->set_waveform_codes(codes());
        socket_port = sim::serve_socket(io, scope, "127.0.0.1", 0);
        portmapper_port = sim::serve_vxi11(io, scope, "127.0.0.1", 0).first;
        thread = std::thread([this] { io.run(); });
    }
    ~Lab() {
        work.reset();
        io.stop();
        thread.join();
    }
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
    std::uint16_t socket_port = 0, portmapper_port = 0;
};

void read_block(benchmark::State& state, bool vxi11) {
    Lab lab;
    instruments::visa::ResourceManager rm({lab.portmapper_port});
    auto session = rm.open_resource(
        vxi11 ? instruments::visa::instr_resource_string("127.0.0.1")
              : instruments::visa::socket_resource_string("127.0.0.1", lab.socket_port),
        std::chrono::milliseconds(10000));
    for (auto _ : state) {
        session->write(":WAV:DATA?");
        auto raw = session->read_raw();
        benchmark::DoNotOptimize(raw.data());
        state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(raw.size()));
    }
}

void BM_BlockReadSocket(benchmark::State& state) {
    read_block(state, false);
}
void BM_BlockReadVxi11(benchmark::State& state) {
    read_block(state, true);
}

void BM_ParseAndConvert(benchmark::State& state) {
    const auto c = codes();
    std::vector<std::uint8_t> raw = {'#', '7', '2', '0', '0', '0', '0', '0', '0'};
    for (std::uint16_t v : c) {
        raw.push_back(static_cast<std::uint8_t>(v & 0xFF));
        raw.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    raw.push_back('\n');
    for (auto _ : state) {
        const auto block = instruments::capture::_parse_tmc_header(raw, "bench");
        auto volts = instruments::capture::codes_to_volts(block.data, {1e-5, 0.0, 32768.0});
        benchmark::DoNotOptimize(volts.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(POINTS));
}

BENCHMARK(BM_BlockReadSocket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockReadVxi11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndConvert)->Unit(benchmark::kMillisecond);

}  // namespace
