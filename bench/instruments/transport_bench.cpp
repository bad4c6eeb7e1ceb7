// Block reads over each transport from kesta-sim's servers on loopback, by
// wall time, side by side with the reference clients: a plain recv loop for
// the socket, liblxi for VXI-11. Prints a table; asserts nothing.
//
// liblxi finds instruments through a portmapper on port 111 only, so the
// bench moves into a network namespace of its own when it can (as root).
#include <utility>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef KESTA_HAVE_LXI
#include <lxi.h>
#endif

#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/resource_string.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "tests/unit/instruments/sim_fixture.hpp"
#include "util/offload.hpp"

namespace {

using namespace kesta;
using Clock = std::chrono::steady_clock;
// Decimal megabytes, for the block sizes and the rates alike.
constexpr std::size_t MB = 1'000'000;
// An odd count, so the sorted list has a true middle: index 7 / 2 = 3.
constexpr int ROUNDS = 7;

// An instrument whose "BLOCK?" answers a prepared definite-length block, so
// that the figures are about the transfer, not about making the waveform.
class BlockInstrument : public sim::SimInstrument {
  public:
    // The handler returns a copy of the block for each query. That copy is the server's own share
    // of the work, timed separately in the "prepare" row.
    BlockInstrument() : SimInstrument("scope", {"KESTA", "KDS9254", "BENCH", "1"}) {
        table_.add("BLOCK?", [this](const sim::ScpiCall&) { return block_; });
    }
    // Builds the digit count, the length and the data: 2000000 bytes give "#72000000" plus the
    // data, 2000009 bytes in all. The server's thread reads block_ without a lock, so call this
    // only while no query is under way.
    void set_block_bytes(std::size_t n) {
        std::string data(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<char>((i * 2654435761u) >> 13);
        const std::string length = std::to_string(n);
        block_ = "#" + std::to_string(length.size()) + length + data;
    }
    const std::string& block() const { return block_; }

  private:
    std::string block_;
};

// Serves one instrument over both transports. The caller picks the portmapper's port, 0 meaning
// any free one, and `portmapper` holds the port really taken. The servers exist before the thread
// starts, so both numbers are valid once the constructor returns.
struct Lab {
    explicit Lab(std::uint16_t portmapper_port) {
        instrument = std::make_shared<BlockInstrument>();
        socket_port = sim::serve_socket(sim.io(), instrument, "127.0.0.1", 0);
        portmapper = sim::serve_vxi11(sim.io(), instrument, "127.0.0.1", portmapper_port).first;
        sim.start();
    }
    SimThread sim;
    std::shared_ptr<BlockInstrument> instrument;
    std::uint16_t socket_port = 0, portmapper = 0;
};

// Moves into a new network namespace with its loopback up; false when not allowed.
bool private_network() {
    // unshare moves the calling thread only, and threads started later inherit its namespace. This
    // must therefore run before the server thread is started.
    if (unshare(CLONE_NEWNET) != 0) return false;
    // Never connected; the interface ioctls just need some socket to work on.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // Reads the current flags first and adds IFF_UP to them, since SIOCSIFFLAGS sets the whole
    // word and would otherwise clear the rest. A new namespace starts with its loopback down.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    return up;
}

// User plus system time of all threads so far. Only differences mean anything, and they include
// the simulator, which runs in this same process.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// The two medians are taken separately, so they may come from different rounds.
struct Figure {
    double wall = 0;  // median seconds per block
    double cpu = 0;   // median process CPU seconds per block (client and server)
};

// Runs `read` ROUNDS times after one warm-up; `read` answers the bytes it got.
Figure measure(const char* what, std::size_t expected, const std::function<std::size_t()>& read) {
    // The warm-up also checks the size, so a client that counts its bytes differently fails before
    // anything is timed.
    if (const std::size_t got = read(); got != expected) {
        throw std::runtime_error(std::string(what) + ": warm-up read " + std::to_string(got) +
                                 " of " + std::to_string(expected) + " bytes");
    }
    std::vector<double> walls, cpus;
    for (int i = 0; i < ROUNDS; ++i) {
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        const std::size_t got = read();
        walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        cpus.push_back(cpu_seconds() - cpu0);
        // Checked after both clocks were read, so the test adds nothing to the figures.
        if (got != expected) throw std::runtime_error(std::string(what) + ": short read");
    }
    // Sorting loses the order of the rounds, which is not needed: only the middle value is taken,
    // and one slow round cannot move it far.
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[ROUNDS / 2], cpus[ROUNDS / 2]};
}

// The plain client: one query, then recv() into a prepared buffer until the
// block and its line end are in.
class PlainSocket {
  public:
    explicit PlainSocket(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("plain connect failed");
        }
        const int one = 1;
        // Sends the short query at once instead of letting the kernel hold it back to join it with
        // later data.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PlainSocket() { close(fd_); }
    std::size_t read_block(std::vector<char>& buffer) {
        const char query[] = "BLOCK?\n";
        // The size less one leaves out the terminating zero, so exactly the seven characters of
        // the query go out.
        if (send(fd_, query, sizeof query - 1, 0) < 0) throw std::runtime_error("send");
        std::size_t got = 0, total = 0;
        // total stays 0 until the header is in, since a read may end in the middle of it. The
        // buffer must hold the block and its line end: a full one would make recv return 0, which
        // counts as an error here, just like a closed connection.
        while (total == 0 || got < total) {
            const ssize_t n = recv(fd_, buffer.data() + got, buffer.size() - got, 0);
            if (n <= 0) throw std::runtime_error("recv");
            got += static_cast<std::size_t>(n);
            // The second character is the number of length digits. For "#72000000" it is 7, so
            // nine characters must be in before the length is parsed, and total = 2 + 7 + 2000000
            // + 1 = 2000010.
            if (total == 0 && got >= 2 && got >= std::size_t(2 + buffer[1] - '0')) {
                const std::size_t digits = buffer[1] - '0';
                total = 2 + digits + std::stoul(std::string(buffer.data() + 2, digits)) + 1;
            }
        }
        return got - 1;  // less the line end, as the other clients count
    }

