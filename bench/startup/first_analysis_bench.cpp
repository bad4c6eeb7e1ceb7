// Whole-process timing: the first analysis of a fresh process, once in a
// process that prepared its facilities as the server child does (and waited
// for the preparation, as an operator's first capture comes seconds after
// the start), once in a process that did not. Each run is a new process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/algorithm_processor.hpp"
#include "formats/kesta_bin.hpp"
#include "frequency_capture.hpp"
#include "startup/async_import_manager.hpp"
#include "synthetic_capture.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/child_process.hpp"
#include "util/logger.hpp"

namespace fs = std::filesystem;
using namespace kesta;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --one MODE ALGORITHM FILE IMAGE_DIR: prints "<analysis ms> <preparation ms>
// <second analysis ms>"; the second one pays for nothing any more.
int run_one(const std::string& mode, const std::string& algorithm, const std::string& file,
            const std::string& image_dir) {
    // Stays 0 in a cold run; the parent therefore takes the preparation time from prepared runs
    // only.
    double prep_ms = 0;
    startup::AsyncImportManager imports(startup::ProcessKind::server_child);
    if (mode == "prepared") {
        const auto start = Clock::now();
        imports.start_async_imports();
        // A preparation that fails or exceeds 60 s ends the child without output, and the parent
        // counts the run as failed.
        if (!imports.wait_until_prepared(std::chrono::seconds(60))) return 1;
        prep_ms = ms_since(start);
    }
    analysis::FilePaths paths;
    paths.diff = file;
    analysis::AnalysisContext ctx;
    ctx.image_dir = image_dir;
    // The clock starts after the preparation, so the first figure holds only what the analysis
    // itself still has to pay.
    const auto start = Clock::now();
    const auto result = analysis::_process_algorithm(algorithm, paths, 'A', ctx);
    const double analysis_ms = ms_since(start);
    // No indicators means the analysis did not work, so its time is not reported.
    if (result.indicators.empty()) return 1;
    const auto again = Clock::now();
    analysis::_process_algorithm(algorithm, paths, 'A', ctx);
    std::printf("%.3f %.3f %.3f\n", analysis_ms, prep_ms, ms_since(again));
    return 0;
}

// Takes a copy to sort. An even count gives the upper of the two middle values: {1, 2, 3, 4}
// yields v[2] = 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the child branch, so it holds for both roles; the parent parses the child's
    // output, which must begin with the three numbers.
    util::set_log_to_file(false);
    util::set_log_to_console(false);
    // Six arguments are the program name, --one and its four values. The child returns here,
    // before any capture is generated.
    if (argc == 6 && std::string(argv[1]) == "--one")
        return run_one(argv[2], argv[3], argv[4], argv[5]);
    // Text that is no number becomes 0 in atoi and is raised to 1 run. The default of 9 is odd, so
    // the median is the true middle value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    const TempDir temp;
    const fs::path& work = temp.path();
    const std::size_t samples = 1'000'000;
    struct Case {
        const char* label;
        const char* algorithm;
        fs::path file;
    };
    const std::vector<Case> cases = {
        {"jitter master (1 M)", "TX_TIMING_JITTER_MASTER", work / "PAIR_A_TM_2_MASTER_diff.bin"},
        {"PSD (1 M)", "TX_POWER_SPECTRAL_DENSITY", work / "PAIR_A_TM_5_diff.bin"},
        {"two-tone DT1 (1 M)", "TWO_TONE_FREQ_P1", work / "PAIR_A_TM_4_P1_diff.bin"},
    };
    // The interval 1 / 20e9 s is 50 ps, so a million samples span 50 microseconds. The captures
    // are written once and shared by all runs; each index must match its entry in `cases`.
    formats::save_voltage_data_to_bin(bench::synthetic_clock_capture(samples), cases[0].file,
                                      1 / 20e9);
    formats::save_voltage_data_to_bin(bench::synthetic_psd_capture(samples), cases[1].file,
                                      1 / 20e9);
    formats::save_voltage_data_to_bin(bench::synthetic_two_tone_capture(samples), cases[2].file,
                                      1 / 20e9);

    std::error_code ec;
    // Resolves this executable's own path so that each run can start the same program again with
    // --one.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::printf("first analysis of a fresh process, median of %d runs each\n", runs);
    std::printf("%-22s %9s %12s %9s %11s %15s\n", "analysis", "cold ms", "prepared ms", "saved ms",
                "second ms", "preparation ms");
    int status = 0;
    for (const auto& c : cases) {
        std::map<std::string, std::vector<double>> analysis_ms, prep_ms, second_ms;
        // Interleaved, so a change of machine load touches both modes alike.
        for (int i = 0; i < runs; ++i) {
            for (const std::string mode : {"cold", "prepared"}) {
                // A folder per mode and run, such as images-cold0, so that within a case no run
                // finds images left by an earlier one.
                const fs::path images = work / ("images-" + mode + std::to_string(i));
                // The limit of 120 s leaves room for the child's own wait of up to 60 s for its
                // preparation.
                auto r = util::run_child(
                    {self.string(), "--one", mode, c.algorithm, c.file.string(), images.string()},
                    util::ChildOptions::within(std::chrono::seconds(120)));
                std::istringstream in(r.output);
                double a = 0, p = 0, s = 0;
                // A run counts only if it exits with 0 and prints three numbers. Otherwise it is
                // left out of the medians, the remaining runs continue, and the program finally
                // exits with 1.
                if (r.exit_status != 0 || !(in >> a >> p >> s)) {
                    std::cerr << c.label << " " << mode << ": run failed\n";
                    status = 1;
                    continue;
                }
                analysis_ms[mode].push_back(a);
                prep_ms[mode].push_back(p);
                second_ms[mode].push_back(s);
            }
        }
        // If all runs of a mode failed, operator[] makes an empty list and its median prints as 0.
        const double cold = median(analysis_ms["cold"]), prepared = median(analysis_ms["prepared"]);
        // The saved time is the difference of two medians and can be negative when noise exceeds
        // the gain.
        std::printf("%-22s %9.1f %12.1f %9.1f %11.1f %15.1f\n", c.label, cold, prepared,
                    cold - prepared, median(second_ms["cold"]), median(prep_ms["prepared"]));
    }
    return status;
}
