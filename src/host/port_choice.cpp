/*
 * Finds a port for the server by two independent tests: the system's socket listing and a trial
 * connection to the loopback address. choose_port keeps the preferred port if either test passes,
 * while the search over the following ports demands both. A test that cannot be carried out counts
 * as passed.
 */
#include "host/port_choice.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/child_process.hpp"
#include "util/logger.hpp"

namespace kesta::host {

bool listing_shows_listening(std::string_view listing, int port, std::string_view mark) {
    // The colon and the trailing space pin the whole number: for port 80 the needle ":80 " matches
    // neither ":8080 " nor ":1080 ".
    std::string needle(1, ':');
    needle += std::to_string(port);
    needle += ' ';
    while (!listing.empty()) {
        auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        if (line.find(needle) != std::string_view::npos &&
            line.find(mark) != std::string_view::npos)
            return true;
    }
    return false;
}

bool check_port_available_system(int port) {
    auto result =
        util::run_child({"ss", "-tuln"}, util::ChildOptions::within(std::chrono::seconds(5)));
    if (!result.started || result.timed_out || result.exit_status != 0) return true;
    return !listing_shows_listening(result.output, port);
}

bool check_port_available(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        // The socket is non-blocking, so the wait is bounded here. A refused connection also wakes
        // poll, and only SO_ERROR tells it from an accepted one; when the time runs out, accepted
        // stays false.
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 300) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            accepted = err == 0;
        }
    }
    ::close(fd);
    return !accepted;
}

std::optional<int> get_available_port(int first, int attempts) {
    // Near the top of the range fewer ports are tried: first 65530 with 10 attempts ends after
    // 65535, the sixth.
    for (int port = first; port < first + attempts && port <= 65535; ++port) {
        if (check_port_available_system(port) && check_port_available(port)) return port;
    }
    return std::nullopt;
}

std::optional<int> choose_port(int first) {
    if (check_port_available_system(first)) return first;
    if (check_port_available(first)) {
        util::info("端口", first, "在系统列表中显示为监听, 但无法连接, 视为可用");
        return first;
    }
    // The search begins with first again, so for 8000 it covers 8000 to 8009.
    return get_available_port(first, 10);
}

}  // namespace kesta::host
