/*
 * Pins the JSON text of the network messages and the length-prefixed framing that carries them.
 * Tables of cases are encoded, compared with literal JSON, and decoded again both as a bare
 * message and as a frame body. Further tests cover input the reader must refuse, the order in
 * which a frame body is matched against the older forms, and the size and splitting of frames. The
 * helpers build predictable packets, seeds and addresses, so expected text can be assembled next
 * to the values it describes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/scrambled_message.h"
#include "network/wire/frame.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "util/socket_address.h"

namespace quorl::network::wire {
namespace {

// Each byte field gets a different pattern, so a mix-up between fields shows in the comparison.
// With fill 9 the seed is all 9, the link all 10, and the data runs 9, 16, 23 and so on, wrapping
// at 256: index 35 gives 254, index 36 gives 5.
data::ScrambledMessage sample_packet(std::uint8_t fill, std::optional<std::int32_t> received_at) {
    data::ScrambledMessage p;
    p.sequence = 2;
    p.packet_seed.fill(fill);
    p.chain_link.fill(static_cast<std::uint8_t>(fill + 1));
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 7 + fill);
    p.received_at = received_at;
    return p;
}

// Builds the array text by hand, independently of the encoder. A count other than 32 yields a seed
// of the wrong length for the rejection cases.
std::string seed_json(std::uint8_t value, std::size_t count = 32) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        out += std::to_string(value);
    }
    return out + "]";
}

// The text must parse, because the endpoint is dereferenced without a check.
SocketAddress address(const char* text) { return *parse_socket_address(text).endpoint; }

TEST(WireCodec, EveryVariantHasItsExactJsonFormAndReadsBack) {
    const auto packet = sample_packet(9, 1700000000);
    const auto bare_packet = sample_packet(3, std::nullopt);
    // The expected packet text comes from data::to_json, so the cases below check how a packet is
    // wrapped, not the packet's own layout.
    const std::string pj = data::to_json(packet);
    const std::string bj = data::to_json(bare_packet);
    data::Bytes32 seed_a;
    seed_a.fill(1);
    data::Bytes32 seed_b;
    seed_b.fill(255);

    struct Case {
        NetworkMessage message;
        std::string json;
    };
    const std::vector<Case> cases = {
        {Client{Ping{}}, R"({"Client":"Ping"})"},
        {Client{Pong{}}, R"({"Client":"Pong"})"},
        {Client{RequestPeers{}}, R"({"Client":"RequestPeers"})"},
        {Client{PeerList{}}, R"({"Client":{"PeerList":[]}})"},
        {Client{PeerList{{address("198.51.100.7:9000"), address("[2001:db8::1]:7337")}}},
         R"({"Client":{"PeerList":["198.51.100.7:9000","[2001:db8::1]:7337"]}})"},
        {Client{ScrambledMessage{packet}}, R"({"Client":{"ScrambledMessage":)" + pj + "}}"},
        {Client{AnnounceListeningPort{7337}}, R"({"Client":{"AnnounceListeningPort":7337}})"},
        {Client{AnnounceListeningPort{65535}}, R"({"Client":{"AnnounceListeningPort":65535}})"},
        {Client{AnnounceOnionAddress{"abc\"def.onion"}},
         R"({"Client":{"AnnounceOnionAddress":"abc\"def.onion"}})"},
        {Client{SyncInventory{{seed_a, seed_b}, 4}},
         R"({"Client":{"SyncInventory":{"packet_seeds":[)" + seed_json(1) + "," + seed_json(255) +
             R"(],"batch_size":4}}})"},
        {Client{SyncRequest{{seed_a}, 4294967295u}},
         R"({"Client":{"SyncRequest":{"missing_seeds":[)" + seed_json(1) +
             R"(],"batch_size":4294967295}}})"},
        {Client{SyncResponse{{packet, bare_packet}, true}},
         R"({"Client":{"SyncResponse":{"scrambled_messages":[)" + pj + "," + bj +
             R"(],"more_batches":true}}})"},
        {Client{SyncResponse{{}, false}},
         R"({"Client":{"SyncResponse":{"scrambled_messages":[],"more_batches":false}}})"},
        {Scrambled{bare_packet}, R"({"Scrambled":)" + bj + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        // This is a plain string comparison, so member order and the absence of whitespace are
        // part of what is pinned.
        EXPECT_EQ(encode(c.message), c.json);
        auto decoded = decode_network_message(c.json);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded.value(), c.message);
        // The same text must also come out of decode_frame as the envelope alternative, not as one
        // of the legacy forms.
        auto frame = decode_frame(c.json);
        ASSERT_TRUE(std::holds_alternative<NetworkMessage>(frame));
        EXPECT_EQ(std::get<NetworkMessage>(frame), c.message);
    }
}

TEST(WireCodec, ReaderIsStrictButToleratesOrderWhitespaceAndUnknownMembers) {
    const std::string seed = seed_json(7);
    struct Case {
        std::string json;
        bool ok;
        std::string error_part;  // checked when not ok
    };
    // Numeric cases sit just past a limit: 65536 for a 16-bit port, 4294967296 for a 32-bit batch
    // size. In the 256 case, the closing bracket of a 31-element seed is cut off and ",256]"
    // appended, giving 32 elements; the length is then right and only the last value is out of
    // byte range.
    const std::vector<Case> cases = {
        {" { \"Client\" : \"Ping\" } \n", true, ""},
        {R"({"Client":{"SyncRequest":{"batch_size":4,"missing_seeds":[)" + seed + "]}}}", true, ""},
        {R"({"Client":{"SyncRequest":{"missing_seeds":[)" + seed + R"(],"batch_size":4,"extra":{"x":[1]}}}})",
         true, ""},
        {R"({"Client":{"SyncRequest":{"missing_seeds":[)" + seed + "]}}}", false,
         "missing field `batch_size`"},
        {R"({"Client":{"SyncRequest":{"missing_seeds":[],"batch_size":1,"batch_size":2}}})", false,
         "duplicate field `batch_size`"},
        {R"({"Client":{"SyncInventory":{"packet_seeds":[)" + seed_json(7, 31) + R"(],"batch_size":4}}})",
         false, "31"},
        {R"({"Client":{"SyncInventory":{"packet_seeds":[)" + seed_json(7, 33) + R"(],"batch_size":4}}})",
         false, "33"},
        {R"({"Client":{"SyncInventory":{"packet_seeds":[)" + seed_json(0, 31).substr(0, seed_json(0, 31).size() - 1) +
             R"(,256]],"batch_size":4}}})",
         false, "256"},
        {R"({"Client":{"SyncRequest":{"missing_seeds":[],"batch_size":4294967296}}})", false, ""},
        {R"({"Client":{"AnnounceListeningPort":65536}})", false, ""},
        {R"({"Client":{"AnnounceListeningPort":-1}})", false, ""},
        {R"({"Client":{"AnnounceListeningPort":7337.0}})", false, ""},
        {R"({"Client":{"PeerList":["example.com:7337"]}})", false, ""},
        {R"({"Client":{"PeerList":["[::1]:99999"]}})", false, ""},
        {R"({"Client":{"PeerList":["10.0.0.5\u0000junk:80"]}})", false, ""},
        {R"({"Client":{"Hello":1}})", false, "unknown variant `Hello`"},
        {R"({"Client":"PeerList"})", false, ""},
        {R"({"Client":{"Ping":null}})", false, ""},
        {R"({"Client":"Ping","Scrambled":1})", false, ""},
        {R"({"Client":{"Ping":null,"Pong":null}})", false, ""},
        {R"({"Client":"Ping"} x)", false, ""},
        {R"({"Client":"Ping"}{})", false, ""},
        {"", false, ""},
        {"\"Ping\"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 120));
        auto decoded = decode_network_message(c.json);
        EXPECT_EQ(decoded.ok(), c.ok);
        // The error is read only if decoding really failed; an unexpected success has already been
        // reported by the line above.
        if (!c.ok && !decoded.ok() && !c.error_part.empty()) {
            EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
        }
    }
}

TEST(WireCodec, FrameBodiesAreTriedAsEnvelopeThenLegacyClientThenLegacyPacket) {
    const auto packet = sample_packet(5, std::nullopt);
    const std::string pj = data::to_json(packet);

    auto kind = [](const DecodedFrame& f) { return f.index(); };
    // These numbers mirror the order of the alternatives in DecodedFrame, so reordering that
    // variant means changing them too.
    constexpr std::size_t kEnvelope = 0, kLegacyClient = 1, kLegacyPacket = 2, kUndecodable = 3;

    EXPECT_EQ(kind(decode_frame(R"({"Client":"Ping"})")), kEnvelope);
    EXPECT_EQ(kind(decode_frame(R"("Ping")")), kLegacyClient);
    EXPECT_EQ(kind(decode_frame(R"({"AnnounceListeningPort":9000})")), kLegacyClient);
    EXPECT_EQ(kind(decode_frame("")), kUndecodable);
    EXPECT_EQ(kind(decode_frame("{}")), kUndecodable);
    // A known envelope key with an unknown variant inside is not rescued by the legacy readings.
    EXPECT_EQ(kind(decode_frame(R"({"Client":"Nope"})")), kUndecodable);

    auto bare = decode_frame(pj);
    // Must be an ASSERT, since std::get below throws if another alternative is held.
    ASSERT_EQ(kind(bare), kLegacyPacket);
    EXPECT_EQ(std::get<LegacyPacket>(bare).packet, packet);

    // The envelope-only reading refuses both older forms.
    EXPECT_EQ(kind(decode_frame(R"("Ping")", false)), kUndecodable);
    EXPECT_EQ(kind(decode_frame(pj, false)), kUndecodable);
}

TEST(WireCodec, FourWorstCasePacketsFitOneFrame) {
    // Every data byte at three digits is the largest encoding a packet can have.
    std::vector<data::ScrambledMessage> packets(4);
    for (auto& p : packets) {
        p.sequence = 3;
        p.packet_seed.fill(255);
        p.chain_link.fill(255);
        p.data.fill(255);
        // The lowest 32-bit value, whose 11 characters are the longest an int32 can print. It is
        // written as a subtraction because 2147483648 does not fit an int.
        p.received_at = -2147483647 - 1;
    }
    std::string body = encode(Client{SyncResponse{packets, true}});
    EXPECT_LE(body.size(), kMaxFrameBytes);
    // A fifth identical packet must overflow the frame, which pins the limit from both sides: a
    // change to the packet size or to kMaxFrameBytes that alters how many fit fails here.
    packets.push_back(packets.back());
    EXPECT_GT(encode(Client{SyncResponse{packets, true}}).size(), kMaxFrameBytes);
}

TEST(FrameCodec, LengthHeaderAndSplitting) {
    struct Case {
        std::uint32_t length;
        std::size_t body_available;
        std::size_t expect_index;  // 0 need more, 1 too large, 2 frame
    };
    // Length 10000 is accepted and 10001 refused. The oversized cases supply no body, so the
    // refusal must come from the header alone, without waiting for more bytes.
    const std::vector<Case> cases = {
        {0, 0, 2},  {1, 0, 0},       {5, 5, 2},        {10000, 10000, 2},
        {10000, 9999, 0}, {10001, 0, 1}, {0xFFFFFFFFu, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto header = frame_header(c.length);
        EXPECT_EQ(frame_length(header), c.length);
        // The size is passed explicitly because the header usually contains zero bytes.
        std::string buffered(reinterpret_cast<const char*>(header.data()), header.size());
        buffered.append(c.body_available, 'x');
        buffered.append("tail");
        // For an incomplete body the tail is cut off again, otherwise its bytes would count as
        // body: 9999 plus 4 would complete a frame of 10000. With a complete body the tail stays,
        // to show that splitting stops at the stated length.
        if (c.body_available < c.length) buffered.resize(4 + c.body_available);
        auto split = split_frame(buffered);
        ASSERT_EQ(split.index(), c.expect_index);
        if (c.expect_index == 1) {
            EXPECT_EQ(std::get<FrameSplitTooLarge>(split).length, c.length);
        }
        if (c.expect_index == 2) {
            auto frame = std::get<FrameSplitFrame>(split);
            EXPECT_EQ(frame.body.size(), c.length);
            // The consumed count includes the 4-byte header, so a body of 5 consumes 9.
            EXPECT_EQ(frame.consumed, 4 + c.length);
        }
    }
    // The header is big-endian, most significant byte first.
    EXPECT_EQ(frame_header(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // The literal is split after \x02 because a hex escape would otherwise swallow the a and b as
    // further digits. The length 6 keeps the leading zero bytes.
    EXPECT_EQ(make_frame("ab"), std::string("\0\0\0\x02" "ab", 6));
    EXPECT_EQ(encode_frame(Client{Ping{}}), make_frame(R"({"Client":"Ping"})"));
    // Three bytes are less than a header, so the answer is that more are needed.
    EXPECT_EQ(split_frame("abc").index(), 0u);
}

}  // namespace
}  // namespace quorl::network::wire
