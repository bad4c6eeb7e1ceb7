#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesta-run/station_client.hpp"
#include "util/child_process.hpp"

namespace kesta::run {

// kesta-sim and a station server of their own: the lab on a loopback block
// nobody else uses, the station in a temporary installation wired to it, as
// the demo wires its own, and the device under test following the
// station's steps. The destructor ends both and removes the installation.
class SimulatedLab {
  public:
    struct Setup {
        std::filesystem::path bin_dir;    // kesta-server and kesta-sim
        std::filesystem::path resources;  // the Resources folder to install
    };
    explicit SimulatedLab(asio::any_io_executor executor);
    // Throws std::runtime_error with the reason in one line. What it started
    // is ended by the destructor however far it came.
    asio::awaitable<void> start(const Setup& setup);
    ~SimulatedLab();
    SimulatedLab(const SimulatedLab&) = delete;
    SimulatedLab& operator=(const SimulatedLab&) = delete;

    const std::string& station_url() const { return station_url_; }
    // HOST:PORT of the lab's control port (IMPAIR, STATE?, ...).
    const std::string& control_endpoint() const { return control_endpoint_; }
    const std::filesystem::path& installation() const { return install_; }
    // The lab's addresses and the station's, on one line.
    std::string description() const;
    // Waits until the device under test runs the step's patterns: the lab
    // follows the station on its own clock.
    asio::awaitable<void> wait_for_mode(const std::vector<std::string>& patterns);

    struct Process;

  private:
    asio::awaitable<void> start_sim(const Setup& setup, int scope_port);
    asio::awaitable<void> start_station(const Setup& setup);
    asio::awaitable<std::string> control(std::string_view line);

    asio::any_io_executor executor_;
    std::filesystem::path install_;
    std::string block_;  // 127.a.b
    int portmapper_ = 0;
    int station_port_ = 0;
    std::string scope_endpoint_, control_endpoint_, station_url_;
    std::shared_ptr<Process> sim_, station_;
    std::optional<asio::ip::tcp::socket> control_socket_;
    std::string control_pending_;
};

// The Resources folder nearest above `from` (a folder holding ui_texts.json).
std::optional<std::filesystem::path> find_resources(const std::filesystem::path& from);

}  // namespace kesta::run
