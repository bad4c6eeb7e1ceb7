// A one-million-point waveform block parsed and converted to volts. Block
// transfers over the transports are timed by transport_bench.
#include <benchmark/benchmark.h>

#include "instruments/capture/block_parser.hpp"
#include "instruments/capture/waveform_decode.hpp"

namespace {

using namespace kesta;
constexpr std::size_t POINTS = 1'000'000;

// Codes that never sit at the screen's edges (a waveform that passes its checks).
std::vector<std::uint16_t> codes() {
    std::vector<std::uint16_t> c(POINTS);
    for (std::size_t i = 0; i < POINTS; ++i)
        c[i] = static_cast<std::uint16_t>(static_cast<std::int16_t>((i * 2654435761u) % 60000) -
                                          30000);
    return c;
}

void BM_ParseAndConvert(benchmark::State& state) {
    const auto c = codes();
    std::vector<std::uint8_t> raw = {'#', '7', '2', '0', '0', '0', '0', '0', '0'};
    for (std::uint16_t v : c) {
        raw.push_back(static_cast<std::uint8_t>(v & 0xFF));
        raw.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    raw.push_back('\n');
    instruments::capture::WaveformPreamble preamble;
    preamble.points = POINTS;
    preamble.x_increment = 5e-11;
    preamble.y_increment = 1e-5;
    for (auto _ : state) {
        const auto block = instruments::capture::_parse_tmc_header(raw, "bench");
        auto w = instruments::capture::decode_waveform(block.data, preamble, {true, false});
        benchmark::DoNotOptimize(w.volts.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(POINTS));
}

// Rates are taken from wall time, which still holds if part of the work runs on other threads.
BENCHMARK(BM_ParseAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
