/*
 * Tests the two text layers of the socket protocol: engine payloads, which carry several packets
 * split by the 0x1e byte, and the socket packets inside their messages. Tables fix what is
 * accepted, refused and encoded. The last test damages valid samples at random and requires that
 * whatever still parses can also be encoded.
 */
#include "host/socketio/packet.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kesta::host::socketio {

TEST(SocketPacket, ParsesWhatTheClientSends) {
    struct Case {
        const char* text;
        SocketType type;
        const char* nsp;
        std::optional<long long> id;
        const char* data;  // JSON, or "" for none
    };
    // The text is read from the left: type digit, optional namespace closed by a comma, optional
    // id, then JSON. So "212[...]" is type 2 with id 12, and "35[true]" is type 3 with id 5.
    const Case cases[] = {
        {"0", SocketType::connect, "/", {}, ""},
        {"0{\"token\":\"x\"}", SocketType::connect, "/", {}, "{\"token\":\"x\"}"},
        {"0/admin,", SocketType::connect, "/admin", {}, ""},
        {"1", SocketType::disconnect, "/", {}, ""},
        {"2[\"request_ui_status\"]", SocketType::event, "/", {}, "[\"request_ui_status\"]"},
        {"212[\"hello\",{\"a\":\"中文\"}]", SocketType::event, "/", 12,
         "[\"hello\",{\"a\":\"中文\"}]"},
        {"2/chat,7[\"x\",1]", SocketType::event, "/chat", 7, "[\"x\",1]"},
        {"35[true]", SocketType::ack, "/", 5, "[true]"},
    };
    for (const auto& c : cases) {
        auto p = parse_socket_packet(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->type, c.type) << c.text;
        EXPECT_EQ(p->nsp, c.nsp) << c.text;
        EXPECT_EQ(p->id, c.id) << c.text;
        // An empty expected text stands for a null Json value, since an empty string is not valid
        // JSON to parse.
        EXPECT_EQ(p->data, *c.data ? util::Json::parse(c.data) : util::Json()) << c.text;
    }
}

TEST(SocketPacket, RefusesMalformedPackets) {
    // An event needs an array that begins with a string, and an ack needs both an id and data.
    // Types 4 and 5 are refused here although the encoder below writes type 4. The last text has
    // an id too large for long long.
    for (const char* text :
         {"", "7", "x", "2", "2{}", "2[]", "2[1]", "2[\"a\"", "3[1]", "31", "0[1]", "1{}",
          "4{\"message\":\"x\"}", "51-[\"a\",{\"_placeholder\":true}]",
          "299999999999999999999[\"a\"]"}) {
        EXPECT_FALSE(parse_socket_packet(text)) << text;
    }
    std::string why;
    // The depth limit stops this text before its 100000 brackets can cause equally deep recursion,
    // and the reason comes back through the optional pointer.
    EXPECT_FALSE(parse_socket_packet("2[\"a\"," + std::string(100000, '[') + "]", &why));
    EXPECT_EQ(why, "nested deeper than 32 levels");
}

TEST(SocketPacket, EncodesForTheClient) {
    // Type and namespace are left at their defaults, event and "/"; the default namespace is not
    // written out.
    SocketPacket event;
    event.data = util::Json::array({"ui_status_update", {{"text", "测试"}}});
    EXPECT_EQ(encode_socket_packet(event), "2[\"ui_status_update\",{\"text\":\"测试\"}]");
    SocketPacket ack;
    ack.type = SocketType::ack;
    ack.id = 3;
    ack.data = util::Json::array({"ok"});
    // The first 3 is the ack type, the second the id.
    EXPECT_EQ(encode_socket_packet(ack), "33[\"ok\"]");
    SocketPacket refusal;
    refusal.type = SocketType::connect_error;
    refusal.nsp = "/admin";
    refusal.data = {{"message", "Invalid namespace"}};
    EXPECT_EQ(encode_socket_packet(refusal), "4/admin,{\"message\":\"Invalid namespace\"}");
}

TEST(EnginePayload, SplitsOnTheRecordSeparator) {
    // The literal is split after each \x1e because a hex escape takes in all hex digits that
    // follow: "\x1e4" would be read as one larger number.
    auto packets = parse_engine_payload(
        "3\x1e"
        "4hello\x1e"
        "2probe");
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 3u);
    EXPECT_EQ((*packets)[0].type, EngineType::pong);
    EXPECT_EQ((*packets)[1].data, "hello");
    EXPECT_EQ((*packets)[2].type, EngineType::ping);
    EXPECT_EQ((*packets)[2].data, "probe");
    // A separator at the start or the end leaves an empty packet, and one bad packet refuses the
    // whole payload.
    for (const char* bad : {"", "4a\x1e",
                            "\x1e"
                            "4a",
                            "9", "bAQID"})
        EXPECT_FALSE(parse_engine_payload(bad)) << bad;
    // The packets already carry their type digits; encoding only joins them, with no separator
    // after the last.
    EXPECT_EQ(encode_engine_payload({"0{}", "40", "42[\"a\"]"}),
              "0{}\x1e"
              "40\x1e"
              "42[\"a\"]");
}

// Random and truncated input never crashes a parser and never yields a packet
// that fails to encode.
TEST(SocketPacket, SurvivesRandomAndTruncatedInput) {
    std::mt19937 rng(7);
    const std::string seeds[] = {"212[\"hello\",{\"a\":[1,2,{\"b\":null}]}]", "0/admin,{\"x\":1}",
                                 "35[true]",
                                 "4hello\x1e"
                                 "3\x1e"
                                 "2probe"};
    // The last three bytes form one UTF-8 character. Edits pick single bytes, so they can leave
    // broken UTF-8 in the text.
    const std::string alphabet = "0123456789[]{}\",:/\x1e\\abc\xe4\xb8\xad";
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[round % 4];
        // The new length lies between zero and the full size, so the uncut sample remains
        // possible. Up to three edits follow, and the check for empty text avoids a remainder by
        // zero.
        text.resize(rng() % (text.size() + 1));
        int edits = static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e)
            text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        if (auto p = parse_socket_packet(text)) {
            EXPECT_FALSE(encode_socket_packet(*p).empty());
        }
        // The result is ignored; the call only has to return normally.
        parse_engine_payload(text);
    }
}

}  // namespace kesta::host::socketio
