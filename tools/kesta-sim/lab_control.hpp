#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kesta-sim/sim_lab.hpp"

namespace kesta::sim {

// Serves the lab's control line protocol on TCP: one command a line, one
// reply line each. Answers the bound port (port 0 picks one).
std::uint16_t serve_control(boost::asio::io_context& io, SimLab& lab, const std::string& host,
                            std::uint16_t port);

// Where a station runs: http://HOST[:PORT]; absent for anything else.
struct StationUrl {
    std::string host;
    std::uint16_t port = 80;
};
std::optional<StationUrl> parse_station_url(const std::string& url);

// Polls the station every `period` and makes the lab follow its current step
// and channel settings. A station that does not answer is tried again on the
// next round.
void follow_station(boost::asio::io_context& io, SimLab& lab, StationUrl station,
                    std::chrono::milliseconds period = std::chrono::milliseconds(500));

// One HTTP GET of `path` answered with a JSON body; absent on any failure.
// Exposed for the tests.
boost::asio::awaitable<std::optional<util::Json>> http_get_json(StationUrl station,
                                                                std::string path);

}  // namespace kesta::sim
