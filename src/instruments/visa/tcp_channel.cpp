#include "instruments/visa/tcp_channel.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpChannel::TcpChannel() : socket_(io_) {}

TcpChannel::~TcpChannel() {
    close();
}

template <typename Start>
void TcpChannel::run_until(Clock::time_point deadline, const char* what, Start start) {
    if (cancelled_) throw VisaError(VisaErrorCode::cancelled, "操作已取消");
    std::optional<boost::system::error_code> result;
    start([&result](const boost::system::error_code& ec, auto&&...) { result = ec; });
    io_.restart();
    const auto now = Clock::now();
    if (deadline > now) io_.run_for(deadline - now);
    if (!result) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        // A read can be abandoned and the stream still used (the retry with
        // other terminations relies on it); a half-done write or connect cannot.
        if (std::string_view(what) != "read") socket_.close(ignored);
        io_.restart();
        io_.run();
        if (cancelled_) throw VisaError(VisaErrorCode::cancelled, "操作已取消");
        throw VisaError(VisaErrorCode::timeout, std::string(what) + " timed out");
    }
    if (*result) {
        // A broken connection stays broken: later operations fail at once.
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (cancelled_) throw VisaError(VisaErrorCode::cancelled, "操作已取消");
        const auto code = *result == asio::error::eof           ? VisaErrorCode::closed
                          : std::string_view(what) == "connect" ? VisaErrorCode::connection_failed
                                                                : VisaErrorCode::io_error;
        throw VisaError(code, std::string(what) + " failed: " + result->message());
    }
}

void TcpChannel::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    close();
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    run_until(deadline, "resolve", [&](auto handler) {
        resolver.async_resolve(host, std::to_string(port),
                               [&endpoints, handler](const boost::system::error_code& ec,
                                                     tcp::resolver::results_type r) mutable {
                                   endpoints = std::move(r);
                                   handler(ec);
                               });
    });
    run_until(deadline, "connect", [&](auto handler) {
        asio::async_connect(socket_, endpoints,
                            [handler](const boost::system::error_code& ec,
                                      const tcp::endpoint&) mutable { handler(ec); });
    });
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
}

void TcpChannel::write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    if (!socket_.is_open()) throw VisaError(VisaErrorCode::closed, "connection is closed");
    run_until(deadline, "write", [&](auto handler) {
        asio::async_write(
            socket_, asio::buffer(bytes.data(), bytes.size()),
            [handler](const boost::system::error_code& ec, std::size_t) mutable { handler(ec); });
    });
}

std::size_t TcpChannel::read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    if (!socket_.is_open()) throw VisaError(VisaErrorCode::closed, "connection is closed");
    std::size_t got = 0;
    run_until(deadline, "read", [&](auto handler) {
        socket_.async_read_some(
            asio::buffer(buffer.data(), buffer.size()),
            [&got, handler](const boost::system::error_code& ec, std::size_t n) mutable {
                got = n;
                handler(ec);
            });
    });
    return got;
}

void TcpChannel::read_exact(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < buffer.size())
        done += read_some(buffer.subspan(done), deadline);
}

std::size_t TcpChannel::available() {
    boost::system::error_code ec;
    const std::size_t n = socket_.is_open() ? socket_.available(ec) : 0;
    return ec ? 0 : n;
}

void TcpChannel::cancel() {
    cancelled_ = true;
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    });
}

void TcpChannel::close() {
    boost::system::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

}  // namespace kesta::instruments::visa
