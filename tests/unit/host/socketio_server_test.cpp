/*
 * Drives the Socket.IO server in process, with no network connection: a client posts raw packets
 * and polls for what the server has queued. The first digit of a packet is the Engine.IO type (2
 * ping, 3 pong, 4 message) and, in a message, the second is the Socket.IO type (0 connect, 1
 * disconnect, 2 event, 3 acknowledgement). A client has to call open() for a session id and then
 * post "40" before it counts as connected. The tests follow events and acknowledgements, then the
 * ways a session is refused or dropped: a missed pong, a full queue, a bad packet and the session
 * limits.
 */
#include "host/socketio/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kesta::host::socketio {

namespace {

// Drives the server through its polling handler, as the HTTP layer would.
class PollingClient {
  public:
    PollingClient(asio::io_context& io, SocketIoServer& server, std::string address = "127.0.0.1")
        : io_(io), server_(server), address_(std::move(address)) {}

    Response call(const std::string& method, const std::string& sid, const std::string& body) {
        Request r;
        r.method = method;
        r.query = {{"EIO", "4"}, {"transport", "polling"}};
        // A request without a sid is the handshake that creates a session, so the key is left out
        // rather than sent empty.
        if (!sid.empty()) r.query["sid"] = sid;
        r.body = body;
        r.remote_address = address_;
        std::optional<Response> answer;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                answer = co_await server_.engine().handle_polling(r);
            },
            asio::detached);
        // Steps the loop only until this answer is there, since a plain run() would also wait for
        // the timers of open sessions. The coroutine refers to r and answer on this frame, so the
        // call must not return earlier. Handlers of other sessions run in these steps too.
        while (!answer)
            io_.run_one();
        return *answer;
    }

    void open() {
        auto r = call("GET", "", "");
        // ASSERT_EQ returns from the enclosing function, which therefore has to be void. On
        // failure sid_ stays empty.
        ASSERT_EQ(r.status, 200);
        // The handshake body is the packet type digit followed by JSON, so the first character is
        // cut off before parsing.
        sid_ = util::Json::parse(r.body.substr(1))["sid"];
    }
    Response post(const std::string& body) { return call("POST", sid_, body); }
    // With nothing queued the request is held until the server has a packet for this client, which
    // may be a ping.
    std::string poll() { return call("GET", sid_, "").body; }
    const std::string& sid() const { return sid_; }

  private:
    asio::io_context& io_;
    SocketIoServer& server_;
    std::string address_;
    std::string sid_;
};

}  // namespace

TEST(SocketIoServer, AcknowledgesEventsAndRoutesEmits) {
    asio::io_context io;
    SocketIoServer server(io.get_executor());
    std::vector<std::string> connected, disconnected;
    server.on_connect([&](const std::string& id) { connected.push_back(id); });
    server.on_disconnect([&](const std::string& id, const std::string& reason) {
        disconnected.push_back(id + " " + reason);
    });
    server.on("echo",
              [](const std::string&, const util::Json& args, const SocketIoServer::Ack& ack) {
                  // ack is empty when the event came without an id. args holds the arguments
                  // without the event name.
                  if (ack) ack(args);
              });

    PollingClient a(io, server), b(io, server);
    a.open();
    b.open();
    ASSERT_EQ(a.post("40").body, "ok");
    // a connects before b, which makes connected[0] the id of a and connected[1] the id of b in
    // the checks below.
    b.post("40");
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(a.poll(), "40{\"sid\":\"" + connected[0] + "\"}");
    b.poll();

    // "421" reads as message, event, acknowledgement id 1. The answer "431" is message,
    // acknowledgement, the same id 1, followed by the arguments as an array.
    a.post("421[\"echo\",{\"text\":\"中文\"},2]");
    EXPECT_EQ(a.poll(), "431[{\"text\":\"中文\"},2]");
    // Without an id nothing is answered; the next packet is the emit below.
    a.post("42[\"echo\",1]");
    server.emit_to(connected[1], "only_b", {{"n", 1}});
    server.emit_all("everyone", {{"n", 2}});
    EXPECT_EQ(a.poll(), "42[\"everyone\",{\"n\":2}]");
    // Both packets were queued before this poll, so they come in one body in the order they were
    // emitted, separated by the 0x1E character.
    EXPECT_EQ(b.poll(),
              "42[\"only_b\",{\"n\":1}]\x1e"
              "42[\"everyone\",{\"n\":2}]");

    a.post("41");
    EXPECT_EQ(server.client_count(), 1u);
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0], connected[0] + " client namespace disconnect");
    // A malformed Socket.IO packet drops the client and its session.
    b.post("42{\"not\":\"an array\"}");
    EXPECT_EQ(server.client_count(), 0u);
    EXPECT_EQ(server.engine().session_count(), 1u);  // a has only left the namespace
    // The session was removed, so its old id is now unknown and a poll with it is refused.
    EXPECT_EQ(b.call("GET", b.sid(), "").status, 400);
}

