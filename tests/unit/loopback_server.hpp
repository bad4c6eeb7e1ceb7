/*
 * Gives client code a real socket to talk to and scripts the replies. The constructor listens
 * before it starts the thread, so port() is usable at once; that thread then handles one
 * connection after another. The destructor makes accept fail, which ends the thread.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP server on a free IPv4 loopback port. Each connection's first read is
// kept and answered with the next of `answers` (the last repeats); an empty
// answer holds the connection open, unanswered, until the server ends.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // addr is zeroed, so the port asked for is 0 and the kernel picks one; getsockname reads
        // it back.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // serve() fills held_ without the lock, so the loop below has to wait for the join.
        thread_.join();
        for (int c : held_)
            ::close(c);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }
    std::string first_request() const {
        std::lock_guard lock(mutex_);
        return first_request_;
    }

    static std::string http_status(int status) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
    }

  private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buffer[1024];
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            {
                std::lock_guard lock(mutex_);
                // The count rises after this block, so it is still 0 for the first connection.
                if (connections_ == 0 && n > 0)
                    first_request_.assign(buffer, static_cast<std::size_t>(n));
            }
            // With two answers, connections 0, 1, 2 get entries 0, 1, 1. At least one answer is
            // needed for size() - 1 to be an index.
            const auto i = std::min<std::size_t>(connections_++, answers_.size() - 1);
            if (answers_[i].empty()) {
                held_.push_back(c);
                continue;
            }
            ::send(c, answers_[i].data(), answers_[i].size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string first_request_;
    std::vector<int> held_;
    std::thread thread_;
};