  private:
    int fd_ = -1;
};

#ifdef KESTA_HAVE_LXI
// The reference client for VXI-11, built only when the portmapper is on port 111. Its read_block
// counts like PlainSocket's, so both can be held against the same expected size.
class Lxi {
  public:
    Lxi() {
        lxi_init();
        device_ = lxi_connect("127.0.0.1", 0, "inst0", 10000, VXI11);
        if (device_ < 0) throw std::runtime_error("lxi_connect failed");
    }
    ~Lxi() { lxi_disconnect(device_); }
    std::size_t read_block(std::vector<char>& buffer) {
        const char query[] = "BLOCK?\n";
        if (lxi_send(device_, query, sizeof query - 1, 10000) < 0) throw std::runtime_error("send");
        // The reply is taken in one call and includes the line end, which is subtracted below. The
        // size passes as an int, enough for the largest block here of 100 MB.
        const int n = lxi_receive(device_, buffer.data(), static_cast<int>(buffer.size()), 10000);
        if (n < 0) throw std::runtime_error("lxi_receive failed");
        return static_cast<std::size_t>(n) - 1;
    }

  private:
    int device_ = -1;
};
#endif

// The longest the loop waited for a 1 ms timer while `read` ran through util::offload.
double loop_stall_ms(const std::function<void()>& read) {
    boost::asio::io_context loop;
    double worst = 0;
    // A plain bool will do: both coroutines are spawned on this loop, which a single thread runs.
    bool done = false;
    auto ticker = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(loop);
        while (!done) {
            // Each wait has its own due time, so a delay is counted once and not carried into the
            // next tick. A timer due at 1 ms whose coroutine resumes at 3.5 ms gives 2.5 ms.
            const auto due = Clock::now() + std::chrono::milliseconds(1);
            timer.expires_at(due);
            co_await timer.async_wait(boost::asio::use_awaitable);
            worst = std::max(worst,
                             std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        }
    };
    auto transfer = [&]() -> boost::asio::awaitable<void> {
        // A copy to move from, since `read` is a const reference to the caller's function.
        auto job = read;
        co_await util::offload(std::move(job));
        done = true;
    };
    boost::asio::co_spawn(loop, ticker(), boost::asio::detached);
    auto finished = boost::asio::co_spawn(loop, transfer(), boost::asio::use_future);
    // This thread drives the loop, so run() has to come before get(), which would otherwise wait
    // for a result nobody produces. It returns once the transfer has set done and the ticker has
    // seen that after its current wait.
    loop.run();
    finished.get();
    return worst;
}

// Prints one line of the table. `bytes` is the data size without the header, so 20 MB in 0.01 s
// reads as 10.0 ms and 2000 MB/s. With a reference, the last column is the ratio of the wall
// times: 12 ms against 10 ms gives 1.20x, and above 1 is slower.
void row(const char* transport, const char* client, std::size_t bytes, const Figure& f,
         const Figure* reference) {
    std::printf("%-8s %-22s %6zu MB %9.1f ms %9.0f MB/s %9.1f ms", transport, client, bytes / MB,
                f.wall * 1e3, double(bytes) / MB / f.wall, f.cpu * 1e3);
    if (reference) std::printf("   %.2fx", f.wall / reference->wall);
    std::printf("\n");
}

}  // namespace

