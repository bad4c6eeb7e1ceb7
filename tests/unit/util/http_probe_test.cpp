#include "util/http_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kesta::util {
namespace {

using namespace std::chrono_literals;

// Listens on a free IPv4 loopback port; each connection gets `answer` (or
// nothing) after the request has been read.
class OneShotServer {
  public:
    explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buffer[1024];
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n > 0) request_.assign(buffer, static_cast<std::size_t>(n));
            if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            while (!done_)
                std::this_thread::sleep_for(5ms);
            ::close(c);
        });
    }
    ~OneShotServer() {
        done_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    const std::string& request() const { return request_; }

  private:
    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::string request_;
    std::thread thread_;
};

TEST(HttpProbe, ReadsTheStatusOfTheAnswer) {
    for (const auto& [answer, status] :
         {std::pair{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
          std::pair{"HTTP/1.0 503 Service Unavailable\r\n\r\n", 503}}) {
        OneShotServer server(answer);
        auto r = http_get_status("localhost", server.port(), "/", 2s);
        EXPECT_EQ(r.status, status) << r.error;
        EXPECT_EQ(server.request().rfind("GET / HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(server.request().find("Host: localhost:" + std::to_string(server.port())),
                  std::string::npos);
    }
}

TEST(HttpProbe, NoAnswerRefusedOrGarbageGiveAReason) {
    {
        OneShotServer silent("");
        auto r = http_get_status("127.0.0.1", silent.port(), "/", 300ms);
        EXPECT_FALSE(r.status);
        EXPECT_EQ(r.error, "timed out");
    }
    {
        OneShotServer garbage("SSH-2.0-x\r\n");
        auto r = http_get_status("127.0.0.1", garbage.port(), "/", 2s);
        EXPECT_FALSE(r.status);
        EXPECT_EQ(r.error, "not HTTP");
    }
    int closed_port;
    {
        OneShotServer gone("");
        closed_port = gone.port();
    }
    auto r = http_get_status("127.0.0.1", closed_port, "/", 2s);
    EXPECT_FALSE(r.status);
    EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace kesta::util