TEST(SocketIoServer, DropsAClientThatMissesItsPong) {
    asio::io_context io;
    EngineOptions options;
    // A client has about 35 ms from its start, 5 until the first ping and 30 to answer it, before
    // it is dropped.
    options.ping_interval = std::chrono::milliseconds(5);
    options.ping_timeout = std::chrono::milliseconds(30);
    SocketIoServer server(io.get_executor(), options);
    std::string reason;
    server.on_disconnect([&](const std::string&, const std::string& r) { reason = r; });

    PollingClient quiet(io, server), lively(io, server);
    quiet.open();
    lively.open();
    quiet.post("40");
    lively.post("40");
    // Fetches the connect answers, so that the polls in the loop below see nothing but pings.
    quiet.poll();
    lively.poll();
    // Fifteen rounds at one ping every 5 ms take about 75 ms, well past the 35 ms that quiet has.
    // The polls of lively run the shared loop, so the timers of quiet advance with them.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(lively.poll(), "2");
        lively.post("3");
    }
    // quiet never answered: its session has closed meanwhile.
    EXPECT_EQ(reason, "ping timeout");
    EXPECT_EQ(server.engine().session_count(), 1u);
    EXPECT_EQ(server.client_count(), 1u);
}

TEST(SocketIoServer, AClientThatNeverFetchesIsDroppedAtItsBoundOthersStay) {
    asio::io_context io;
    EngineOptions options;
    // The queue holds 65536 bytes. Six chunks of 10240 make 61440 and still fit; a seventh makes
    // 71680, so ten emits are sure to pass the bound for a client that does not poll.
    options.max_queued = 64 * 1024;
    SocketIoServer server(io.get_executor(), options);
    std::string reason;
    server.on_disconnect([&](const std::string&, const std::string& r) { reason = r; });
    PollingClient idle(io, server), reading(io, server);
    idle.open();
    reading.open();
    idle.post("40");
    reading.post("40");
    idle.poll();
    reading.poll();

    const util::Json chunk = std::string(10 * 1024, 'x');
    for (int i = 0; i < 10; ++i) {
        server.emit_all("test_results_updated", chunk);
        reading.poll();  // this one keeps up
    }
    EXPECT_EQ(reason, "send queue full");
    EXPECT_EQ(server.client_count(), 1u);
    EXPECT_EQ(idle.call("GET", idle.sid(), "").status, 400);
    // Sending once more after the drop shows that the remaining client is still served.
    server.emit_all("test_results_updated", chunk);
    EXPECT_NE(reading.poll().find("test_results_updated"), std::string::npos);
}

TEST(SocketIoServer, MessagesNestedOrWideBeyondTheBoundsAreRefused400) {
    asio::io_context io;
    EngineOptions options;
    options.max_sessions = 2;
    SocketIoServer server(io.get_executor(), options);
    // Stays at zero only if the payload is refused before the handler is called.
    int asked = 0;
    server.on("request_ui_status",
              [&](const std::string&, const util::Json&, const SocketIoServer::Ack&) { ++asked; });
    PollingClient a(io, server), b(io, server), c(io, server);
    a.open();
    b.open();
    EXPECT_EQ(c.call("GET", "", "").status, 503);  // one session too many
    a.post("40");
    b.post("40");
    // The closing brace is left off here and added where the payload is chosen. The loop writes
    // 1001 members, one over the bound.
    std::string wide = "{";
    for (int i = 0; i <= 1000; ++i)
        wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    for (auto* client : {&a, &b}) {
        // One branch yields a temporary string, so the conditional makes a new string, and the
        // const reference keeps it alive for the loop body.
        const std::string& payload = client == &a ? deep : wide + "}";
        Response r = client->post("42[\"request_ui_status\"," + payload + "]");
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(client == &a ? "nested deeper" : "more than 1000"), std::string::npos)
            << r.body;
    }
    EXPECT_EQ(asked, 0);
    // Refusing the message also closes the session that sent it, so neither of the two is left.
    EXPECT_EQ(server.engine().session_count(), 0u);
}

TEST(SocketIoServer, OneAddressCannotTakeEverySessionSlot) {
    asio::io_context io;
    EngineOptions options;
    options.max_sessions = 4;
    options.max_sessions_per_address = 2;
    SocketIoServer server(io.get_executor(), options);
    PollingClient a1(io, server, "10.0.0.1"), a2(io, server, "10.0.0.1"),
        a3(io, server, "10.0.0.1"), page(io, server, "127.0.0.1");
    a1.open();
    a2.open();
    Response refused = a3.call("GET", "", "");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("from this address"), std::string::npos) << refused.body;
    page.open();
    EXPECT_EQ(server.engine().session_count(), 3u);
}

}  // namespace kesta::host::socketio
