// The client against an instrument that behaves as awkward real ones do.
#include <gtest/gtest.h>

#include "awkward_instrument.hpp"
#include "instruments/capture/block_parser.hpp"
#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/visa_error.hpp"
#include "sim_fixture.hpp"

namespace kesta::instruments::visa {
namespace {

using namespace std::chrono_literals;
using testing::AwkwardReply;
using testing::AwkwardVxi11Options;

const std::string IDN = "KESTA,AWK100,SN7,0.9";

// The header is "#", the number of length digits, then the length: 40 bytes give "#240" and 1000
// give "#41000". The digit count has to be a single digit, which holds for lengths up to
// 999,999,999.
std::string definite_block(const std::string& data) {
    const std::string length = std::to_string(data.size());
    return "#" + std::to_string(length.size()) + length + data;
}

// Data bytes that hold line ends and "#", as waveform codes do.
std::string tricky_data(std::size_t n) {
    std::string data(n, '\0');
    // The literal is indexed directly because it contains a zero byte, where a conversion to
    // std::string would end. Its seven characters repeat through the data.
    for (std::size_t i = 0; i < n; ++i)
        data[i] = "\n\r#0a\x00\xff"[i % 7];
    return data;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// `bytes` with one pause of `how_long` after the first `at` of them.
AwkwardReply paused(std::string bytes, std::size_t at, testing::Ms how_long) {
    AwkwardReply reply{std::move(bytes)};
    reply.stall_at = at;
    reply.stall = how_long;
    return reply;
}

// A block that comes slowly but steadily: 30 kB every 20 ms.
AwkwardReply slow_block(const std::string& data) {
    // The 600,000 byte blocks used below leave in about twenty pieces and so take around 0.4 s.
    AwkwardReply slow{definite_block(data) + "\n"};
    slow.chunk = 30'000;
    slow.chunk_pause = 20ms;
    return slow;
}

// A block of 1000 bytes whose instrument hangs up after the first `at`.
AwkwardReply cut_block(std::size_t at) {
    AwkwardReply cut{definite_block(tricky_data(1000))};
    cut.stall_at = at;
    cut.close_at_stall = true;
    return cut;
}

// Returns the code of the VisaError that `run` throws. If nothing is thrown the test is marked as
// failed, and io_error, which no test here expects, makes the caller's comparison fail too.
VisaErrorCode error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const VisaError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no error";
    return VisaErrorCode::io_error;
}

// The replies of one awkward instrument; `ending` closes every text reply.
struct Replies {
    std::string ending = "\n";
    std::map<std::string, AwkwardReply> special;
    std::optional<AwkwardReply> operator()(const std::string& message) const {
        // Special replies come first and carry their own line ends; `ending` applies only to the
        // two standard answers. A message without a reply gives nullopt, as for a plain write.
        if (auto it = special.find(message); it != special.end()) return it->second;
        if (message == "*IDN?") return AwkwardReply{IDN + ending};
        if (message == "*OPC?") return AwkwardReply{"1" + ending};
        return std::nullopt;
    }
};

class AwkwardSocket : public ::testing::Test {
  protected:
    // Call this once per test: start() assigns to the simulator's thread, and assigning over a
    // running std::thread ends the program. The server is set up before that thread runs, so
    // nothing else uses the loop meanwhile. The session outlives the local ResourceManager.
    std::shared_ptr<Session> open(const Replies& replies, std::chrono::milliseconds timeout) {
        const std::uint16_t port = testing::serve_awkward_socket(sim_.io(), replies);
        sim_.start();
        ResourceManager rm;
        return rm.open_resource(socket_resource_string("127.0.0.1", port), timeout);
    }
    SimThread sim_;
};

TEST_F(AwkwardSocket, CrLfRepliesToLfCommandsStayInStepAfterABlock) {
    Replies replies;
    replies.ending = "\r\n";
    const std::string data = tricky_data(40);
    replies.special[":WAV:DATA?"] = {definite_block(data) + "\r\n"};
    // The terminator arrives in two pieces, after the block.
    const std::string block = definite_block(data) + "\r\n";
    // Stopping one byte short of the end separates "\r" from "\n". A "\n" left unread would be
    // taken for the answer to the next query, which the two queries after each block would show.
    replies.special[":WAV:DATA? SPLIT"] = paused(block, block.size() - 1, 50ms);
    auto s = open(replies, 2000ms);
    EXPECT_EQ(s->query("*IDN?"), IDN);
    std::vector<std::uint8_t> reply(100'000, 'x');  // a larger reply read before
    for (const char* command : {":WAV:DATA?", ":WAV:DATA? SPLIT"}) {
        s->write(command);
        s->read_raw(reply);
        // On a socket the terminator is consumed but not returned, and the oversized buffer
        // shrinks to the block alone.
        EXPECT_EQ(text(reply), definite_block(data)) << command;
        EXPECT_EQ(s->query("*IDN?"), IDN) << command;
        EXPECT_EQ(s->query("*OPC?"), "1") << command;
    }
}

// The answer is due at 500 ms and the time-out comes at 250 ms. One query is made before the late
// answer arrives and one after, as it could disturb either.
TEST_F(AwkwardSocket, AnswerArrivingAfterItsTimeOutIsNotTakenForTheNextOne) {
    Replies replies;
    replies.special["SLOW?"] = {"late answer\n", 500ms};
    auto s = open(replies, 250ms);
    EXPECT_EQ(error_of([&] { s->query("SLOW?"); }), VisaErrorCode::timeout);
    EXPECT_EQ(s->query("*IDN?"), IDN);
    std::this_thread::sleep_for(400ms);  // the late answer has come by now
    EXPECT_EQ(s->query("*OPC?"), "1");
}

// An indefinite block states no length and its data holds line ends of its own, so the first "\n"
// cannot be taken as the end, even when a pause follows it. The raw reply keeps the final
// terminator and the block parser removes it.
TEST_F(AwkwardSocket, IndefiniteBlockIsReadToItsFinalTerminator) {
    Replies replies;
    // A pause right after the first "\n" of the data.
    const AwkwardReply reply = paused("#0" + std::string("ab\ncd\n\nef") + "\n", 5, 30ms);
    replies.special["PICT?"] = reply;
    auto s = open(replies, 2000ms);
    s->write("PICT?");
    const auto raw = s->read_raw();
    EXPECT_EQ(text(raw), reply.bytes);
    EXPECT_EQ(text(capture::_parse_tmc_header(raw, "test").data), "#0ab\ncd\n\nef");
    EXPECT_EQ(s->query("*IDN?"), IDN);
}

// The time-out runs from the last bytes received. Pieces 20 ms apart keep a 150 ms limit from
// expiring although the block takes 0.4 s, while a single 600 ms pause exceeds it. The remains of
// the stalled block must not be taken for the next answer.
TEST_F(AwkwardSocket, TimeOutMeansNoProgressNotASlowBlock) {
    Replies replies;
    const std::string data = tricky_data(600'000);
    // About 0.4 s in all, with a 0.15 s time-out.
    replies.special[":WAV:DATA?"] = slow_block(data);
    replies.special[":WAV:DATA? STALL"] = paused(definite_block(data) + "\n", 1000, 600ms);
    auto s = open(replies, 150ms);
    s->write(":WAV:DATA?");
    EXPECT_EQ(s->read_raw().size(), definite_block(data).size());
    EXPECT_EQ(s->query("*IDN?"), IDN);
    s->write(":WAV:DATA? STALL");
    EXPECT_EQ(error_of([&] { s->read_raw(); }), VisaErrorCode::timeout);
    EXPECT_EQ(s->query("*IDN?"), IDN);
}

TEST_F(AwkwardSocket, HangUpInsideABlockFailsAtOnce) {
    Replies replies;
    // The header "#41000" takes 6 of the 20 bytes, so the connection closes after 14 of the 1000
    // data bytes.
    replies.special[":WAV:DATA?"] = cut_block(20);
    auto s = open(replies, 5000ms);
    s->write(":WAV:DATA?");
    // Closed, not timed out: the hang-up ends the read at once.
    EXPECT_EQ(error_of([&] { s->read_raw(); }), VisaErrorCode::closed);
}

// A text reply larger than any instrument sends, without its line end.
Replies runaway() {
    // One reply is 1 MiB over the bound and must be refused; the other, 1 MiB long, must still be
    // accepted.
    Replies replies;
    replies.special["*IDN? RUNAWAY"] = {std::string(MAX_TEXT_REPLY_BYTES + 1024 * 1024, 'A')};
    replies.special["LONG?"] = {std::string(1024 * 1024, 'B') + "\n"};
    return replies;
}

TEST_F(AwkwardSocket, ARunawayTextReplyIsRefusedAtItsBound) {
    auto s = open(runaway(), 2000ms);
    EXPECT_EQ(s->query("LONG?").size(), 1024u * 1024u);
    EXPECT_EQ(error_of([&] { s->query("*IDN? RUNAWAY"); }), VisaErrorCode::protocol_error);
    s->write("*IDN? RUNAWAY");
    EXPECT_EQ(error_of([&] { s->read_raw(); }), VisaErrorCode::protocol_error);
    // The refused replies leave nothing behind that this query could pick up.
    EXPECT_EQ(s->query("*IDN?"), IDN);
}

class AwkwardVxi11 : public ::testing::Test {
  protected:
    std::shared_ptr<Session> open(const Replies& replies, std::chrono::milliseconds timeout,
                                  AwkwardVxi11Options options = {}) {
        const auto ports = testing::serve_awkward_vxi11(sim_.io(), replies, options);
        sim_.start();
        // The resource string names only the host, so the manager is told which portmapper port
        // the test server uses.
        ResourceManager rm({ports.portmapper});
        return rm.open_resource(instr_resource_string("127.0.0.1"), timeout);
    }
    SimThread sim_;
};

TEST_F(AwkwardVxi11, ARunawayTextReplyIsRefusedAtItsBound) {
    auto s = open(runaway(), 2000ms);
    EXPECT_EQ(s->query("LONG?").size(), 1024u * 1024u);
    EXPECT_EQ(error_of([&] { s->query("*IDN? RUNAWAY"); }), VisaErrorCode::protocol_error);
}

struct Vxi11Quirks {
    const char* name;
    AwkwardVxi11Options options;
    // Lets GoogleTest print a parameter by its name and not as raw bytes.
    friend void PrintTo(const Vxi11Quirks& c, std::ostream* os) { *os << c.name; }
};

class AwkwardVxi11Quirks : public AwkwardVxi11,
                           public ::testing::WithParamInterface<Vxi11Quirks> {};

TEST_P(AwkwardVxi11Quirks, QueriesBlocksAndLongWritesWork) {
    Replies replies;
    const std::string data = tricky_data(300);
    replies.special[":WAV:DATA?"] = {definite_block(data) + "\n"};
    replies.special["PICT?"] = {"#0" + data + "\n"};
    const std::string long_command = ":DISP:TEXT \"" + std::string(5000, 'x') + "\"";
    // The reply is keyed on the whole command of 5013 characters, so "long ok" comes back only if
    // every part of the write arrived complete and in order.
    replies.special[long_command] = {"long ok\n"};
    auto s = open(replies, 2000ms, GetParam().options);
    EXPECT_EQ(s->query("*IDN?"), IDN);
    s->write(":WAV:DATA?");
    // Unlike the socket, this link returns the terminator as part of the raw reply.
    EXPECT_EQ(text(s->read_raw()), definite_block(data) + "\n");
    s->write("PICT?");
    EXPECT_EQ(text(s->read_raw()), "#0" + data + "\n");
    EXPECT_EQ(s->query(long_command), "long ok");
    // One buffer for replies of every size holds exactly each one.
    std::vector<std::uint8_t> reply;
    // The order puts a short reply after a long one, 21 bytes after 306, so old bytes left in the
    // buffer would show.
    for (const char* command : {":WAV:DATA?", "*IDN?", "PICT?", "*OPC?"}) {
        s->write(command);
        s->read_raw(reply);
        EXPECT_EQ(text(reply), replies(command)->bytes) << command;
    }
}

// Fields left out of a row keep their defaults. The names become part of the test names, so they
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Quirks, AwkwardVxi11Quirks,
                         ::testing::Values(Vxi11Quirks{"plain", {}},
                                           Vxi11Quirks{"one_byte_fragments", {1}},
                                           Vxi11Quirks{"reads_end_early_without_end", {0, 7}},
                                           Vxi11Quirks{"wrong_xid_reply_first", {0, 0, true}},
                                           Vxi11Quirks{"all_at_once", {3, 5, true, 1024}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AwkwardVxi11, TimeOutInsideAReplyRecordLeavesTheLinkUsable) {
    Replies replies;
    // Inside the reply record, after its mark and xid; longer than the time-out
    // and the margin the call gives the device's own answer.
    replies.special["SLOW?"] = paused("answer\n", 10, 300ms + RPC_MARGIN + 300ms);
    auto s = open(replies, 300ms);
    // After the time-out the rest of that record may still arrive, and neither of the next two
    // queries may take it for its own reply.
    EXPECT_EQ(error_of([&] { s->query("SLOW?"); }), VisaErrorCode::timeout);
    EXPECT_EQ(s->query("*IDN?"), IDN);
    EXPECT_EQ(s->query("*OPC?"), "1");
}

TEST_F(AwkwardVxi11, TimeOutMeansNoProgressNotASlowBlock) {
    Replies replies;
    const std::string data = tricky_data(600'000);
    replies.special[":WAV:DATA?"] = slow_block(data);
    auto s = open(replies, 150ms);
    s->write(":WAV:DATA?");
    // The extra byte is the line end, which this link returns with the block.
    EXPECT_EQ(s->read_raw().size(), definite_block(data).size() + 1);
    EXPECT_EQ(s->query("*IDN?"), IDN);
}

// A closed link is not opened again: the next query reports closed as well, whereas after a
// time-out the session goes on working.
TEST_F(AwkwardVxi11, HangUpInsideAReplyFailsAtOnceAndStaysFailed) {
    Replies replies;
    replies.special[":WAV:DATA?"] = cut_block(30);
    auto s = open(replies, 5000ms);
    s->write(":WAV:DATA?");
    EXPECT_EQ(error_of([&] { s->read_raw(); }), VisaErrorCode::closed);
    EXPECT_EQ(error_of([&] { s->query("*IDN?"); }), VisaErrorCode::closed);
}

}  // namespace
}  // namespace kesta::instruments::visa
