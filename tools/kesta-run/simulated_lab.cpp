/*
 * Starts a lab simulator and a station as child processes, wires them together over loopback
 * addresses and a temporary installation, and takes both down again. start() picks the addresses
 * and ports, then runs start_sim() and after it start_station(), which needs the scope endpoint
 * the simulator reported. Each child's output is read by a detached drain() into its event log,
 * and from there come the ready line and the texts of start errors. control() talks to the
 * simulator over a socket opened on first use, and wait_for_mode() polls through it. The
 * destructor copes with a start that stopped at any step.
 */
#include "kesta-run/simulated_lab.hpp"

#include <stdlib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>
#include <stdexcept>

#include "util/json_file.hpp"
#include "util/text.hpp"

namespace kesta::run {

namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// As the demo: simulated instruments need no settling time after a command.
constexpr double LAB_COMMAND_PAUSE_S = 0.01;
// Pause between two looks, both at the station's port file and at the state of the device under
// test.
constexpr auto POLL = std::chrono::milliseconds(50);
// Grace for a child to end after terminate() before it is killed. The destructor ends two children
// in turn, so it can block for twice this.
constexpr auto END_WAIT = std::chrono::seconds(10);
// The trailing space belongs to the prefix: what follows it in the line is parsed as JSON.
constexpr std::string_view READY = "kesta-sim ready ";
const fs::path PORT_FILE = fs::path("project") / "config" / "ethernet_test_port.txt";

// Both ends are included. The engine is seeded once, at the first call, and shared by the calls
// after it.
int random_in(int low, int high) {
    static std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(low, high)(engine);
}

// Binds without listening, and the acceptor gives the port back on return. The answer therefore
// holds only for that moment, which is why start() retries. A host that is no IP address counts as
// not available.
bool can_listen(const std::string& host, int port) {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
    if (ec) return false;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    return !ec;
}

// A port free on every host, below the kernel's ephemeral range so that no
// outgoing connection takes it before our listener does.
int free_port(const std::vector<std::string>& hosts) {
    // One port number has to be free on all the hosts together, so a single refusal discards the
    // number and draws another one.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = random_in(20000, 32000);
        bool free = true;
        for (const auto& host : hosts)
            free = free && can_listen(host, port);
        if (free) return port;
    }
    throw std::runtime_error("no free port for the simulated lab");
}

// A cancelled wait returns early instead of throwing, as the error code is dropped.
awaitable<void> pause(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

}  // namespace

// A child whose output (standard output and error) is read line by line.
struct SimulatedLab::Process {
    Process(asio::any_io_executor executor, std::string name)
        : name(std::move(name)), output(executor) {}

    std::string name;
    // Empty until launch() has started the program; end() does nothing before that.
    std::optional<util::ChildProcess> child;
    EventLog output;  // one "line" event a line; closed when the output ends

    // Empty when the child has printed nothing yet, so error texts can append it without a check.
    std::string last_line() const {
        return output.size() ? output.at(output.size() - 1).payload.get<std::string>() : "";
    }
    // Blocks the calling thread while it waits, so no coroutine on that thread runs meanwhile. A
    // second call finds the child no longer running and returns.
    void end() {
        if (!child || !child->running()) return;
        child->terminate();
        if (!child->wait_for(END_WAIT)) child->kill();
    }
};

namespace {

// The stream descriptor takes over fd and closes it when this coroutine ends. End of file arrives
// as an error code like any other and ends the loop.
awaitable<void> drain(std::shared_ptr<SimulatedLab::Process> process, int fd) {
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
    std::string pending;
    char chunk[4096];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await in.async_read_some(asio::buffer(chunk),
                                                          asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        pending.append(chunk, n);
        // A read may stop in the middle of a line: after "ab\ncd" the event "ab" is added and "cd"
        // waits in pending for the next read.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            process->output.add({"line", pending.substr(0, nl)});
            pending.erase(0, nl + 1);
        }
    }
    // Output that ends without a newline still gives its last line, often the one that says why a
    // program stopped.
    if (!pending.empty()) process->output.add({"line", pending});
    process->output.close(process->name + " ended");
}

// The reader holds the process too, so its output has a home until it ends.
std::shared_ptr<SimulatedLab::Process> launch(asio::any_io_executor executor, std::string name,
                                              const std::vector<std::string>& argv,
                                              std::optional<fs::path> cwd = std::nullopt) {
    auto process = std::make_shared<SimulatedLab::Process>(executor, std::move(name));
    util::ChildOptions options;
    options.pipe_output = true;
    options.end_with_parent = true;
    options.working_directory = std::move(cwd);
    process->child = util::ChildProcess::start(argv, options);
    if (!process->child) throw std::runtime_error("cannot run " + argv.front());
    // The pipe passes to drain(), which runs on its own. Without a reader a talkative child would
    // block once the pipe is full.
    asio::co_spawn(executor, drain(process, process->child->take_output()), asio::detached);
    return process;
}

}  // namespace

