/*
 * Gives blocking calls with a time limit on top of asynchronous socket operations. connect,
 * write_all, read_some and wait_readable each pass a starter to run_until, which runs io_ on the
 * calling thread until the handler reports or the deadline passes, and turns failures into
 * VisaError. cancel may come from another thread: it sets cancelled_ and posts the socket's cancel
 * to io_, so the thread that runs the operation carries it out. close touches the socket directly
 * and must not run beside an operation.
 */
#include "instruments/visa/tcp_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The index is an Op cast to int, so the names must stay in the order of that enum.
const char* op_name(int op) {
    static const char* const names[] = {"connect", "write", "read", "wait"};
    return names[op];
}

[[noreturn]] void throw_cancelled() {
    throw VisaError(VisaErrorCode::cancelled, "操作已取消");
}

}  // namespace

TcpChannel::TcpChannel() : socket_(io_) {}

TcpChannel::~TcpChannel() {
    close();
}

template <typename Start>
void TcpChannel::run_until(Clock::time_point deadline, Op op, Start start) {
    if (cancelled_) throw_cancelled();
    std::optional<boost::system::error_code> result;
    start([&result](const boost::system::error_code& ec) { result = ec; });
    // An io_context that ran out of work stays stopped, and would return at once without this.
    io_.restart();
    const auto now = Clock::now();
    if (deadline > now) io_.run_for(deadline - now);
    const bool timed_out = !result;
    if (timed_out) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        io_.restart();
        // The handler writes to result and to locals of the caller, so it must have run before
        // this frame is left.
        io_.run();
        // It may have completed just before the cancel: then nothing is lost.
        if (result && !*result && !cancelled_) return;
        // A read or a wait can be abandoned and the stream still used; a
        // half-done write or connect cannot.
        if (op == Op::connect || op == Op::write) socket_.close(ignored);
        if (cancelled_) throw_cancelled();
        throw VisaError(VisaErrorCode::timeout, std::string(op_name(int(op))) + " timed out");
    }
    if (*result) {
        // A broken connection stays broken: later operations fail at once.
        boost::system::error_code ignored;
        socket_.close(ignored);
        // Checked before the error is classed, because a cancelled operation also ends with an
        // error and would be reported as an I/O failure.
        if (cancelled_) throw_cancelled();
        const auto code = *result == asio::error::eof ? VisaErrorCode::closed
                          : op == Op::connect         ? VisaErrorCode::connection_failed
                                                      : VisaErrorCode::io_error;
        throw VisaError(code, std::string(op_name(int(op))) + " failed: " + result->message());
    }
}

void TcpChannel::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    close();
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    // Resolving and connecting share one deadline: if the lookup takes 500 ms of 2000, the connect
    // has 1500 left.
    run_until(deadline, Op::connect, [&](auto handler) {
        resolver.async_resolve(host, std::to_string(port),
                               [&endpoints, handler](const boost::system::error_code& ec,
                                                     tcp::resolver::results_type r) mutable {
                                   endpoints = std::move(r);
                                   handler(ec);
                               });
    });
    run_until(deadline, Op::connect, [&](auto handler) {
        asio::async_connect(socket_, endpoints,
                            [handler](const boost::system::error_code& ec,
                                      const tcp::endpoint&) mutable { handler(ec); });
    });
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // No program the station starts keeps the instrument's connection.
    const int flags = ::fcntl(socket_.native_handle(), F_GETFD);
    if (flags >= 0) ::fcntl(socket_.native_handle(), F_SETFD, flags | FD_CLOEXEC);
}

void TcpChannel::write_all(std::span<const std::uint8_t> bytes, Clock::duration idle) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!socket_.is_open()) throw VisaError(VisaErrorCode::closed, "connection is closed");
        std::size_t n = 0;
        // The deadline is set anew for each part sent, so a long write may exceed idle in total as
        // long as bytes keep moving. If 4 of 10 bytes go out, the next turn starts at offset 4.
        run_until(Clock::now() + idle, Op::write, [&](auto handler) {
            socket_.async_write_some(
                asio::buffer(bytes.data() + done, bytes.size() - done),
                [&n, handler](const boost::system::error_code& ec, std::size_t sent) mutable {
                    n = sent;
                    handler(ec);
                });
        });
        done += n;
    }
}

std::size_t TcpChannel::read_some(std::span<std::uint8_t> buffer, Clock::duration idle) {
    if (!socket_.is_open()) throw VisaError(VisaErrorCode::closed, "connection is closed");
    std::size_t got = 0;
    run_until(Clock::now() + idle, Op::read, [&](auto handler) {
        socket_.async_read_some(
            asio::buffer(buffer.data(), buffer.size()),
            [&got, handler](const boost::system::error_code& ec, std::size_t n) mutable {
                got = n;
                handler(ec);
            });
    });
    // May be less than the buffer holds, so a caller that needs an exact count has to loop. The
    // end of the stream is no count of 0 but a VisaError with code closed.
    return got;
}

bool TcpChannel::wait_readable(Clock::time_point deadline) {
    if (!socket_.is_open()) throw VisaError(VisaErrorCode::closed, "connection is closed");
    if (available() > 0) return true;
    try {
        run_until(deadline, Op::wait,
                  [&](auto handler) { socket_.async_wait(tcp::socket::wait_read, handler); });
        // Also reached at the end of the stream, which counts as readable; the read that follows
        // reports it.
        return true;
    } catch (const VisaError& e) {
        if (e.code() == VisaErrorCode::timeout) return false;
        throw;
    }
}

std::size_t TcpChannel::available() {
    boost::system::error_code ec;
    const std::size_t n = socket_.is_open() ? socket_.available(ec) : 0;
    return ec ? 0 : n;
}

bool TcpChannel::peer_closed() {
    if (!socket_.is_open()) return true;
    pollfd watched{socket_.native_handle(), POLLIN, 0};
    // A zero time-out makes this a check that does not wait.
    if (::poll(&watched, 1, 0) <= 0) return false;
    if (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if (!(watched.revents & POLLIN)) return false;
    // Readable with nothing to read is the end of the stream.
    char byte = 0;
    // MSG_PEEK leaves the byte in place for the next read. A byte found means that the connection
    // is still open, and EAGAIN or EINTR says nothing about the peer.
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void TcpChannel::cancel() {
    // Set before the post, so that an operation which the posted cancel ends already finds the
    // flag and reports cancelled. With no operation running, the flag alone stops the next one at
    // the top of run_until.
    cancelled_ = true;
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    });
}

void TcpChannel::close() {
    boost::system::error_code ignored;
    // Makes a repeated close harmless: connect and the destructor call it whatever state the
    // socket is in.
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

}  // namespace kesta::instruments::visa
