#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "network/wire/compact_codec.h"
#include "network/wire/features.h"
#include "network/wire/frame.h"

namespace quorl::network::wire {
namespace {

data::ScrambledMessage packet_of(std::uint8_t fill) {
    data::ScrambledMessage p;
    p.sequence = 3;
    p.packet_seed.fill(fill);
    p.chain_link.fill(static_cast<std::uint8_t>(fill ^ 0xFF));
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i + fill);
    return p;
}

data::Bytes32 seed_of(std::uint8_t fill) {
    data::Bytes32 s;
    s.fill(fill);
    return s;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

data::Fingerprint fingerprint_of(std::uint8_t fill) {
    data::Fingerprint f;
    f.fill(fill);
    return f;
}

// Every kind: the exact head of its bytes, its length, and the same value read back.
TEST(CompactCodec, EveryKindHasItsExactBytesAndReadsBack) {
    struct Case {
        CompactMessage message;
        std::string head_hex;  // the first bytes of the body
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {Features{1, 0x0102030405060708ULL, 1048576, {"compact", "x"}},
         "0001" "0001" "0102030405060708" "00100000" "02" "07636f6d70616374" "0178", 2 + 2 + 8 + 4 + 1 + 8 + 2},
        {Features{7, 0, 10000, {}}, "0001000700000000000000000000271000", 17},
        {SeedAnnounce{{seed_of(0xAB), seed_of(0x01)}}, "000200000002abababab", 6 + 64},
        {SeedFetch{{seed_of(0x11)}}, "00030000000111111111", 6 + 32},
        {NotFound{{}}, "000500000000", 6},
        {Packets{{packet_of(0x20)}}, "00040000000103" "2020", 6 + 577},
        {Packets{{packet_of(1), packet_of(2), packet_of(3)}}, "0004000000030301", 6 + 3 * 577},
        {Reconcile{}, "001000000000", 6},
        {Reconcile{{ReconcileRange{{seed_of(0), seed_of(0xFF)}, RangeMode::Fingerprint, 0x0102, fingerprint_of(7), {}},
                    ReconcileRange{{seed_of(1), seed_of(2)}, RangeMode::Seeds, 0, {}, {seed_of(1)}},
                    ReconcileRange{{seed_of(3), seed_of(3)}, RangeMode::Missing, 0, {}, {}}}},
         "001000000003" "0000", 6 + (65 + 24) + (65 + 4 + 32) + (65 + 4)},
        {AgedPackets{{AgedPacket{0x0102030405, packet_of(5)}}}, "001100000001" "0000000102030405" "03" "0505",
         6 + 8 + 577},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head_hex);
        const std::string body = encode_compact(c.message);
        EXPECT_EQ(body.size(), c.size);
        EXPECT_EQ(hex(body).substr(0, c.head_hex.size()), c.head_hex);
        EXPECT_TRUE(is_compact(body));
        auto back = decode_compact(body);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back.value(), c.message);
    }
    // A packet is its four fields back to back, in field order.
    const auto p = packet_of(0x42);
    const std::string body = encode_compact(Packets{{p}});
    EXPECT_EQ(static_cast<std::uint8_t>(body[6]), p.sequence);
    EXPECT_EQ(body.substr(7, 32), std::string(32, '\x42'));
    EXPECT_EQ(body.substr(39, 32), std::string(32, static_cast<char>(0x42 ^ 0xFF)));
    EXPECT_EQ(body.substr(71), std::string(reinterpret_cast<const char*>(p.data.data()), 512));
}

