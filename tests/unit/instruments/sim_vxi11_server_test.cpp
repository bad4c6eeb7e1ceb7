// kesta-sim's portmapper and VXI-11 core channel, procedure by procedure.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <future>
#include <optional>

#include "instruments/visa/onc_rpc.hpp"
#include "instruments/visa/rpc_stream.hpp"
#include "instruments/visa/visa_error.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "sim_fixture.hpp"

namespace kesta::instruments::visa {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t READSTB = 13, TRIGGER = 14, CLEAR = 15, LOCK = 18, UNLOCK = 19, DOCMD = 22;
// Flag bits, combined by or. Without TERMCHRSET the termination character sent with a read has no
// effect.
constexpr std::uint32_t WAITLOCK = 1, TERMCHRSET = 0x80;
constexpr std::uint32_t ERR_NOT_SUPPORTED = 8, ERR_LOCKED = 11, ERR_NO_LOCK = 12;

// One RPC connection to the simulator, speaking the procedures by hand.
class Rpc {
  public:
    explicit Rpc(std::uint16_t port) { channel_.connect("127.0.0.1", port, Clock::now() + 2s); }
    // The results of one call, whole.
    Bytes call(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
               const rpc::XdrWriter& args = {}) {
        // The reply is taken to its end, so the next call on this connection starts with a reply
        // of its own. A refused program version comes out of this method as a VisaError, which
        // protocol_error_of() relies on.
        stream_.call(program, version, procedure, args, 2s);
        return stream_.rest(2s);
    }
    Bytes core(std::uint32_t procedure, const rpc::XdrWriter& args) {
        return call(rpc::VXI11_CORE_PROGRAM, rpc::VXI11_CORE_VERSION, procedure, args);
    }
    std::int32_t create_link() {
        rpc::XdrWriter args;
        // Client id 1, no lock wanted on opening, a lock time-out that therefore does not matter,
        // and the device name.
        args.i32(1).boolean(false).u32(0).string("inst0");
        const Bytes r = core(rpc::CREATE_LINK, args);
        rpc::XdrReader reader(r);
        // An EXPECT, because ASSERT returns without a value and does not compile in a method that
        // has a result. The link id follows the error; the remaining fields of the reply are not
        // read.
        EXPECT_EQ(reader.u32(), 0u);
        return reader.i32();
    }
    // device_write of `data` with `flags`; answers the device error.
    std::uint32_t write(std::int32_t link, const std::string& data, std::uint32_t flags) {
        rpc::XdrWriter args;
        // The order is link, I/O time-out, lock time-out, flags, data. With a lock time-out of 0
        // and no WAITLOCK, a write to a device locked by another link is refused at once.
        args.i32(link).u32(1000).u32(0).u32(flags).string(data);
        const Bytes r = core(rpc::DEVICE_WRITE, args);
        return rpc::XdrReader(r).u32();
    }
    struct Read {
        std::uint32_t error, reason;
        std::string data;
    };
    Read read(std::int32_t link, std::uint32_t request, std::uint32_t flags = 0, char term = '\n',
              std::uint32_t io_timeout = 1000) {
        rpc::XdrWriter args;
        // The cast to an unsigned byte comes first because a plain char may be negative, and
        // widening it directly would set the upper bits of the word.
        args.i32(link).u32(request).u32(io_timeout).u32(0).u32(flags).u32(std::uint8_t(term));
        const Bytes r = core(rpc::DEVICE_READ, args);
        rpc::XdrReader reader(r);
        // Inside braces the two reads run from left to right, so error is taken before reason. As
        // arguments of a function call their order would be unspecified.
        Read out{reader.u32(), reader.u32(), ""};
        out.data = reader.string();
        return out;
    }
    // A procedure taking Device_GenericParms; answers the whole results.
    Bytes generic(std::uint32_t procedure, std::int32_t link, std::uint32_t flags = 0,
                  std::uint32_t lock_timeout = 0) {
        rpc::XdrWriter args;
        args.i32(link).u32(flags).u32(lock_timeout).u32(1000);
        return core(procedure, args);
    }
    // The time-out is in milliseconds and counts together with WAITLOCK; without that flag a lock
    // held elsewhere is refused straight away.
    std::uint32_t lock(std::int32_t link, std::uint32_t flags, std::uint32_t lock_timeout) {
        rpc::XdrWriter args;
        args.i32(link).u32(flags).u32(lock_timeout);
        return rpc::XdrReader(core(LOCK, args)).u32();
    }
    std::uint32_t unlock(std::int32_t link) {
        rpc::XdrWriter args;
        args.i32(link);
        return rpc::XdrReader(core(UNLOCK, args)).u32();
    }

  private:
    // Must stay above stream_, which is built on it: members are initialised in the order of their
    // declaration and destroyed in reverse.
    TcpChannel channel_;
    rpc::RecordStream stream_{channel_};
};

// Gives the message of the VisaError that run() must throw. If nothing is thrown it records a
// failure and returns empty text, so the caller's search in the message fails as well. Exceptions
// of other types pass through.
std::string protocol_error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const VisaError& e) {
        EXPECT_EQ(e.code(), VisaErrorCode::protocol_error);
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
}