int main() {
    // First of all, before the servers start their thread and bind their ports, so that these land
    // in the new namespace.
    const bool isolated = private_network();
    std::optional<Lab> lab;
    try {
        // Port 111 is asked for only in the private namespace, where the host's own portmapper
        // cannot be in the way; otherwise any free port will do.
        lab.emplace(isolated ? 111 : 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transport_bench: cannot start the servers: %s\n", e.what());
        return 1;
    }
    const bool lxi_possible = isolated && lab->portmapper == 111;
    std::printf(
        "Block reads from kesta-sim's servers on loopback, median of %d (wall time;\n"
        "cpu = the whole process, client and server threads, per block)\n\n",
        ROUNDS);
    std::printf("%-8s %-22s %9s %12s %14s %12s   %s\n", "", "client", "block", "wall", "rate",
                "cpu", "vs reference");

    // Our own client can be told the portmapper's port, so it is measured even where liblxi cannot
    // be.
    instruments::visa::ResourceManager rm({lab->portmapper});
    auto socket_session =
        rm.open_resource(instruments::visa::socket_resource_string("127.0.0.1", lab->socket_port),
                         std::chrono::milliseconds(10000));
    auto vxi11_session = rm.open_resource(instruments::visa::instr_resource_string("127.0.0.1"),
                                          std::chrono::milliseconds(10000));
    // All clients stay connected throughout, so connecting is not timed, and they take turns: no
    // two transfers overlap.
    PlainSocket plain(lab->socket_port);
#ifdef KESTA_HAVE_LXI
    std::optional<Lxi> lxi;
    if (lxi_possible) lxi.emplace();
#endif

    for (const std::size_t bytes : {2 * MB, 20 * MB, 100 * MB}) {
        // The block is replaced between measurements, when no client is waiting for an answer. Its
        // size with the header, without the line end, is what each client must report.
        lab->instrument->set_block_bytes(bytes);
        const std::size_t expected = lab->instrument->block().size();
        // The spare room takes the line end, which the reference clients receive into the same
        // buffer.
        std::vector<char> buffer(expected + 1024);
        // A VXI-11 reply runs to END, so it holds the line end after the block.
        std::vector<std::uint8_t> reused;
        // The returned function holds references to the session and to `reused`, so it must not
        // outlive them. line_end is what to take off the reply: 0 for the socket session, 1 for
        // VXI-11.
        auto ours = [&reused](instruments::visa::Session& s, std::size_t line_end) {
            return [&s, &reused, line_end] {
                s.write("BLOCK?");
                s.read_raw(reused);
                return reused.size() - line_end;
            };
        };
        auto ours_new = [](instruments::visa::Session& s, std::size_t line_end) {
            return [&s, line_end] {
                s.write("BLOCK?");
                return s.read_raw().size() - line_end;
            };
        };
        // Asks the instrument directly, with no transport between, which shows how much of each
        // later row is spent on making the reply. An empty answer counts as 0 bytes and fails the
        // warm-up check.
        const Figure prepare = measure("prepare", expected, [&] {
            return lab->instrument->execute("BLOCK?").value_or("").size();
        });
        row("server", "prepares the reply", bytes, prepare, nullptr);
        const Figure recv_loop =
            measure("recv loop", expected, [&] { return plain.read_block(buffer); });
        row("socket", "plain recv loop", bytes, recv_loop, nullptr);
        row("socket", "ours", bytes, measure("socket", expected, ours(*socket_session, 0)),
            &recv_loop);
        row("socket", "ours, new vector", bytes,
            measure("socket", expected, ours_new(*socket_session, 0)), &recv_loop);
        // Stays empty when liblxi is not there; the VXI-11 rows then get a null pointer and print
        // no ratio.
        std::optional<Figure> reference;
#ifdef KESTA_HAVE_LXI
        if (lxi) {
            reference = measure("liblxi", expected, [&] { return lxi->read_block(buffer); });
            row("vxi-11", "liblxi", bytes, *reference, nullptr);
        }
#endif
        const Figure* vs = reference ? &*reference : nullptr;
        row("vxi-11", "ours", bytes, measure("vxi-11", expected, ours(*vxi11_session, 1)), vs);
        row("vxi-11", "ours, new vector", bytes,
            measure("vxi-11", expected, ours_new(*vxi11_session, 1)), vs);
        std::printf("%-8s %-22s %6zu MB   loop waited at most %.1f ms for a 1 ms timer\n", "vxi-11",
                    "ours, offloaded", bytes / MB, loop_stall_ms([&] {
                        // Query and reply form one job, so neither of the two blocking calls runs
                        // on the loop's thread.
                        vxi11_session->write("BLOCK?");
                        vxi11_session->read_raw();
                    }));
        std::printf("\n");
    }
    // Says why the table has no liblxi rows; the package is named only in a build made without it.
    if (!lxi_possible) {
        std::printf(
            "liblxi not measured: it needs a portmapper on port 111, which takes a "
            "private network namespace (run as root)%s\n",
#ifdef KESTA_HAVE_LXI
            ""
#else
            " and liblxi-dev"
#endif
        );
    }
    return 0;
}
