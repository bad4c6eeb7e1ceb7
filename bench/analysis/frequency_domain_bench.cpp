// Welch PSD on 8 M samples and the two-tone spectrum on 4 M samples, each
// with and without its charts; return loss with and without its 300 dpi chart.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>

#include "analysis/linearity.hpp"
#include "analysis/psd.hpp"
#include "analysis/return_loss.hpp"
#include "formats/kesta_bin.hpp"
#include "frequency_capture.hpp"
#include "util/logger.hpp"

namespace fs = std::filesystem;
using namespace kesta;

namespace {

constexpr std::size_t PSD_SAMPLES = 8'000'000, TWO_TONE_SAMPLES = 4'000'000;

// Makes and saves all three inputs on construction: the noise record, the two-tone record and a
// return loss network. The two records are also kept as floats for the in-memory runs, which then
// include no file reading. The text file is closed when the constructor ends, so it is complete on
// disk before a benchmark opens it.
struct Captures {
    fs::path dir = fs::temp_directory_path() / "kesta-bench-spectral";
    fs::path psd_file = dir / "PAIR_A_TM_5_diff.bin";
    fs::path tone_file = dir / "PAIR_A_TM_4_P1_diff.bin";
    fs::path s2p_file = dir / "PAIR_A_TM_5_RL.s2p";
    std::vector<float> psd, tone;
    Captures() {
        util::set_log_to_file(false);
        util::set_log_to_console(false);
        fs::create_directories(dir);
        auto p = bench::synthetic_psd_capture(PSD_SAMPLES);
        psd.assign(p.begin(), p.end());
        formats::save_voltage_data_to_bin(p, psd_file, 1 / 20e9);
        auto t = bench::synthetic_two_tone_capture(TWO_TONE_SAMPLES);
        tone.assign(t.begin(), t.end());
        formats::save_voltage_data_to_bin(t, tone_file, 1 / 20e9);
        std::ofstream s(s2p_file);
        // Touchstone option line: frequencies in hertz, S-parameters as real and imaginary parts,
        // 50 ohm reference.
        s << "# Hz S RI R 50\n";
        // Steps of 312.5 kHz from 312.5 kHz to 500.3125 MHz. Starting at 1 leaves out 0 Hz.
        for (int i = 1; i <= 1601; ++i) {
            const double f = i * 312500.0;
            // The level rises in a straight line in dB with frequency, and the phase turns by 5e-8
            // rad per Hz. At i = 800, f is 250 MHz: -28 + 6 = -22 dB, a magnitude of about 0.079,
            // at 12.5 rad.
            const auto v = std::polar(std::pow(10, (-28 + 12 * f / 500e6) / 20), f * 5e-8);
            // Frequency and one complex parameter, then three zero pairs for the other parameters,
            // which makes the nine columns of a two-port line.
            s << f << ' ' << v.real() << ' ' << v.imag() << " 0 0 0 0 0 0\n";
        }
    }
    ~Captures() {
        // With an error_code a failed removal is ignored instead of thrown from the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Each benchmark takes its context before its loop, so making it is not timed. The image
    // directory is set even when drawing is off, and the two variants differ in draw_images alone.
    analysis::AnalysisContext context(bool draw_images = true) const {
        analysis::AnalysisContext c;
        c.image_dir = dir / "images";
        c.draw_images = draw_images;
        return c;
    }
};

Captures& captures() {
    // One set for all benchmarks, made at first use. Whichever benchmark runs first triggers the
    // generation, but outside its timing loop, so its figure does not include it.
    static Captures c;
    return c;
}

void BM_WelchPsdInMemory(benchmark::State& state) {
    auto& c = captures();
    // Takes the float record straight from memory, so the difference to the file-based run without
    // charts is the cost of loading plus the rest of that algorithm.
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::psd_process(c.psd, 20e9));
    state.SetItemsProcessed(state.iterations() * PSD_SAMPLES);
}

void BM_PsdAndPowerLevelWithCharts(benchmark::State& state) {
    auto& c = captures();
    const auto ctx = c.context();
    for (auto _ : state) {
        auto r = analysis::process_psd_and_power_level(c.psd_file, 'A', ctx);
        // A run that drew nothing would look fast, so it is marked as an error instead of being
        // reported as the time with charts.
        if (r.psd_result.result_images.empty()) state.SkipWithError("PSD gave no image");
    }
    state.SetItemsProcessed(state.iterations() * PSD_SAMPLES);
}

// The charts' cost is the difference to the run above.
void BM_PsdAndPowerLevelWithoutCharts(benchmark::State& state) {
    auto& c = captures();
    const auto ctx = c.context(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::process_psd_and_power_level(c.psd_file, 'A', ctx));
    state.SetItemsProcessed(state.iterations() * PSD_SAMPLES);
}

void BM_TwoToneSpectrumInMemory(benchmark::State& state) {
    auto& c = captures();
    for (auto _ : state) {
        auto s = analysis::sfdr_process(c.tone, 20e9, 1.0);
        // Levels that are infinite or NaN become -200 before the analysis; a bin of zero power,
        // for example, has a logarithm of minus infinity. This pass is inside the loop and so part
        // of the measured time.
        for (auto& l : s.level_dbm)
            if (!std::isfinite(l)) l = -200;
        benchmark::DoNotOptimize(
            analysis::sfdr_analyse(false, false, s.freq_hz, s.level_dbm, 1, 1.0));
    }
    state.SetItemsProcessed(state.iterations() * TWO_TONE_SAMPLES);
}

void BM_TwoToneWithChart(benchmark::State& state) {
    auto& c = captures();
    const auto ctx = c.context();
    for (auto _ : state) {
        auto r = analysis::process_two_tone(c.tone_file, 'A', 1, false, ctx);
        // As with the PSD, a missing chart turns the figure into an error, since the comparison
        // with the run below would mean nothing.
        if (r.result_images.empty()) state.SkipWithError("two-tone gave no image");
    }
    state.SetItemsProcessed(state.iterations() * TWO_TONE_SAMPLES);
}

void BM_TwoToneWithoutChart(benchmark::State& state) {
    auto& c = captures();
    const auto ctx = c.context(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::process_two_tone(c.tone_file, 'A', 1, false, ctx));
    state.SetItemsProcessed(state.iterations() * TWO_TONE_SAMPLES);
}

// Neither return loss run sets an item count: the input is a table of 1601 points and not a sample
// record, so the time per call is the figure to read.
void BM_ReturnLossWithChart(benchmark::State& state) {
    auto& c = captures();
    const auto ctx = c.context();
    for (auto _ : state) {
        auto r = analysis::process_mdi_return_loss(c.s2p_file, 'A', ctx);
        if (r.result_images.empty()) state.SkipWithError("return loss gave no image");
    }
}

void BM_ReturnLossWithoutChart(benchmark::State& state) {
    auto& c = captures();
    const auto ctx = c.context(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::process_mdi_return_loss(c.s2p_file, 'A', ctx));
}

}  // namespace

// Registration order is run order, and each variant with charts comes directly before its
// counterpart without them, so the two lines to compare stand together.
BENCHMARK(BM_WelchPsdInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsdAndPowerLevelWithCharts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsdAndPowerLevelWithoutCharts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoToneSpectrumInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoToneWithChart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoToneWithoutChart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReturnLossWithChart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReturnLossWithoutChart)->Unit(benchmark::kMillisecond);
