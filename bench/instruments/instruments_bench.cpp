// A one-million-point waveform block parsed and converted to volts. Block
// transfers over the transports are timed by transport_bench.
#include <benchmark/benchmark.h>

#include "instruments/capture/block_parser.hpp"
#include "instruments/capture/capture_conversions.hpp"

namespace {

using namespace kesta;
constexpr std::size_t POINTS = 1'000'000;

std::vector<std::uint16_t> codes() {
    std::vector<std::uint16_t> c(POINTS);
    for (std::size_t i = 0; i < POINTS; ++i)
        c[i] = static_cast<std::uint16_t>(i * 2654435761u);
    return c;
}

void BM_ParseAndConvert(benchmark::State& state) {
    const auto c = codes();
    // Block header: 7 digits of length follow, 2000000 bytes for a million two-byte points. It is
    // written out by hand, so it must change along with POINTS.
    std::vector<std::uint8_t> raw = {'#', '7', '2', '0', '0', '0', '0', '0', '0'};
    for (std::uint16_t v : c) {
        // Low byte first: 0x1234 goes in as 0x34, 0x12.
        raw.push_back(static_cast<std::uint8_t>(v & 0xFF));
        raw.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // The line end that follows the block on the wire; the header's length does not count it.
    raw.push_back('\n');
    for (auto _ : state) {
        const auto block = instruments::capture::_parse_tmc_header(raw, "bench");
        auto volts = instruments::capture::codes_to_volts(block.data, {1e-5, 0.0, 32768.0});
        benchmark::DoNotOptimize(volts.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(POINTS));
}

// Rates are taken from wall time, which still holds if part of the work runs on other threads.
BENCHMARK(BM_ParseAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