// Looks in `from` itself first, then in each parent: from /a/b it tries /a/b/Resources,
// /a/Resources and /Resources. The parent of the root is the root again, so the loop needs its own
// stop there.
std::optional<fs::path> find_resources(const fs::path& from) {
    std::error_code ec;
    for (fs::path p = fs::absolute(from, ec); !p.empty(); p = p.parent_path()) {
        if (fs::is_regular_file(p / "Resources" / "ui_texts.json", ec)) return p / "Resources";
        if (p == p.root_path()) break;
    }
    return std::nullopt;
}

SimulatedLab::SimulatedLab(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// The children end before the folder goes, since the station runs inside it. Each step checks
// whether its part exists, and errors are dropped because a destructor must not throw.
SimulatedLab::~SimulatedLab() {
    if (control_socket_) {
        boost::system::error_code ec;
        control_socket_->close(ec);
    }
    if (station_) station_->end();
    if (sim_) sim_->end();
    std::error_code ec;
    if (!install_.empty()) fs::remove_all(install_, ec);
}

std::string SimulatedLab::description() const {
    return "simulated lab on " + block_ + ".1-4: oscilloscope " + scope_endpoint_ +
           ", network analyzer " + block_ + ".2, spectrum analyzer " + block_ + ".3, generator " +
           block_ + ".4 (VXI-11 portmapper port " + std::to_string(portmapper_) + "), control " +
           control_endpoint_ + "; station " + station_url_ + "/ in " + install_.string();
}

awaitable<void> SimulatedLab::start(const Setup& setup) {
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so it needs a
    // writable buffer with a closing NUL.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kesta-run-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("cannot create a folder in " + pattern);
    // Set as soon as the folder exists, so that the destructor removes it even if the copy below
    // fails.
    install_ = buffer.data();
    std::error_code ec;
    fs::copy(setup.resources, install_ / "Resources", fs::copy_options::recursive, ec);
    if (ec)
        throw std::runtime_error("cannot copy " + setup.resources.string() + ": " + ec.message());

    block_ = "127." + std::to_string(random_in(100, 250)) + "." + std::to_string(random_in(1, 250));
    // A new attempt draws new ports but keeps the block. The fifth failure goes to the caller.
    for (int attempt = 1;; ++attempt) {
        try {
            // The portmapper port is shared by the three VXI-11 instruments, each on its own
            // address; the oscilloscope at .1 has a port of its own.
            portmapper_ = free_port({block_ + ".2", block_ + ".3", block_ + ".4"});
            station_port_ = free_port({"127.0.0.1"});
            // Port 0 lets the kernel choose the scope's port; start_sim() learns it from the ready
            // line.
            co_await start_sim(setup, 0);
            break;
        } catch (const std::runtime_error&) {
            // A port taken between the check and the lab's bind: others are free.
            if (attempt == 5) throw;
        }
    }
    co_await start_station(setup);
}

// Also used to restart the lab. The old process must have ended first, as the new one binds the
// same addresses and portmapper port.
awaitable<void> SimulatedLab::start_sim(const Setup& setup, int scope_port) {
    if (sim_) {
        sim_->end();
        sim_.reset();
    }
    const std::string station = "http://127.0.0.1:" + std::to_string(station_port_);
    sim_ = launch(executor_, "the simulated lab",
                  {(setup.bin_dir / "kesta-sim").string(), "--scope",
                   block_ + ".1:" + std::to_string(scope_port), "--vna", block_ + ".2", "--rsa",
                   block_ + ".3", "--awg", block_ + ".4", "--portmapper-port",
                   std::to_string(portmapper_), "--control", block_ + ".1:0", "--follow", station});
    // The first line may be the ready line or an error message, as both output streams share the
    // log. The prefix check below tells them apart.
    co_await sim_->output.next(0, [](const Event&) { return true; });
    const std::string line = sim_->last_line();
    if (line.rfind(READY, 0) != 0)
        throw std::runtime_error("the simulated lab did not start: " + line);
    const util::Json ready = util::Json::parse(line.substr(READY.size()), nullptr, false);
    if (!ready.is_object() || !ready.contains("scope") || !ready.contains("control"))
        throw std::runtime_error("the simulated lab did not say where it listens: " + line);
    scope_endpoint_ = ready["scope"].get<std::string>();
    control_endpoint_ = ready["control"].get<std::string>();
    // The old connection led to the former process; control() connects to the new endpoint when
    // next called.
    control_socket_.reset();
}

awaitable<void> SimulatedLab::start_station(const Setup& setup) {
    // Settings not named below stay as the installed file has them. A missing or malformed file
    // starts from an empty object.
    const fs::path config_file = install_ / "Resources" / "config.json";
    util::Json config =
        util::Json::parse(util::read_text_file(config_file).value_or("{}"), nullptr, false);
    if (!config.is_object()) config = util::Json::object();
    const std::string scope_port = scope_endpoint_.substr(scope_endpoint_.rfind(':') + 1);
    config["language"] = "en";
    config["scope_ip"] = block_ + ".1";
    config["vna_ip"] = block_ + ".2";
    config["rsa_ip"] = block_ + ".3";
    config["awg_ip"] = block_ + ".4";
    config["scope_port"] = std::stoi(scope_port);
    config["vxi11_portmapper_port"] = portmapper_;
    config["scpi_command_pause_s"] = LAB_COMMAND_PAUSE_S;
    config["server_port"] = station_port_;
    config["open_report_after_test"] = false;
    util::write_text_file_atomic(config_file, util::dump_json(config));
    // The project starts as a copy of these settings; a station reads its
    // language from the project before it would make that copy itself.
    fs::create_directories(install_ / "project" / "config");
    util::write_text_file_atomic(install_ / "project" / "config" / "config.json",
                                 util::dump_json(config));

    station_ =
        launch(executor_, "the station", {(setup.bin_dir / "kesta-server").string()}, install_);
    const fs::path port_file = install_ / PORT_FILE;
    // Ends when the station answers or its output closes. There is no time limit here, so a caller
    // who needs one must set it.
    for (;;) {
        if (station_->output.closed())
            throw std::runtime_error("the station did not start: " + station_->last_line());
        const std::string text(util::trim(util::read_text_file(port_file).value_or("")));
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
            const int port = std::stoi(text);
            // A port in the file does not prove that the station is listening yet, so only a JSON
            // object in answer to a request counts as started.
            StationClient probe(*parse_station_url("http://127.0.0.1:" + text), "");
            bool answered = false;
            try {
                const util::Json version = co_await probe.get_json("/api/get_version");
                answered = version.is_object();
            } catch (const StationError&) {
                // Not listening yet.
            }
            if (answered) {
                station_url_ = probe.address().url;
                if (port != station_port_) {
                    // Its port was taken meanwhile: the lab follows it where it went.
                    station_port_ = port;
                    // The lab was told the old station port through --follow and has to be started
                    // anew. It gets the same scope port again, because the station's settings
                    // already name it.
                    co_await start_sim(setup, std::stoi(scope_port));
                }
                co_return;
            }
        }
        co_await pause(POLL);
    }
}

