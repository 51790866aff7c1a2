#include <gtest/gtest.h>

#include <algorithm>

#include "network/links/outgoing_link.h"
#include "network/relay/fetch_table.h"
#include "network/relay/intake.h"
#include "network/relay/link_relay.h"
#include "network/tls/tls_config.h"
#include "network/wire/compact_codec.h"
#include "network/wire/features.h"
#include "network/node_harness.h"
#include "support/run_async.h"

namespace quorl::network::testing {
namespace {

// The compact messages of one kind among what a peer received.
template <class T>
std::vector<T> compact_in(const TestPeer& peer) {
    std::vector<T> out;
    for (const auto& frame : peer.frames()) {
        if (!wire::is_compact(frame)) continue;
        auto m = wire::decode_compact(frame);
        if (m && std::holds_alternative<T>(m.value())) out.push_back(std::get<T>(m.value()));
    }
    return out;
}

template <class T>
std::vector<data::Bytes32> seeds_in(const TestPeer& peer) {
    std::vector<data::Bytes32> out;
    for (const auto& m : compact_in<T>(peer)) out.insert(out.end(), m.seeds.begin(), m.seeds.end());
    return out;
}

std::size_t scrambled_in(const TestPeer& peer) {
    std::size_t n = 0;
    for (const auto& m : peer.messages()) n += std::holds_alternative<wire::Scrambled>(m);
    return n;
}

// A peer that speaks like a Quorl node with announce-then-fetch: announces it, then shows it
// keeps the link. What came before the Pong is forgotten.
std::unique_ptr<TestPeer> quorl_peer(std::uint16_t port, std::uint64_t nonce,
                                     std::vector<std::string> names = wire::supported_feature_names()) {
    auto peer = std::make_unique<TestPeer>(port, true, 0, false);
    auto features = wire::local_features(nonce, std::move(names));
    // The test peer reads frames up to the described limit only: answers must respect it.
    features.max_frame_bytes = kMaxFrameBytes;
    peer->send_raw(wire::encode_compact(features));
    EXPECT_TRUE(peer->barrier());
    return peer;
}

void submit(TestNode& node, const data::ScrambledMessage& packet) {
    auto result = quorl::testing::run_async(submit_to_intake(node.server->intake(), packet, IntakeSource::Submit));
    ASSERT_EQ(result.outcome, IntakeOutcome::Stored);
}

// A node relays new packets to a Quorl peer as seeds in short batches, and to a JSON peer in
// full as before; each Quorl peer fetches what it lacks and gets every packet it asks for once.
TEST(AnnounceFetch, QuorlPeersGetSeedsAndJsonPeersGetPackets) {
    TestNode node;
    auto quorl = quorl_peer(node.port(), 11);
    TestPeer json(node.port());
    std::vector<data::Bytes32> seeds;
    for (std::uint32_t n = 0; n < 40; ++n) {
        auto p = make_packet(100 + n);
        seeds.push_back(p.packet_seed);
        submit(node, p);
    }
    ASSERT_TRUE(eventually([&] { return seeds_in<wire::SeedAnnounce>(*quorl).size() >= seeds.size(); }));
    auto announced = seeds_in<wire::SeedAnnounce>(*quorl);
    std::sort(announced.begin(), announced.end());
    auto expected = seeds;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(announced, expected) << "every new seed, once";
    EXPECT_LT(compact_in<wire::SeedAnnounce>(*quorl).size(), seeds.size()) << "announcements go in batches";
    EXPECT_EQ(scrambled_in(*quorl), 0u);
    EXPECT_TRUE(eventually([&] { return scrambled_in(json) == seeds.size(); }));

    // The Quorl peer fetches half, one unknown seed and a seed twice.
    std::vector<data::Bytes32> ask(seeds.begin(), seeds.begin() + 20);
    data::Bytes32 unknown{};
    unknown.fill(0xEE);
    ask.push_back(unknown);
    ask.push_back(seeds[0]);
    quorl->send_raw(wire::encode_compact(wire::SeedFetch{ask}));
    ASSERT_TRUE(eventually([&] { return !compact_in<wire::NotFound>(*quorl).empty(); }));
    quorl->send_raw(wire::encode_compact(wire::SeedFetch{{seeds[1]}}));  // again: never twice per link
    ASSERT_TRUE(quorl->barrier());
    std::vector<data::ScrambledMessage> got;
    for (const auto& m : compact_in<wire::Packets>(*quorl)) got.insert(got.end(), m.packets.begin(), m.packets.end());
    ASSERT_EQ(got.size(), 20u);
    EXPECT_GT(compact_in<wire::Packets>(*quorl).size(), 1u) << "20 packets do not fit one 10000-byte frame";
    for (const auto& p : got) {
        auto it = std::find(seeds.begin(), seeds.end(), p.packet_seed);
        ASSERT_NE(it, seeds.end());
        auto original = make_packet(100 + static_cast<std::uint32_t>(it - seeds.begin()));
        EXPECT_EQ(p, original) << "the packet as stored, without received_at";
    }
    EXPECT_EQ(seeds_in<wire::NotFound>(*quorl), std::vector<data::Bytes32>{unknown});
}

// A new packet reaches each peer in the form both ends agreed on: as JSON when the peer
// announced nothing, as a compact frame with compact frames alone, as a seed with
// announce-fetch.
TEST(AnnounceFetch, EachPeerGetsTheRelayFormBothEndsAgreedOn) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> names;
        std::size_t json, packets, seeds;
    };
    const std::vector<Case> cases = {
        {"nothing announced", std::nullopt, 1, 0, 0},
        {"compact", std::vector<std::string>{"compact"}, 0, 1, 0},
        {"announce-fetch without compact", std::vector<std::string>{"announce-fetch"}, 1, 0, 0},
        {"compact and announce-fetch", wire::supported_feature_names(), 0, 0, 1},
    };
    std::uint32_t n = 800;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestNode node;
        auto peer = c.names ? quorl_peer(node.port(), 51, *c.names) : std::make_unique<TestPeer>(node.port());
        const auto packet = make_packet(n++);
        submit(node, packet);
        std::this_thread::sleep_for(kAnnounceDelayMax + 200ms);
        ASSERT_TRUE(peer->barrier());
        EXPECT_EQ(scrambled_in(*peer), c.json);
        EXPECT_EQ(compact_in<wire::Packets>(*peer).size(), c.packets);
        EXPECT_EQ(seeds_in<wire::SeedAnnounce>(*peer).size(), c.seeds);
        if (c.packets == 1) {
            EXPECT_EQ(compact_in<wire::Packets>(*peer)[0].packets, std::vector<data::ScrambledMessage>{packet});
        }
    }
}