class SimVxi11 : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_ = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S1", "1"});
        sim::Vxi11ServerOptions options;
        // Small enough to split the identity answer: a read of 100 bytes still gets ten at most,
        // such as "A,KDS9254,".
        options.max_read_chunk = 10;
        // Port 0 lets the system choose free ports, so parallel test runs do not collide; the
        // ports actually taken come back as the pair.
        std::tie(portmapper_, core_) = sim::serve_vxi11(sim_.io(), scope_, "127.0.0.1", 0, options);
        // Started last, so the simulator's thread is not yet running while the servers are being
        // added to its context.
        sim_.start();
    }
    SimThread sim_;
    std::shared_ptr<sim::SimScope> scope_;
    std::uint16_t portmapper_ = 0, core_ = 0;
};

TEST_F(SimVxi11, PortmapperIsAVersionTwoPortmapperOnTcpAndUdp) {
    Rpc pm(portmapper_);
    // Versions 3 and 4 belong to rpcbind. The refusal has to name the supported range, since a
    // client learns from it which version to use.
    for (std::uint32_t version : {3u, 4u}) {
        const std::string message = protocol_error_of(
            [&] { pm.call(rpc::PORTMAPPER_PROGRAM, version, rpc::PMAPPROC_GETPORT); });
        EXPECT_NE(message.find("versions 2 to 2"), std::string::npos) << version << message;
    }
    EXPECT_TRUE(pm.call(rpc::PORTMAPPER_PROGRAM, 2, 0).empty());  // NULL

    const Bytes dump = pm.call(rpc::PORTMAPPER_PROGRAM, 2, 4);
    rpc::XdrReader reader(dump);
    std::vector<std::array<std::uint32_t, 4>> entries;
    // The dump is a linked list: a true comes before each entry and a false ends it. The braces
    // keep the four reads in order: program, version, protocol, port.
    while (reader.boolean())
        entries.push_back({reader.u32(), reader.u32(), reader.u32(), reader.u32()});
    // 6 and 17 are the IP protocol numbers of TCP and UDP. The core channel is registered for TCP
    // alone.
    const std::vector<std::array<std::uint32_t, 4>> expected = {
        {100000, 2, 6, portmapper_}, {100000, 2, 17, portmapper_}, {0x0607AF, 1, 6, core_}};
    EXPECT_EQ(entries, expected);

    // GETPORT over UDP, as libtirpc asks a version-2 portmapper.
    namespace asio = boost::asio;
    // This context is not run; the blocking calls on the socket do not need it.
    asio::io_context io;
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    // 77 is the transaction id, which the reply must repeat. A datagram carries no record mark, so
    // header and arguments are sent as they are.
    rpc::XdrWriter call = rpc::call_header(77, rpc::PORTMAPPER_PROGRAM, 2, rpc::PMAPPROC_GETPORT);
    call.u32(rpc::VXI11_CORE_PROGRAM).u32(1).u32(6).u32(0);
    udp.send_to(asio::buffer(call.bytes()),
                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), portmapper_));
    std::uint8_t answer[256];
    const std::size_t n = udp.receive(asio::buffer(answer));
    rpc::XdrReader reply(std::span(answer, n));
    EXPECT_EQ(reply.u32(), 77u);
    for (std::uint32_t field : {1u, 0u, 0u, 0u, 0u})  // REPLY, accepted, verifier, success
        EXPECT_EQ(reply.u32(), field);
    EXPECT_EQ(reply.u32(), core_);
}

TEST_F(SimVxi11, CoreAnswersNullAndRefusesOtherVersions) {
    Rpc rpc(core_);
    EXPECT_TRUE(rpc.call(rpc::VXI11_CORE_PROGRAM, 1, 0).empty());
    const std::string message = protocol_error_of([&] { rpc.call(rpc::VXI11_CORE_PROGRAM, 2, 0); });
    EXPECT_NE(message.find("versions 1 to 1"), std::string::npos) << message;
}

TEST_F(SimVxi11, ReadReasonsSayWhyAReadEnded) {
    Rpc rpc(core_);
    const std::int32_t link = rpc.create_link();
    // A final "\n" ends the message without END.
    ASSERT_EQ(rpc.write(link, "*IDN?\n", 0), 0u);
    // These reads share one answer, "KESTA,KDS9254,S1,1" and a newline, each starting where the
    // one before stopped, so their order matters. The last asks for 3 bytes and gets 2, so the
    // count is not among its reasons.
    const struct {
        std::uint32_t request, flags;
        char term;
        std::string data;
        std::uint32_t reason;
    } reads[] = {
        {4, 0, 0, "KEST", rpc::REASON_REQCNT},           // the request was filled
        {100, 0, 0, "A,KDS9254,", 0},                    // the device's own chunk: neither
        {100, TERMCHRSET, ',', "S1,", rpc::REASON_CHR},  // up to the termination character
        {3, TERMCHRSET, '\n', "1\n", rpc::REASON_END | rpc::REASON_CHR},
    };
    for (const auto& r : reads) {
        const auto got = rpc.read(link, r.request, r.flags, r.term);
        EXPECT_EQ(got.error, 0u);
        EXPECT_EQ(got.data, r.data);
        EXPECT_EQ(got.reason, r.reason) << r.data;
    }
    ASSERT_EQ(rpc.write(link, "*OPC?", rpc::FLAG_END), 0u);
    // The answer is exactly two bytes long, so its last byte both fills the request and ends the
    // message: two reasons at once.
    const auto opc = rpc.read(link, 2);
    EXPECT_EQ(opc.data, "1\n");
    EXPECT_EQ(opc.reason, rpc::REASON_END | rpc::REASON_REQCNT);
    // Nothing is waiting any more; the 50 ms time-out keeps the test short.
    EXPECT_EQ(rpc.read(link, 10, 0, '\n', 50).error, rpc::DEVICE_ERR_IO_TIMEOUT);
}

