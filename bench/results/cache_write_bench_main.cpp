// The loop's longest stall while trials are stored in a full result cache
// (69 items of 25 trials each, as a long test leaves it): once with the file
// written in the loop's own thread, as every save did, and once handed to the
// project-file writer. A 1 ms timer on the loop measures how late it fires.
// Prints the figures; asserts nothing.
//   cache_write_bench [FOLDER] [TRIALS]
#include <utility>

#include <unistd.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "results/test_result_cache.hpp"
#include "util/file_writer.hpp"
#include "util/logger.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kesta::util::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ITEMS = 69;

// A trial as the pipeline hands it over: five indicators, a chart, a capture.
Json trial(int item, int k) {
    Json indicators = Json::array();
    for (const char* name : {"Jitter", "Jitter Test Result", "Frequency", "Frequency Deviation",
                             "Frequency Test Result"})
        indicators.push_back(
            {{"name", name}, {"value", std::to_string(1.5 + k * 0.01)}, {"unit", "ps"}});
    return Json{{"name", "Transmitter Timing Jitter (Master)"},
                {"status", "PASS"},
                {"anchor", "Test0123abcdDetail"},
                {"indicators", indicators},
                {"num_indicators", 5},
                {"result_images",
                 {{"jitter_image", "/station/project/report/data/PairA_Jitter_master_" +
                                       std::to_string(item) + "_" + std::to_string(k) + ".png"}}},
                {"source_files",
                 {{{"path", "/station/project/waveform/PAIR_A_TM_2_MASTER_diff.bin"},
                   {"modified", "2026-01-04 21:10:24"}}}},
                {"code_pattern", "PAIR_A_TM_2_MASTER"},
                {"test_mode", "TM2"},
                {"data_pair", "Pair A"}};
}

// The latest lateness of a 1 ms tick while `busy` holds.
asio::awaitable<void> probe(const bool& busy, double& worst_ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (busy) {
        const auto due = Clock::now() + std::chrono::milliseconds(1);
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        worst_ms = std::max(worst_ms,
                            std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
}

struct Figures {
    double worst_ms = 0;
    double each_ms = 0;
};

Figures store(kesta::results::TestResultCache& cache, bool off_loop, int trials) {
    asio::io_context loop;
    kesta::util::FileWriter writer(loop.get_executor());
    cache.set_writer(&writer);
    bool busy = true;
    Figures f;
    const auto start = Clock::now();
    const auto work = [&]() -> asio::awaitable<void> {
        for (int k = 0; k < trials; ++k) {
            const Json t = trial(1, 100 + k);
            if (off_loop)
                co_await cache.change(
                    [&](kesta::results::CacheEdit& e) { e.append_test_result(1, t); });
            else
                cache.change_now([&](kesta::results::CacheEdit& e) { e.append_test_result(1, t); });
            // what the loop does between two saves
            asio::steady_timer pause(loop, std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        busy = false;
    };
    asio::co_spawn(loop, probe(busy, f.worst_ms), asio::detached);
    asio::co_spawn(loop, work(), asio::detached);
    loop.run();
    f.each_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / trials - 5;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    kesta::util::set_log_to_file(false);
    kesta::util::set_log_to_console(false);
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    const int trials = argc > 2 ? std::stoi(argv[2]) : 20;
    const fs::path dir = folder / ("cache-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    kesta::results::CacheOptions options;
    options.file = dir / "test_results_cache.json";
    options.image_dir = dir;
    kesta::results::TestResultCache cache(options);
    cache.change_now([](kesta::results::CacheEdit& e) {
        for (int item = 1; item <= ITEMS; ++item)
            for (int k = 0; k < 25; ++k)
                e.append_test_result(item, trial(item, k));
    });
    std::cout << "result cache of " << ITEMS
              << " items x 25 trials: " << fs::file_size(options.file) / 1024 << " KiB in "
              << dir.string() << "\n";
    for (const bool off_loop : {false, true}) {
        const Figures f = store(cache, off_loop, trials);
        const char* label = off_loop ? "written off the loop " : "written in the loop  ";
        std::cout << "  " << label << ": loop held up to " << f.worst_ms << " ms; " << trials
                  << " trials, " << f.each_ms << " ms each\n";
    }
    fs::remove_all(dir);
}