// Sends one line and returns one line without its newline. Replies are matched to requests by
// order alone, so calls must not overlap.
awaitable<std::string> SimulatedLab::control(std::string_view line) {
    if (!control_socket_) {
        const std::size_t colon = control_endpoint_.rfind(':');
        tcp::endpoint at(
            asio::ip::make_address(control_endpoint_.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(control_endpoint_.substr(colon + 1))));
        control_socket_.emplace(executor_);
        co_await control_socket_->async_connect(at, use_awaitable);
        // Bytes left from an earlier connection would be taken for the first reply on this one.
        control_pending_.clear();
    }
    const std::string request = std::string(line) + "\n";
    co_await asio::async_write(*control_socket_, asio::buffer(request), use_awaitable);
    // The read may take in more than one line. n counts up to and including the newline: for
    // "OK\n" it is 3, the reply is "OK", and anything beyond stays for the next call.
    const std::size_t n = co_await asio::async_read_until(
        *control_socket_, asio::dynamic_buffer(control_pending_), '\n', use_awaitable);
    std::string reply = control_pending_.substr(0, n - 1);
    control_pending_.erase(0, n);
    co_return reply;
}

// The lists must be equal in content and order. A state without patterns yields null, which equals
// no list, so polling goes on; the caller bounds the wait.
awaitable<void> SimulatedLab::wait_for_mode(const std::vector<std::string>& patterns) {
    const util::Json wanted(patterns);
    for (;;) {
        const std::string reply = co_await control("STATE?");
        const util::Json state = util::Json::parse(reply, nullptr, false);
        if (state.is_object() && state.contains("dut") &&
            state["dut"].value("patterns", util::Json()) == wanted)
            co_return;
        co_await pause(POLL);
    }
}

}  // namespace kesta::run