// Whatever a peer announces, a count is checked against the bytes present before anything is
// allocated, and a malformed body is refused, never half read.
TEST(CompactCodec, MalformedBodiesAreRefused) {
    const std::string one_seed = encode_compact(SeedAnnounce{{seed_of(1)}});
    const std::string one_packet = encode_compact(Packets{{packet_of(1)}});
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"json", R"({"Client":"Ping"})"},
        {"marker only", from_hex("00")},
        {"unknown kind", from_hex("00ff")},
        {"reconciliation kind not defined", from_hex("001200000000")},
        {"aged packet count past the bytes", from_hex("0011ffffffff") + std::string(585, '\1')},
        {"aged packet cut short", from_hex("001100000001") + std::string(584, '\1')},
        {"reconcile range count past the bytes", from_hex("0010ffffffff") + std::string(69, '\0')},
        {"reconcile range ends below its start", from_hex("001000000001") + std::string(32, '\2') +
                                                     std::string(32, '\1') + from_hex("0100000000")},
        {"reconcile unknown mode", from_hex("001000000001") + std::string(64, '\1') + from_hex("0300000000")},
        {"reconcile seed count past the bytes", from_hex("001000000001") + std::string(64, '\1') +
                                                    from_hex("01ffffffff") + std::string(32, '\1')},
        {"reconcile fingerprint cut short", from_hex("001000000001") + std::string(64, '\1') + from_hex("00") +
                                                std::string(23, '\1')},
        {"reconcile bytes after the ranges", from_hex("001000000001") + std::string(64, '\1') +
                                                 from_hex("0100000000") + "x"},
        {"no count", from_hex("0002")},
        {"short count", from_hex("0002000000")},
        {"count past the bytes", from_hex("0002ffffffff") + std::string(32, '\1')},
        {"count above the bytes by one", from_hex("000200000002") + std::string(32, '\1')},
        {"bytes after the list", one_seed + "x"},
        {"seed cut short", one_seed.substr(0, one_seed.size() - 1)},
        {"packet cut short", one_packet.substr(0, one_packet.size() - 1)},
        {"packet count past the bytes", from_hex("0004ffffffff") + std::string(577, '\1')},
        {"features truncated", from_hex("00010001000000000000000000002710")},
        {"features name cut short", from_hex("0001000100000000000000000000271001" "05616263")},
        {"features empty name", from_hex("0001000100000000000000000000271001" "00")},
        {"features name with a space", from_hex("0001000100000000000000000000271001" "026120")},
        {"features too many names", from_hex("0001000100000000000000000000271021") + std::string(33 * 2, '\1')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode_compact(c.body).ok());
    }
    // Later versions may append fields to Features: they are skipped, the rest is read.
    auto extended = decode_compact(encode_compact(Features{2, 9, 20000, {"compact"}}) + "later");
    ASSERT_TRUE(extended.ok()) << extended.error();
    EXPECT_EQ(std::get<Features>(extended.value()), (Features{2, 9, 20000, {"compact"}}));
}

// A link uses what both ends announced, and a larger frame only when both announced compact
// frames; the limit never leaves the described 10000 .. 1 MiB range whatever a peer claims.
TEST(CompactCodec, NegotiationKeepsTheIntersectionAndABoundedFrameLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> ours;
        std::vector<std::string> theirs;
        std::uint32_t their_limit;
        std::vector<std::string> common;
        std::uint32_t limit;
    };
    const std::vector<Case> cases = {
        {"both compact", {"compact", "announce-fetch"}, {"announce-fetch", "compact", "other"}, 1048576,
         {"compact", "announce-fetch"}, 1048576},
        {"theirs smaller", {"compact"}, {"compact"}, 50000, {"compact"}, 50000},
        {"theirs below the described limit", {"compact"}, {"compact"}, 100, {"compact"}, 10000},
        {"theirs above the bound", {"compact"}, {"compact"}, 0xFFFFFFFF, {"compact"}, 1048576},
        {"only they speak compact", {"announce-fetch"}, {"compact", "announce-fetch"}, 1048576,
         {"announce-fetch"}, 10000},
        {"nothing shared", {"compact"}, {}, 1048576, {}, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Features ours = local_features(1, c.ours);
        Features theirs = local_features(2, c.theirs);
        theirs.max_frame_bytes = c.their_limit;
        const LinkFeatures link = negotiate(ours, theirs);
        EXPECT_TRUE(link.negotiated);
        EXPECT_EQ(link.common, c.common);
        EXPECT_EQ(link.max_frame_bytes, c.limit);
        EXPECT_EQ(link.has(kFeatureCompact),
                  std::find(c.common.begin(), c.common.end(), "compact") != c.common.end());
    }
    EXPECT_FALSE(LinkFeatures{}.has(kFeatureCompact)) << "nothing is used before the peer announced";
}

TEST(CompactCodec, TheFrameLimitIsTheLinks) {
    const std::string body(20000, '\0');
    const std::string frame = make_frame(body);
    EXPECT_TRUE(std::holds_alternative<FrameSplitTooLarge>(split_frame(frame)));
    auto split = split_frame(frame, 20000);
    ASSERT_TRUE(std::holds_alternative<FrameSplitFrame>(split));
    EXPECT_EQ(std::get<FrameSplitFrame>(split).body.size(), 20000u);
    EXPECT_TRUE(std::holds_alternative<FrameSplitTooLarge>(split_frame(frame, 19999)));
}

}  // namespace
}  // namespace quorl::network::wire
