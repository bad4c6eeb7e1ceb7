// Clock recovery and jitter on 4 M samples (200 us at 20 GS/s), with and
// without the chart, and the raw FFT throughput of this machine.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "analysis/clock_frequency.hpp"
#include "analysis/clock_recovery.hpp"
#include "analysis/dsp/fft.hpp"
#include "analysis/jitter.hpp"
#include "formats/kesta_bin.hpp"
#include "synthetic_capture.hpp"
#include "util/logger.hpp"

namespace fs = std::filesystem;
using namespace kesta;

namespace {

constexpr std::size_t SAMPLES = 4'000'000;

// Sets up the input once for all the runs that need it: the same record is held as floats for the
// in-memory run and written as a bin file for the runs that read from disk. The destructor removes
// the directory with everything the runs put there.
struct Capture {
    fs::path dir = fs::temp_directory_path() / "kesta-bench-clock";
    fs::path file = dir / "PAIR_A_TM_2_MASTER_diff.bin";
    std::vector<float> samples;
    Capture() {
        util::set_log_to_file(false);
        // Both log outputs go off before the first timed call, so that no log writing is counted
        // in the figures.
        util::set_log_to_console(false);
        fs::create_directories(dir);
        const auto volts = bench::synthetic_clock_capture(SAMPLES);
        samples.assign(volts.begin(), volts.end());
        // The last argument is the sample interval in seconds, 1 / 20e9 = 50 ps, not the rate.
        formats::save_voltage_data_to_bin(volts, file, 1 / 20e9);
    }
    ~Capture() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Capture& capture() {
    // Built at the first call and shared from then on. The library may enter a benchmark function
    // several times while it settles the iteration count, and the record must not be made again
    // each time. A run filtered to the raw FFT never builds it.
    static Capture c;
    return c;
}

void per_sample(benchmark::State& state) {
    // Called after the timing loop, when iterations() is final; the library divides the total by
    // the time to give samples per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

void BM_ClockRecoveryInMemory(benchmark::State& state) {
    auto& c = capture();
    for (auto _ : state) {
        auto run = analysis::recover_clock(c.samples, analysis::ClockRecoveryParams{});
        benchmark::DoNotOptimize(run.verdicts.jitter_RMS);
    }
    per_sample(state);
}

void BM_ClockRecoveryFromFile(benchmark::State& state) {
    auto& c = capture();
    for (auto _ : state) {
        auto run = analysis::_cal_jitter_from_bin(c.file, analysis::ClockRecoveryParams{});
        benchmark::DoNotOptimize(run.verdicts.act_freq);
    }
    per_sample(state);
}

void BM_ClockFrequencyAlgorithm(benchmark::State& state) {
    auto& c = capture();
    analysis::AnalysisContext ctx;
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::process_tx_clock_freq(c.file, 'A', ctx));
    per_sample(state);
}

void BM_JitterAlgorithmWithChart(benchmark::State& state) {
    auto& c = capture();
    analysis::AnalysisContext ctx;
    // The charts go below the capture's own directory, so its destructor removes them too.
    ctx.image_dir = c.dir / "images";
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::process_tx_timing_jitter(c.file, 'A', false, ctx));
    per_sample(state);
}

// The chart's cost is the difference to the run above.
void BM_JitterAlgorithmWithoutChart(benchmark::State& state) {
    auto& c = capture();
    analysis::AnalysisContext ctx;
    ctx.draw_images = false;
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::process_tx_timing_jitter(c.file, 'A', false, ctx));
    per_sample(state);
}

// The physical bound: one real FFT of n points, plan made beforehand.
void BM_RawRealFft(benchmark::State& state) {
    // The argument given at registration: 8192 or 1 << 22 = 4194304, the latter close to the
    // 4000000 samples of the other runs.
    const auto n = static_cast<std::size_t>(state.range(0));
    analysis::dsp::RealFft fft(n);
    analysis::dsp::AlignedBuffer<double> in(n);
    analysis::dsp::AlignedBuffer<std::complex<double>> out(fft.bins());
    // A repeating ramp from -8 to 8: i = 0 gives -8, i = 16 gives 8 and i = 17 starts again at -8.
    // It is filled before the loop, so only the transform is timed.
    for (std::size_t i = 0; i < n; ++i)
        in[i] = static_cast<double>(i % 17) - 8.0;
    for (auto _ : state) {
        fft.forward(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_ClockRecoveryInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockRecoveryFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockFrequencyAlgorithm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JitterAlgorithmWithChart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JitterAlgorithmWithoutChart)->Unit(benchmark::kMillisecond);
// Microseconds here, since the 8192-point transform is too short to read well in milliseconds.
BENCHMARK(BM_RawRealFft)->Arg(8192)->Arg(1 << 22)->Unit(benchmark::kMicrosecond);
