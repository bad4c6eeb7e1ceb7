// kesta-run: a whole compliance test without the page, against a running
// station or a simulated lab of its own; results a CI system reads.
#include <signal.h>
#include <unistd.h>

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "kesta-run/run_flow.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"
#include "util/time_stamp.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kesta;
using namespace kesta::run;

namespace {

// The link names the running program whatever folder it was started from; if it cannot be read,
// the current folder stands in.
fs::path own_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// Standard output is written and flushed first, so the results reach the reader even when the
// report folder cannot be written. That failure is only told on standard error and does not change
// the exit status.
void write_outputs(const RunOptions& options, const RunSummary& summary) {
    const util::Json results = results_json(summary);
    if (options.format == OutputFormat::json)
        std::cout << util::dump_json(results, 2) << "\n";
    else if (options.format == OutputFormat::junit)
        std::cout << junit_xml(summary);
    else
        std::cout << text_table(summary);
    std::cout.flush();
    if (options.report_dir.empty()) return;
    try {
        fs::create_directories(options.report_dir);
        util::write_text_file_atomic(fs::path(options.report_dir) / "results.json",
                                     util::dump_json(results, 2));
        if (options.format == OutputFormat::junit)
            util::write_text_file_atomic(fs::path(options.report_dir) / "junit.xml",
                                         junit_xml(summary));
    } catch (const std::exception& e) {
        std::cerr << "kesta-run: cannot write into " << options.report_dir << ": " << e.what()
                  << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // An unset variable is passed on as nullopt, which keeps it apart from one that is set but
    // empty.
    const char* token = std::getenv("KESTA_TOKEN");
    const OptionsRead read =
        read_run_options(std::vector<std::string>(argv + 1, argv + argc),
                         token ? std::optional<std::string>(token) : std::nullopt);
    if (!read.help.empty()) {
        std::cout << read.help;
        return 0;
    }
    if (!read.options) {
        std::cerr << "kesta-run: " << read.error << " (see kesta-run --help)" << std::endl;
        return 2;
    }
    const RunOptions options = *read.options;
    const auto began = std::chrono::steady_clock::now();

    // These live outside the coroutine because the code after io.run() still needs them: the flow
    // for its summary, the lab for its logs, and the failure text for the outcome.
    asio::io_context io;
    std::unique_ptr<SimulatedLab> lab;
    std::unique_ptr<RunFlow> flow;
    std::string failure;
    // The first reason is kept, so a later one cannot hide what ended the run. Stopping the loop
    // makes io.run() return with the flow suspended wherever it was.
    const auto fail = [&](std::string reason) {
        if (failure.empty()) failure = std::move(reason);
        io.stop();
    };

    auto work = [&]() -> asio::awaitable<void> {
        std::string url = options.station;
        if (options.lab) {
            const fs::path bin = own_folder();
            const auto resources = options.resources.empty()
                                       ? find_resources(bin)
                                       : std::optional<fs::path>(options.resources);
            if (!resources || !fs::is_regular_file(*resources / "ui_texts.json"))
                throw RunFailure(
                    "no Resources folder for the lab's station (give --resources DIR)");
            lab = std::make_unique<SimulatedLab>(io.get_executor());
            const SimulatedLab::Setup setup{bin, *resources};
            co_await lab->start(setup);
            // Goes to standard error, as standard output carries the results.
            std::cerr << "kesta-run: " << lab->description() << std::endl;
            url = lab->station_url();
        }
        const auto address = parse_station_url(url);
        if (!address) throw RunFailure("not a station address: " + url);
        // The flow only borrows the lab, so the lab has to outlive the flow's work; the pointer is
        // null for a real station.
        flow = std::make_unique<RunFlow>(options, StationClient(*address, options.token),
                                         io.get_executor(), lab.get());
        co_await flow->run();
    };
    asio::co_spawn(io, work(), [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                fail(x.what());
                return;
            }
        }
        // Needed after a success too: the signal set and the deadline are still pending and would
        // keep io.run() from returning.
        io.stop();
    });
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (!ec)
            fail(std::string("interrupted by ") +
                 (signal == SIGINT ? "Ctrl-C" : ::strsignal(signal)));
    });
    // The time counts from here, so it covers starting the simulated lab as well as the test.
    asio::steady_timer deadline(
        io, std::chrono::milliseconds(static_cast<long long>(options.timeout_s * 1000)));
    deadline.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        // While the flow does not exist yet, the run is still in the lab's start.
        fail("timed out after " + util::format_fixed(options.timeout_s, 0) + " s while " +
             (flow ? flow->activity() : std::string("starting the simulated lab")));
    });
    io.run();

    RunSummary summary;
    if (flow) {
        if (!failure.empty()) {
            // A loop of its own: the run's coroutines stay where they stopped.
            asio::io_context after;
            asio::co_spawn(after, flow->leave_station(), [&](std::exception_ptr) { after.stop(); });
            // Gives the clean-up 20 seconds, so a station that no longer answers cannot hold up
            // the exit.
            asio::steady_timer limit(after, std::chrono::seconds(20));
            limit.async_wait([&](const boost::system::error_code& ec) {
                if (!ec) after.stop();
            });
            after.run();
        }
        summary = flow->summary();
    } else {
        // The run ended before a flow was made, so the summary gets its station and start time
        // here and the outputs can still be written.
        summary.station = options.lab ? "simulated lab" : options.station;
        summary.started = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    }
    summary.error = failure;
    summary.finished = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    summary.wall_time_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (lab && !failure.empty() && !options.report_dir.empty()) {
        // What went wrong is in the station's log, which goes with the lab.
        std::error_code ec;
        // Errors land in ec and are passed over: a failed copy of the logs must not keep the
        // results from being written.
        fs::create_directories(options.report_dir, ec);
        fs::copy(lab->installation() / "logs", fs::path(options.report_dir) / "station-logs",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    write_outputs(options, summary);
    // Done by hand, because _Exit below runs no destructors and the lab would not be taken down.
    lab.reset();
    const int status = exit_status(summary);
    if (status == 2) std::cerr << "kesta-run: " << failure << std::endl;
    // _Exit need not flush the C streams either, so both are flushed first.
    std::fflush(stdout);
    std::fflush(stderr);
    // A prompt may still wait for a line on a worker thread.
    std::_Exit(status);
}
