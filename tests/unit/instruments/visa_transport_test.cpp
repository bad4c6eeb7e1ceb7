/*
 * Drives VISA sessions against simulated instruments on loopback addresses, over raw sockets and
 * over VXI-11, and checks both the replies and the error code of each failure. The fixture starts
 * several servers that share one simulated scope, and a test opens a session to one of them
 * through a ResourceManager, which is given the portmapper port to ask. Servers are set up on the
 * simulator's io context before its thread starts, and stopping or resuming the scope later goes
 * through run_on. The last tests swap the simulator for a peer that sends fixed or random bytes,
 * where a VisaError is the one failure allowed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <random>

#include "instruments/capture/block_parser.hpp"
#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/rpc_stream.hpp"
#include "instruments/visa/visa_error.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "sim_fixture.hpp"

namespace kesta::instruments::visa {
namespace {

using namespace std::chrono_literals;
using sim::Identity;

// The simulated scope answers *IDN? with these four fields joined by commas, so the replies
// expected below change with them.
const Identity SCOPE_ID{"KESTA", "KDS9254", "SN1", "1.0"};

TEST(ResourceString, ParsesInstrAndSocketForms) {
    auto a = parse_resource_string("TCPIP::192.168.1.10::INSTR");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, ResourceAddress::Kind::instr);
    EXPECT_EQ(a->host, "192.168.1.10");
    // The string names no device, so the parser fills in inst0.
    EXPECT_EQ(a->device, "inst0");

    // Lower-case words and a board number after tcpip are accepted, and the part between host and
    // type is the port.
    a = parse_resource_string("tcpip0::scope.lab::5025::socket");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, ResourceAddress::Kind::socket);
    EXPECT_EQ(a->host, "scope.lab");
    EXPECT_EQ(a->port, 5025);

    a = parse_resource_string("TCPIP::10.0.0.1::inst1::INSTR");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->device, "inst1");

    // Each string breaks one rule: no text, an empty host, another bus, ports 0 and 70000 outside
    // 1 to 65535, a port with a letter, a socket without a port, a blank in the host, one part too
    // many, and a letter where the board number goes.
    for (const char* bad : {"", "TCPIP::::INSTR", "GPIB::1::INSTR", "TCPIP::h::0::SOCKET",
                            "TCPIP::h::70000::SOCKET", "TCPIP::h::x1::SOCKET", "TCPIP::h::SOCKET",
                            "TCPIP::a b::INSTR", "TCPIP::h::1::2::INSTR", "TCPIPX::h::INSTR"}) {
        EXPECT_FALSE(parse_resource_string(bad)) << bad;
    }
    EXPECT_EQ(instr_resource_string("1.2.3.4"), "TCPIP::1.2.3.4::INSTR");
    EXPECT_EQ(socket_resource_string("1.2.3.4", 5025), "TCPIP::1.2.3.4::5025::SOCKET");
}

// SetUp puts five servers in front of one scope, each with its own manners: a plain socket, one
// that wants CRLF, a silent socket, a VXI-11 link with small transfer sizes and a silent VXI-11
// link. What a test sets on scope_ is seen through whichever server it opens.
class Transports : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_ = std::make_shared<sim::SimScope>(SCOPE_ID);
        // Port 0 lets the system pick a free port and the call returns the one picked, so test
        // processes running side by side do not collide.
        socket_port_ = sim::serve_socket(sim_.io(), scope_, "127.0.0.1", 0);
        crlf_port_ = sim::serve_socket(sim_.io(), scope_, "127.0.0.1", 0, {true, false});
        silent_port_ = sim::serve_socket(sim_.io(), scope_, "127.0.0.1", 0, {false, true});
        sim::Vxi11ServerOptions small;
        // Sizes this small force the split paths: a block of 600 data bytes and its header needs
        // at least seven reads of 100 bytes.
        small.max_recv_size = 16;
        small.max_read_chunk = 100;
        vxi_pm_ = sim::serve_vxi11(sim_.io(), scope_, "127.0.0.1", 0, small).first;
        sim::Vxi11ServerOptions silent;
        silent.silent = true;
        // An INSTR resource string carries a host but no port, so the silent link is told apart by
        // its own address and portmapper port.
        silent_pm_ = sim::serve_vxi11(sim_.io(), scope_, "127.0.0.2", 0, silent).first;
        sim_.start();
    }

    // Only INSTR resources ask the portmapper; socket tests pass 111 merely to reach the timeout
    // argument. The manager is local to this call, so the session returned has to work after its
    // manager is gone.
    std::shared_ptr<Session> open(const std::string& resource, std::uint16_t pm = 111,
                                  std::chrono::milliseconds timeout = 2000ms) {
        ResourceManager rm({pm});
        return rm.open_resource(resource, timeout);
    }
    std::string socket_resource(std::uint16_t port) {
        return socket_resource_string("127.0.0.1", port);
    }

    SimThread sim_;
    std::shared_ptr<sim::SimScope> scope_;
    std::uint16_t socket_port_ = 0, crlf_port_ = 0, silent_port_ = 0, vxi_pm_ = 0, silent_pm_ = 0;
};

// Codes whose bytes include "\n" and "#" check that blocks end at their length.
std::vector<std::int16_t> tricky_codes() {
    // The codes run from 0x0A23 to 0x0B4E. Sent low byte first, the first one is 0x23 0x0A, which
    // is "#" and a newline, and the high byte stays a newline for the first 221 codes. A reader
    // that stops at a newline would cut the block at once.
    std::vector<std::int16_t> codes;
    for (int i = 0; i < 300; ++i)
        codes.push_back(static_cast<std::int16_t>(0x0A23 + i));
    return codes;
}

// Needs tricky_codes loaded in the scope: 300 codes of two bytes give the 600 bytes expected. The
// query at the end expects 0.1 V times 8 divisions over 65536 steps, 0.8 / 65536 =
// 1.220703125e-05. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_block_then_query_works(Session& session) {
    // Headerless replies and definite-length blocks, as the station's scripts set them.
    session.write(":SYSTem:HEADer OFF;:WAVeform:STReaming OFF;:WAVeform:BYTeorder LSBFirst");
    session.write(":WAV:DATA?");
    const auto raw = session.read_raw();
    const capture::TmcBlock block = capture::_parse_tmc_header(raw, "test");
    ASSERT_TRUE(block.header_parsed);
    ASSERT_EQ(block.taken_length, 600u);
    // LSBFirst puts the low byte of 0x0A23 first.
    EXPECT_EQ(block.data[0], 0x23);
    EXPECT_EQ(block.data[1], 0x0A);
    // The block's line end must not become the next reply.
    EXPECT_EQ(session.query(":WAV:YINC?"), "1.220703125e-05");  // 0.1 V/div over 8 divisions
}

TEST_F(Transports, SocketQueryBlockAndSettings) {
    scope_->set_waveform_codes(tricky_codes());
    auto s = open(socket_resource(socket_port_));
    EXPECT_EQ(s->query("*IDN?"), "KESTA,KDS9254,SN1,1.0");
    expect_block_then_query_works(*s);
    // Set in the long form and read back in the short one, so both spellings must reach the same
    // setting.
    s->write(":CHANnel2:SCALe 0.25");
    EXPECT_EQ(s->query(":CHAN2:SCAL?"), "0.25");
    s->close();
}

TEST_F(Transports, Vxi11QueryBlockChunkedWriteAndRead) {
    scope_->set_waveform_codes(tricky_codes());
    auto s = open(instr_resource_string("127.0.0.1"), vxi_pm_);
    EXPECT_EQ(s->query("*IDN?"), "KESTA,KDS9254,SN1,1.0");
    expect_block_then_query_works(*s);
    // Longer than the link's 16-byte write size: sent in pieces, executed once at END.
    s->write(":FUNCtion1:FFT:FREQuency 1234567890");
    // The command is 35 characters, at least three pieces of 16 bytes, and this query of 25 is
    // split too. A piece executed on its own would lose part of the number.
    EXPECT_EQ(s->query(":FUNCTION1:FFT:FREQUENCY?"), "1234567890");
    s->close();
}

TEST_F(Transports, CrlfOnlyPeerAnswersAfterTerminationsChange) {
    // The timeout is short because the first query is meant to use all of it.
    auto s = open(socket_resource(crlf_port_), 111, 300ms);
    try {
        s->query("*IDN?");
        FAIL() << "a bare newline must go unanswered";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.code(), VisaErrorCode::timeout);
    }
    // Both directions change: the write ending makes the peer answer, and the read ending keeps
    // the carriage return out of the compared reply. The same session goes on after its time-out,
    // without being reopened.
    s->set_read_termination("\r\n");
    s->set_write_termination("\r\n");
    EXPECT_EQ(s->query("*IDN?"), "KESTA,KDS9254,SN1,1.0");
}

// Each case opens its own session inside the lambda, so an error from opening and one from the
// query are caught alike.
TEST_F(Transports, FailuresAreVisaErrors) {
    struct FailCase {
        const char* name;
        std::function<void()> run;
        VisaErrorCode code;
    };
    // Port 1 serves as a port where nobody listens, and must give connection_failed, not a
    // time-out. An unknown query gets no reply from the scope, so the session sees it as a
    // time-out.
    const std::vector<FailCase> cases = {
        {"silent socket", [&] { open(socket_resource(silent_port_), 111, 300ms)->query("*IDN?"); },
         VisaErrorCode::timeout},
        {"silent vxi11 link", [&] { open(instr_resource_string("127.0.0.2"), silent_pm_, 300ms); },
         VisaErrorCode::timeout},
        {"closed socket port", [&] { open(socket_resource(1), 111, 1000ms); },
         VisaErrorCode::connection_failed},
        {"no portmapper", [&] { open(instr_resource_string("127.0.0.1"), 1, 1000ms); },
         VisaErrorCode::connection_failed},
        {"bad resource", [&] { open("TCPIP::::INSTR"); }, VisaErrorCode::invalid_resource},
        {"unknown query", [&] { open(socket_resource(socket_port_), 111, 300ms)->query("NOPE?"); },
         VisaErrorCode::timeout},
    };
    // ADD_FAILURE does not leave the test, so one run reports all the cases that go wrong, by
    // name.
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const VisaError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
        }
    }
}

// A second operation on a busy session must be refused at once with its own code, not queued
// behind the first.
TEST_F(Transports, OneOperationAtATime) {
    auto s = open(socket_resource(silent_port_), 111, 1500ms);
    // The read needs a thread of its own, hence launch::async. It ends in an error once cancelled,
    // which is expected and swallowed here.
    auto pending = std::async(std::launch::async, [&] {
        try {
            s->read();
        } catch (const VisaError&) {
        }
    });
    // Long enough for the read to be under way, and far below its 1500 ms, so the session is still
    // occupied when the query comes.
    std::this_thread::sleep_for(200ms);
    try {
        s->query("*IDN?");
        ADD_FAILURE() << "second operation ran";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.code(), VisaErrorCode::busy);
    }
    // Without the cancel, get would wait until the read had used up its timeout.
    s->cancel();
    pending.get();
}

// A hung instrument leaves the reply of the query that timed out on its
// way; once it works on, that reply must not answer the next query.
TEST_F(Transports, ASessionThatTimedOutIsBackInStepAtItsNextUse) {
    // Both transports run the same steps: set a value, stop the scope, time out, resume, and query
    // something else.
    scope_->set_waveform_codes(tricky_codes());
    struct Case {
        const char* name;
        std::string resource;
        std::uint16_t portmapper;
    };
    for (const Case& c : {Case{"socket", socket_resource(socket_port_), 111},
                          Case{"vxi11", instr_resource_string("127.0.0.1"), vxi_pm_}}) {
        auto s = open(c.resource, c.portmapper, 300ms);
        // Gives the late reply a known text: should 0.25 turn up as the answer to *IDN? below, the
        // session has taken the old reply for the new one.
        s->write(":CHANnel2:SCALe 0.25");
        // The scope is in use on the simulator's thread, so the switch is made there.
        sim_.run_on([&] { scope_->set_stopped(true); });
        try {
            s->query(":CHANnel2:SCALe?");
            ADD_FAILURE() << c.name << ": a stopped instrument answered";
        } catch (const VisaError& e) {
            EXPECT_EQ(e.code(), VisaErrorCode::timeout) << c.name;
        }
        // The time-out only marks the session; getting back in step is left to the next operation,
        // and success clears the mark.
        EXPECT_TRUE(s->out_of_step()) << c.name;
        sim_.run_on([&] { scope_->set_stopped(false); });
        EXPECT_EQ(s->query("*IDN?"), "KESTA,KDS9254,SN1,1.0") << c.name;
        EXPECT_FALSE(s->out_of_step()) << c.name;
        // A block and the replies after it keep their order too.
        expect_block_then_query_works(*s);
        s->close();
    }
}

// The link opens although the scope is stopped. The first query times out waiting for its reply,
// the second while getting back in step, and neither may clear the mark. Once the scope resumes,
// the same session recovers.
TEST_F(Transports, AnInstrumentThatStaysSilentFailsTheResyncAndStaysOutOfStep) {
    sim_.run_on([&] { scope_->set_stopped(true); });
    auto s = open(instr_resource_string("127.0.0.1"), vxi_pm_, 300ms);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            s->query("*IDN?");
            ADD_FAILURE() << attempt << ": a stopped instrument answered";
        } catch (const VisaError& e) {
            EXPECT_EQ(e.code(), VisaErrorCode::timeout) << attempt << ": " << e.what();
        }
        EXPECT_TRUE(s->out_of_step());
    }
    sim_.run_on([&] { scope_->set_stopped(false); });
    EXPECT_EQ(s->query("*IDN?"), "KESTA,KDS9254,SN1,1.0");
}

TEST(TransportClosed, ASessionSeesThatItsInstrumentClosedTheConnection) {
    auto scope = std::make_shared<sim::SimScope>(SCOPE_ID);
    // Held by pointer, not in the fixture, because the test destroys the simulator while its
    // sessions are still open.
    auto sim = std::make_unique<SimThread>();
    const std::uint16_t socket_port = sim::serve_socket(sim->io(), scope, "127.0.0.1", 0);
    const std::uint16_t portmapper = sim::serve_vxi11(sim->io(), scope, "127.0.0.1", 0).first;
    sim->start();
    ResourceManager rm({portmapper});
    auto socket = rm.open_resource(socket_resource_string("127.0.0.1", socket_port), 2000ms);
    auto vxi11 = rm.open_resource(instr_resource_string("127.0.0.1"), 2000ms);
    for (auto* s : {&socket, &vxi11}) {
        EXPECT_EQ((*s)->query("*IDN?"), "KESTA,KDS9254,SN1,1.0");
        EXPECT_FALSE((*s)->connection_closed()) << (*s)->resource_name();
    }
    // The instrument restarts: its connections go.
    sim.reset();
    for (auto* s : {&socket, &vxi11}) {
        bool closed = false;
        // The close reaches the client some time after the reset, so the state is polled for up to
        // 200 times 10 ms, about 2 seconds.
        for (int i = 0; i < 200 && !closed; ++i) {
            closed = (*s)->connection_closed();
            if (!closed) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(closed) << (*s)->resource_name();
    }
}

// A peer that answers every connection with `reply` bytes and then closes.
std::uint16_t serve_garbage(boost::asio::io_context& io, std::string host,
                            std::shared_ptr<std::vector<std::string>> replies) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // The coroutine shares ownership of the acceptor and the replies, since both must outlive this
    // function.
    auto acceptor =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address(host), 0));
    asio::co_spawn(
        io,
        [acceptor, replies]() -> asio::awaitable<void> {
            // Connections are served one after another, and the number of the connection picks the
            // reply, starting over after the last. The list must not be empty, nor change while
            // the peer runs.
            for (std::size_t i = 0;; ++i) {
                boost::system::error_code ec;
                tcp::socket s =
                    co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                char buf[512];
                // Waits for the first bytes of a request before answering. An error here or in the
                // write ends only this connection, as the next turn starts with a fresh error
                // code.
                co_await s.async_read_some(asio::buffer(buf),
                                           asio::redirect_error(asio::use_awaitable, ec));
                const std::string& r = (*replies)[i % replies->size()];
                // The socket goes out of scope after the write, and that closes the connection.
                co_await asio::async_write(s, asio::buffer(r),
                                           asio::redirect_error(asio::use_awaitable, ec));
            }
        },
        asio::detached);
    return acceptor->local_endpoint().port();
}

// The peer sends one "x" without a line end and hangs up. The first query loses the connection in
// mid-reply, and the second finds it already gone.
TEST(TransportRobustness, PeerThatHungUpFailsLaterOperationsAsClosed) {
    SimThread sim;
    const std::uint16_t port =
        serve_garbage(sim.io(), "127.0.0.1", std::make_shared<std::vector<std::string>>(1, "x"));
    sim.start();
    ResourceManager rm;
    auto s = rm.open_resource(socket_resource_string("127.0.0.1", port), 2000ms);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            s->query("*IDN?");
            ADD_FAILURE() << "no error";
        } catch (const VisaError& e) {
            // Not a time-out: the retry after a hang-up must not wait for one.
            EXPECT_EQ(e.code(), VisaErrorCode::closed) << attempt << ": " << e.what();
        }
    }
}

// Fewer than `bound` random bytes.
std::string random_bytes(std::mt19937& rng, unsigned bound) {
    // The length is 0 to bound - 1, so empty replies occur too; bound must not be 0.
    std::string r(rng() % bound, '\0');
    for (char& c : r)
        c = static_cast<char>(rng() % 256);
    return r;
}

TEST(TransportRobustness, RandomAndTruncatedRepliesOnlyFail) {
    // A fixed seed gives the same replies on each run, so a failure can be repeated.
    std::mt19937 rng(777);
    auto replies = std::make_shared<std::vector<std::string>>();
    // Truncated versions of a valid portmapper reply, then random records and bytes.
    const std::string valid(
        "\x80\x00\x00\x1c\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00",
        32);
    // Cuts at 0, 3 and so on up to 30 bytes give 11 replies, none of them the whole 32. The
    // explicit length above is needed because the text holds zero bytes.
    for (std::size_t n = 0; n < valid.size(); n += 3)
        replies->push_back(valid.substr(0, n));
    for (int i = 0; i < 60; ++i) {
        std::string r = random_bytes(rng, 64);
        // The top bit of a record mark says last fragment, so the random bytes behind it are read
        // as a length and a body.
        if (i % 3 == 0 && r.size() >= 4) r[0] = '\x80';
        // Starts a block header that announces nine length digits, which the random bytes seldom
        // supply.
        if (i % 5 == 0) r = "#9" + r;
        replies->push_back(r);
    }
    SimThread sim;
    const std::uint16_t port = serve_garbage(sim.io(), "127.0.0.1", replies);
    sim.start();
    ResourceManager rm({port});
    // There are 71 replies, an odd number. While each turn makes one connection, turns i and i +
    // 71 get the same reply over different transports.
    for (std::size_t i = 0; i < replies->size() * 2; ++i) {
        const bool vxi = i % 2 == 0;
        try {
            auto s = rm.open_resource(vxi ? instr_resource_string("127.0.0.1")
                                          : socket_resource_string("127.0.0.1", port),
                                      300ms);
            s->write("*IDN?");
            const auto raw = s->read_raw();
            capture::_parse_tmc_header(raw, "fuzz");
        } catch (const VisaError&) {
            // Any fault must arrive as a VisaError, and nothing else.
        }
    }
}

TEST(TransportRobustness, RandomAndTruncatedRpcRecordsOnlyFail) {
    std::mt19937 rng(4242);
    auto replies = std::make_shared<std::vector<std::string>>();
    // A valid device_read reply for xid 1 of a fresh stream, cut at every length.
    rpc::XdrWriter body = rpc::reply_header(0x4B530001u);
    // The body holds error 0, the END reason and ten data bytes.
    body.u32(0).u32(rpc::REASON_END).string("0123456789");
    const auto framed = rpc::frame_record(body.bytes());
    const std::string valid(framed.begin(), framed.end());
    for (std::size_t n = 0; n < valid.size(); ++n)
        replies->push_back(valid.substr(0, n));
    for (int i = 0; i < 80; ++i) {
        std::string r = random_bytes(rng, 96);
        // Keeps at least the 4 bytes of the record mark, so the reader gets past the framing
        // before it meets the random bytes.
        if (i % 2 == 0) r = valid.substr(0, 4 + rng() % (valid.size() - 4)) + r;
        if (i % 3 == 0 && r.size() >= 4) r[0] = static_cast<char>(r[0] | 0x80);
        replies->push_back(r);
    }
    SimThread sim;
    const std::uint16_t port = serve_garbage(sim.io(), "127.0.0.1", replies);
    sim.start();
    for (std::size_t i = 0; i < replies->size(); ++i) {
        // A new stream for each reply starts its numbering afresh, so the xid in the prepared
        // reply matches the call.
        TcpChannel channel;
        channel.connect("127.0.0.1", port, Clock::now() + 1s);
        rpc::RecordStream stream(channel);
        try {
            stream.call(rpc::VXI11_CORE_PROGRAM, 1, rpc::DEVICE_READ, {}, 300ms);
            // The buffer size comes from the reply itself; the modulo holds it to 4095 bytes,
            // whatever number arrives.
            std::vector<std::uint8_t> data(stream.u32(300ms) % 4096);
            stream.read(data, 300ms);
            stream.rest(300ms);
        } catch (const VisaError&) {
            // Any fault must arrive as a VisaError, and nothing else.
        }
    }
}

}  // namespace
}  // namespace kesta::instruments::visa