// A seed announced by two links is fetched from one; the other is asked only when the first
// says it has not got it (or does not deliver in time), and what arrives is stored and then
// announced onwards, never back to a link that announced it.
TEST(AnnounceFetch, ASeedIsFetchedFromOneLinkThenTheNext) {
    TestNode node;
    auto first = quorl_peer(node.port(), 21);
    auto second = quorl_peer(node.port(), 22);
    auto third = quorl_peer(node.port(), 23);
    const auto packet = make_packet(500);
    first->send_raw(wire::encode_compact(wire::SeedAnnounce{{packet.packet_seed}}));
    ASSERT_TRUE(first->barrier());
    second->send_raw(wire::encode_compact(wire::SeedAnnounce{{packet.packet_seed}}));
    ASSERT_TRUE(second->barrier());
    ASSERT_TRUE(eventually([&] { return !seeds_in<wire::SeedFetch>(*first).empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(seeds_in<wire::SeedFetch>(*second).empty()) << "one link at a time";

    first->send_raw(wire::encode_compact(wire::NotFound{{packet.packet_seed}}));
    ASSERT_TRUE(eventually([&] { return !seeds_in<wire::SeedFetch>(*second).empty(); }));
    second->send_raw(wire::encode_compact(wire::Packets{{packet}}));
    ASSERT_TRUE(eventually([&] { return node.stored_seeds().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return !seeds_in<wire::SeedAnnounce>(*third).empty(); }));
    EXPECT_EQ(seeds_in<wire::SeedAnnounce>(*third), std::vector<data::Bytes32>{packet.packet_seed});
    std::this_thread::sleep_for(kAnnounceDelayMax + 200ms);
    EXPECT_TRUE(seeds_in<wire::SeedAnnounce>(*first).empty()) << "announced back to a link that has it";
    EXPECT_TRUE(seeds_in<wire::SeedAnnounce>(*second).empty());
    EXPECT_EQ(node.server->link_context().fetches->size(), 0u);
}

// A link that announces and never delivers is passed over after the fetch timeout.
TEST(AnnounceFetch, ASilentSourceIsPassedOverAfterTheTimeout) {
    TestNode node;
    auto silent = quorl_peer(node.port(), 31);
    auto other = quorl_peer(node.port(), 32);
    const auto packet = make_packet(600);
    silent->send_raw(wire::encode_compact(wire::SeedAnnounce{{packet.packet_seed}}));
    ASSERT_TRUE(silent->barrier());
    other->send_raw(wire::encode_compact(wire::SeedAnnounce{{packet.packet_seed}}));
    ASSERT_TRUE(eventually([&] { return !seeds_in<wire::SeedFetch>(*silent).empty(); }));
    ASSERT_TRUE(eventually([&] { return !seeds_in<wire::SeedFetch>(*other).empty(); }, kFetchTimeout + 3s));
    other->send_raw(wire::encode_compact(wire::Packets{{packet}}));
    EXPECT_TRUE(eventually([&] { return node.stored_seeds().size() == 1; }));
}

// A packet the node holds is not fetched, whether the filter or the store says so; a packet
// that arrives again costs the intake nothing but a lookup in the filter.
TEST(AnnounceFetch, HeldPacketsAreNotFetched) {
    TestNode node;
    const auto recent = make_packet(700);
    submit(node, recent);
    const auto old = make_packet(701);
    ASSERT_TRUE(node.store(old));  // in the store, not in the filter
    auto peer = quorl_peer(node.port(), 41);
    peer->send_raw(wire::encode_compact(wire::SeedAnnounce{{recent.packet_seed, old.packet_seed}}));
    ASSERT_TRUE(peer->barrier());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(seeds_in<wire::SeedFetch>(*peer).empty());
}

}  // namespace
}  // namespace quorl::network::testing