TEST_F(SimVxi11, ClearStatusByteTriggerAndDocmd) {
    Rpc rpc(core_);
    const std::int32_t link = rpc.create_link();
    auto stb = [&] {
        const Bytes r = rpc.generic(READSTB, link);
        rpc::XdrReader reader(r);
        EXPECT_EQ(reader.u32(), 0u);
        return reader.u32();
    };
    EXPECT_EQ(stb(), 0u);
    rpc.write(link, "*IDN?", rpc::FLAG_END);
    EXPECT_EQ(stb(), 0x10u);  // MAV: a message is waiting
    EXPECT_EQ(rpc::XdrReader(rpc.generic(CLEAR, link)).u32(), 0u);
    EXPECT_EQ(stb(), 0u);
    // The clear dropped the waiting identity answer, so there is nothing left to read.
    EXPECT_EQ(rpc.read(link, 100, 0, '\n', 50).error, rpc::DEVICE_ERR_IO_TIMEOUT);
    EXPECT_EQ(rpc::XdrReader(rpc.generic(TRIGGER, link)).u32(), 0u);
    EXPECT_EQ(scope_->history().back(), "*TRG");

    rpc::XdrWriter docmd;
    docmd.i32(link).u32(0).u32(1000).u32(0).i32(0x020000).boolean(true).i32(1).string("");
    const Bytes r = rpc.core(DOCMD, docmd);
    rpc::XdrReader reader(r);
    EXPECT_EQ(reader.u32(), ERR_NOT_SUPPORTED);
    // A refused command still answers with its full result, the error and then empty data, which
    // the client needs in order to decode it.
    EXPECT_EQ(reader.string(), "");
    EXPECT_EQ(rpc::XdrReader(rpc.generic(CLEAR, link + 100)).u32(), rpc::DEVICE_ERR_INVALID_LINK);
}

TEST_F(SimVxi11, LocksAreSharedByAllLinksAndHonourTheirTimeOuts) {
    // An optional, so that reset() can close this connection in the middle of the test.
    std::optional<Rpc> first(std::in_place, core_);
    Rpc second(core_);
    const std::int32_t a = first->create_link();
    const std::int32_t b = second.create_link();
    EXPECT_EQ(first->lock(a, 0, 0), 0u);
    EXPECT_EQ(first->lock(a, 0, 0), 0u);  // held already
    EXPECT_EQ(second.lock(b, 0, 0), ERR_LOCKED);
    EXPECT_EQ(second.write(b, "*IDN?", rpc::FLAG_END), ERR_LOCKED);
    EXPECT_EQ(second.unlock(b), ERR_NO_LOCK);
    // Waiting for the lock ends with its time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.lock(b, WAITLOCK, 200), ERR_LOCKED);
    // A little less than the 200 ms asked for, to allow for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    // A waiter gets the lock once it is released.
    auto waiter = std::async(std::launch::async, [&] { return second.lock(b, WAITLOCK, 5000); });
    // Gives the waiter time to get its request to the server, so that the unlock finds it waiting.
    std::this_thread::sleep_for(50ms);
    // The lock was taken twice by this link, yet one unlock releases it: holds are not counted.
    EXPECT_EQ(first->unlock(a), 0u);
    EXPECT_EQ(waiter.get(), 0u);
    EXPECT_EQ(first->write(a, "*IDN?", rpc::FLAG_END), ERR_LOCKED);
    EXPECT_EQ(second.write(b, "*IDN?", rpc::FLAG_END), 0u);
    // Destroying the link releases its lock; so does closing the connection.
    rpc::XdrWriter destroy;
    destroy.i32(b);
    EXPECT_EQ(rpc::XdrReader(second.core(rpc::DESTROY_LINK, destroy)).u32(), 0u);
    EXPECT_EQ(first->lock(a, 0, 0), 0u);
    first.reset();
    const std::int32_t c = second.create_link();
    // Waits, because the server may notice the closed connection only after this request has
    // arrived.
    EXPECT_EQ(second.lock(c, WAITLOCK, 2000), 0u);
}

}  // namespace
}  // namespace kesta::instruments::visa
