/*
 * Checks the JSON readers and writers of the API bodies from both directions. Literal texts go
 * into the readers, including ones that have to be refused, and the writers' output is compared
 * character for character. The packet-carrying bodies are then read back by the matching reader,
 * which shows that both sides agree. Packets and seeds come from deterministic helpers, so an
 * expected text can be built from the same values as the object under test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/scrambled_message.h"
#include "api/bodies.h"

namespace quorl::api {
namespace {

// Builds a packet that depends on the arguments alone. The chain link has to be filled before the
// seed is derived from it, and the cast to one byte would wrap index 256 back to 0.
data::ScrambledMessage sample_packet(std::uint8_t sequence, std::optional<std::int32_t> received_at) {
    data::ScrambledMessage packet;
    packet.sequence = sequence;
    packet.chain_link.fill(7);
    packet.packet_seed = data::derive_packet_seed(packet.chain_link, sequence);
    for (std::size_t i = 0; i < packet.data.size(); ++i) packet.data[i] = static_cast<std::uint8_t>(i);
    packet.received_at = received_at;
    return packet;
}

// A seed of 32 numbers 0, 1, ..., 30, `last`.
std::string seed_json(int last) {
    // The loop writes 0 to 30, each with a comma, and `last` closes the list without one, so
    // seed_json(31) spells the same 32 values as seed_bytes().
    std::string out = "[";
    for (int i = 0; i < 31; ++i) out += std::to_string(i) + ",";
    return out + std::to_string(last) + "]";
}

// Byte i holds i, so a byte that is dropped or moved shows up in the written text.
data::Bytes32 seed_bytes() {
    data::Bytes32 seed{};
    for (int i = 0; i < 32; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return seed;
}

// Each row pairs a text with the request it must give, or with nothing when the reader must refuse
// it.
TEST(ApiBodiesTest, SyncRequestReader) {
    struct Case {
        std::string json;
        std::optional<SyncRequest> expected;  // nothing: a parse error
    };
    // The rows sit on both sides of each range. since_timestamp is a signed 32-bit number:
    // -2147483648 passes, -2147483649 and 2147483648 fail. limit passes at 4294967295 and fails
    // one higher, as window_seconds does, while after_row reaches 18446744073709551615. For the
    // optional members null means the same as absent, but since_timestamp must be there and be a
    // number. An unknown member is skipped; a repeated since_timestamp, text after the object or a
    // top-level array is an error.
    std::vector<Case> cases = {
        {R"({"since_timestamp":5})", SyncRequest{5, std::nullopt}},
        {R"({"since_timestamp":5,"limit":null})", SyncRequest{5, std::nullopt}},
        {R"({"limit":100,"since_timestamp":0})", SyncRequest{0, 100}},
        {R"({"since_timestamp":-2147483648,"limit":4294967295})", SyncRequest{INT32_MIN, UINT32_MAX}},
        {R"( {"since_timestamp":1,"extra":{"a":[1,2]}} )", SyncRequest{1, std::nullopt}},
        {R"({"since_timestamp":0,"limit":9,"after_row":18446744073709551615})",
         SyncRequest{0, 9, std::nullopt, UINT64_MAX}},
        {R"({"since_timestamp":0,"after_row":null})", SyncRequest{0, std::nullopt}},
        {R"({"since_timestamp":0,"after_row":-1})", std::nullopt},
        {R"({"since_timestamp":0,"after_row":"7"})", std::nullopt},
        {R"({"since_timestamp":0,"after_row":0,"window_seconds":7800})", SyncRequest{0, std::nullopt, std::nullopt, 0, 7800}},
        {R"({"since_timestamp":0,"window_seconds":null})", SyncRequest{0, std::nullopt}},
        {R"({"since_timestamp":0,"window_seconds":-1})", std::nullopt},
        {R"({"since_timestamp":0,"window_seconds":4294967296})", std::nullopt},
        {R"({"limit":5})", std::nullopt},
        {R"({"since_timestamp":4294967296})", std::nullopt},
        {R"({"since_timestamp":2147483648})", std::nullopt},
        {R"({"since_timestamp":-2147483649})", std::nullopt},
        {R"({"since_timestamp":1.5})", std::nullopt},
        {R"({"since_timestamp":"5"})", std::nullopt},
        {R"({"since_timestamp":null})", std::nullopt},
        {R"({"since_timestamp":1,"since_timestamp":2})", std::nullopt},
        {R"({"since_timestamp":1,"limit":-1})", std::nullopt},
        {R"({"since_timestamp":1,"limit":4294967296})", std::nullopt},
        {R"({"since_timestamp":1} x)", std::nullopt},
        {R"([1])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto parsed = sync_request_from_json(c.json);
        // A mismatch ends the test here, because the branches below read value() or error()
        // according to the expected outcome.
        ASSERT_EQ(parsed.ok(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(parsed.value(), *c.expected);
        } else {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(ApiBodiesTest, ClientSideReaders) {
    // The first peer has its members in another order than the writer uses and a null
    // listening_addr; the second has no onion_address. Null and absent both become nullopt, while
    // an empty addr stays an empty string.
    const auto peers = peer_list_response_from_json(
        R"({"peers":[{"onion_address":"abc.onion","addr":"","listening_addr":null},)"
        R"({"addr":"1.2.3.4:7337","listening_addr":"1.2.3.4:7337","extra":1}]})");
    ASSERT_TRUE(peers.ok()) << peers.error();
    const std::vector<TorPeerInfo> expected_peers = {{"", std::nullopt, "abc.onion"},
                                                     {"1.2.3.4:7337", "1.2.3.4:7337", std::nullopt}};
    EXPECT_EQ(peers->peers, expected_peers);

    // In order: a peer without addr, an object where the list belongs, no list, the list given
    // twice, and a number as addr.
    for (const char* bad : {R"({"peers":[{"listening_addr":null}]})", R"({"peers":{}})", R"({})",
                            R"({"peers":[],"peers":[]})", R"({"peers":[{"addr":5}]})"}) {
        EXPECT_FALSE(peer_list_response_from_json(bad).ok()) << bad;
    }

    const auto submitted = submit_response_from_json(R"({"message":"Packet stored successfully","success":true})");
    // The members come in the reverse of the writer's order. Both are required, and success must
    // be a JSON boolean, so 1 is refused.
    ASSERT_TRUE(submitted.ok()) << submitted.error();
    EXPECT_EQ(submitted.value(), (SubmitResponse{true, "Packet stored successfully"}));
    EXPECT_FALSE(submit_response_from_json(R"({"success":true})").ok());
    EXPECT_FALSE(submit_response_from_json(R"({"success":1,"message":""})").ok());
}

TEST(ApiBodiesTest, WritersAreCompactOrderedAndReadBack) {
    // Exact comparison fixes the member order and the absence of spaces. An absent limit is
    // written as null, whereas an absent after_seed, after_row or window_seconds is left out
    // altogether.
    EXPECT_EQ(to_json(SyncRequest{0, 100}), R"({"since_timestamp":0,"limit":100})");
    EXPECT_EQ(to_json(SyncRequest{-3, std::nullopt}), R"({"since_timestamp":-3,"limit":null})");
    EXPECT_EQ(to_json(SyncRequest{4, 100, seed_bytes()}),
              R"({"since_timestamp":4,"limit":100,"after_seed":)" + seed_json(31) + "}");
    EXPECT_EQ(to_json(SyncRequest{0, 100, std::nullopt, 42}), R"({"since_timestamp":0,"limit":100,"after_row":42})");
    // Row 0 is a real position, not a sign of absence, so it has to appear in the text.
    EXPECT_EQ(to_json(SyncRequest{0, 100, std::nullopt, 0, 7800}),
              R"({"since_timestamp":0,"limit":100,"after_row":0,"window_seconds":7800})");
    // The message holds real quotes and a real line feed; the raw string on the expected side
    // holds their backslash escapes.
    EXPECT_EQ(to_json(SubmitResponse{false, "Storage failed: \"x\"\n"}),
              R"({"success":false,"message":"Storage failed: \"x\"\n"})");
    EXPECT_EQ(to_json(PeerListResponse{}), R"({"peers":[]})");
    EXPECT_EQ(to_json(PeerListResponse{{{"", std::nullopt, "a.onion"}, {"h", "l", std::nullopt}}}),
              R"({"peers":[{"addr":"","listening_addr":null,"onion_address":"a.onion"},)"
              R"({"addr":"h","listening_addr":"l","onion_address":null}]})");

    // One packet has a received_at and the other has none, so the trip there and back covers both
    // forms.
    const auto first = sample_packet(0, 17);
    const auto second = sample_packet(3, std::nullopt);
    SyncResponse sync{{first, second}, 2};
    const std::string sync_json = to_json(sync);
    EXPECT_EQ(sync_json, "{\"packets\":[" + data::to_json(first) + "," + data::to_json(second) +
                             "],\"total_count\":2}");
    const auto sync_back = sync_response_from_json(sync_json);
    ASSERT_TRUE(sync_back.ok()) << sync_back.error();
    EXPECT_EQ(sync_back->packets, sync.packets);
    EXPECT_EQ(sync_back->total_count, 2u);
    EXPECT_EQ(sync_back->last_row, std::nullopt);
    // An absent last_row is left out of the text above and reads back as nullopt; here 77 has to
    // survive, and below 0 must still be written.
    const auto by_row = sync_response_from_json(to_json(SyncResponse{{first}, 1, 77}));
    ASSERT_TRUE(by_row.ok()) << by_row.error();
    EXPECT_EQ(by_row->last_row, 77u);
    EXPECT_EQ(to_json(SyncResponse{{}, 0, 0}), R"({"packets":[],"total_count":0,"last_row":0})");
    EXPECT_FALSE(sync_response_from_json(R"({"packets":[],"total_count":0,"last_row":-1})").ok());

    const std::string submit_json = to_json(SubmitRequest{first});
    EXPECT_EQ(submit_json, "{\"packet\":" + data::to_json(first) + "}");
    const auto submit_back = submit_request_from_json(submit_json);
    ASSERT_TRUE(submit_back.ok()) << submit_back.error();
    EXPECT_EQ(submit_back->packet, first);

    // A broken packet inside a body is an error of the body.
    EXPECT_FALSE(submit_request_from_json(R"({"packet":{"sequence":0}})").ok());
    EXPECT_FALSE(sync_response_from_json(R"({"packets":[1],"total_count":1})").ok());
}

}  // namespace
}  // namespace quorl::api
