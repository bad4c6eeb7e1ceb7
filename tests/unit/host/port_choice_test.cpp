/*
 * Checks the port search in two ways: parsing socket listings given as text, and probing a real
 * listener on loopback. The second test lets the kernel pick the port, so it depends on no fixed
 * number being free.
 */
#include "host/port_choice.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kesta::host {

TEST(PortListing, OnlyAListeningLineWithThePortTakesIt) {
    const std::string ss =
        "Netid State  Recv-Q Send-Q Local Address:Port  Peer Address:Port\n"
        "udp   UNCONN 0      0      0.0.0.0:5353        0.0.0.0:*\n"
        "tcp   LISTEN 0      128    0.0.0.0:7000        0.0.0.0:*\n"
        "tcp   LISTEN 0      128    [::]:17001          [::]:*\n"
        "tcp   ESTAB  0      0      127.0.0.1:40000     127.0.0.1:7002 \n";
    struct Case {
        int port;
        bool taken;
    };
    // 7001 is only a suffix of 17001; 7002 is a remote address on a line
    // without the listening mark; 5353 is not listening.
    for (auto [port, taken] : {Case{7000, true}, Case{17001, true}, Case{7001, false},
                               Case{7002, false}, Case{5353, false}, Case{700, false}})
        EXPECT_EQ(listing_shows_listening(ss, port), taken) << port;
    const std::string netstat = "  TCP    0.0.0.0:5000     0.0.0.0:0      LISTENING\n";
    EXPECT_TRUE(listing_shows_listening(netstat, 5000, "LISTENING"));
    // 500 is only the start of 5000, so the whole number must match, not a prefix.
    EXPECT_FALSE(listing_shows_listening(netstat, 500, "LISTENING"));
}

TEST(PortChecks, AListenerOnLoopbackIsTakenAndTheSearchSkipsIt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero here, so the kernel picks a free port; getsockname below reads
    // back which one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    EXPECT_FALSE(check_port_available(port));
    EXPECT_FALSE(check_port_available_system(port));
    auto chosen = get_available_port(port, 3);
    ASSERT_TRUE(chosen);
    EXPECT_GT(*chosen, port);
    // The second argument limits how many ports are tried. With 1 the taken port is the only
    // candidate, so nothing is found.
    EXPECT_EQ(get_available_port(port, 1), std::nullopt);
    ::close(fd);
    // The socket never accepted a connection, so the port is free again right after close.
    EXPECT_TRUE(check_port_available(port));
}

}  // namespace kesta::host
