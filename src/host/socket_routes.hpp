#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "host/router.hpp"

namespace kesta::sequencer {
class OfflineAnalysis;
}

namespace kesta::host {

class Implement;
namespace socketio {
class SocketIoServer;
}

// What the push endpoint's routes and event handlers work on.
struct SocketServices {
    socketio::SocketIoServer* sio = nullptr;
    Implement* implement = nullptr;
    sequencer::OfflineAnalysis* offline = nullptr;
    boost::asio::any_io_executor loop;
};

// The long-polling transport under /socket.io/ and the events the page
// sends: connect and request_ui_status (answered with the page state), and
// start_analysis (an offline analysis in the background).
void add_socket_routes(Router& router, SocketServices services);

}  // namespace kesta::host
