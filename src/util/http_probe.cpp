/*
 * Sends one hand-written GET and reports the HTTP status or an error text. http_get_status
 * resolves the host and hands the addresses in turn to probe_address, which connects, sends the
 * request and reads until the first line is complete. The sockets are non-blocking and wait_ready
 * does the waiting, against one deadline shared by the addresses and their steps. Time spent in
 * the name lookup counts against it too.
 */
#include "util/http_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kesta::util {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on each return path of probe_address; copying is barred
// because two owners would close the same number twice.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Rounds down to whole milliseconds and stops at 0, since poll takes a negative time-out as
// waiting without limit.
int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline, std::string& error) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        int r = ::poll(&pfd, 1, millis_left(deadline));
        // Also true when poll reports an error or a hang-up; the caller's next socket call then
        // brings out the cause.
        if (r > 0) return true;
        if (r == 0) {
            error = "timed out";
            return false;
        }
        if (errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
    }
}

std::optional<int> status_of(const std::string& head) {
    // "HTTP/1.1 200 OK"
    if (head.rfind("HTTP/", 0) != 0) return std::nullopt;
    auto space = head.find(' ');
    // In "HTTP/1.1 200 OK" the space is at index 8, so at least 12 characters are needed, and
    // indexes 9 to 11 build up 2, 20, 200.
    if (space == std::string::npos || head.size() < space + 4) return std::nullopt;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return std::nullopt;
        status = status * 10 + (head[i] - '0');
    }
    return status;
}

HttpProbeResult probe_address(const addrinfo& ai, const std::string& request,
                              Clock::time_point deadline) {
    HttpProbeResult out;
    Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (s.fd() < 0) {
        out.error = std::strerror(errno);
        return out;
    }
    if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect that is still under way.
        if (errno != EINPROGRESS) {
            out.error = std::strerror(errno);
            return out;
        }
        if (!wait_ready(s.fd(), POLLOUT, deadline, out.error)) return out;
        // Writable means just that the connect has finished; SO_ERROR says whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            out.error = std::strerror(err);
            return out;
        }
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!wait_ready(s.fd(), POLLOUT, deadline, out.error)) return out;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            out.error = std::strerror(errno);
            return out;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string head;
    char buffer[512];
    // The status line may come in pieces, so reading goes on to the first line end; the size limit
    // stops a peer that sends none.
    while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
        if (!wait_ready(s.fd(), POLLIN, deadline, out.error)) return out;
        ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            out.error = std::strerror(errno);
            return out;
        }
        // The peer has closed; what arrived before is still parsed below.
        if (n == 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    out.status = status_of(head);
    if (!out.status) out.error = head.empty() ? "connection closed without an answer" : "not HTTP";
    return out;
}

}  // namespace

HttpProbeResult http_get_status(const std::string& host, int port, const std::string& path,
                                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    HttpProbeResult out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        out.error = ::gai_strerror(rc);
        return out;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + service +
                                "\r\nConnection: close\r\n\r\n";
    // "localhost" may name ::1 first while the server listens on IPv4 only.
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        out = probe_address(*ai, request, deadline);
        // A failed address leaves its error in `out`, and the next one gets the time that is left.
        if (out.status || millis_left(deadline) == 0) break;
    }
    if (out.error.empty() && !out.status) out.error = "no address";
    return out;
}

}  // namespace kesta::util
