#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "network/links/outgoing_link.h"
#include "network/tls/tls_config.h"
#include "network/wire/compact_codec.h"
#include "network/wire/features.h"
#include "network/node_harness.h"

namespace quorl::network::testing {
namespace {

// The compact Features frames among what a peer received.
std::vector<wire::Features> features_in(const TestPeer& peer) {
    std::vector<wire::Features> out;
    for (const auto& frame : peer.frames()) {
        if (!wire::is_compact(frame)) continue;
        auto m = wire::decode_compact(frame);
        if (m && std::holds_alternative<wire::Features>(m.value())) out.push_back(std::get<wire::Features>(m.value()));
    }
    return out;
}

// Records what the self-link hook heard.
struct SelfLinks {
    std::mutex mutex;
    std::vector<std::pair<SocketAddress, LinkKind>> seen;
    std::function<void(NodeSettings&)> install() {
        return [this](NodeSettings& s) {
            s.on_self_link = [this](const SocketAddress& remote, LinkKind kind) {
                std::lock_guard lock(mutex);
                seen.emplace_back(remote, kind);
            };
        };
    }
    std::vector<std::pair<SocketAddress, LinkKind>> get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// An accepted link announces what the node speaks once its peer shows it keeps the link, and
// before anything else it sends unasked; a peer that only asks for peers reads its PeerList
// first, as a peer that speaks only JSON expects.
TEST(LinkFeatures, AnAcceptedLinkAnnouncesOnceItIsPersistent) {
    TestNode node;
    {
        TestPeer asker(node.port(), true, 0, false);
        asker.send(wire::Client{wire::RequestPeers{}});
        ASSERT_TRUE(asker.wait_frames(1));
        auto first = wire::decode_network_message(asker.frames().front());
        ASSERT_TRUE(first.ok()) << "the first frame must be the PeerList a JSON peer reads";
        EXPECT_TRUE(features_in(asker).empty());
    }
    TestPeer peer(node.port(), true, 0, false);
    peer.send(wire::Client{wire::Ping{}});
    ASSERT_TRUE(peer.wait_frames(2));
    std::this_thread::sleep_for(100ms);
    const auto announced = features_in(peer);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_TRUE(wire::is_compact(peer.frames().front())) << "features come first";
    EXPECT_EQ(announced[0].version, wire::kFeaturesVersion);
    EXPECT_EQ(announced[0].max_frame_bytes, wire::kMaxNegotiatedFrameBytes);
    EXPECT_EQ(announced[0].names, wire::supported_feature_names());
    EXPECT_NE(announced[0].node_nonce, 0u);
    // A second node draws its own nonce.
    TestNode other;
    TestPeer peer2(other.port(), true, 0, false);
    peer2.send(wire::Client{wire::Ping{}});
    ASSERT_TRUE(eventually([&] { return !features_in(peer2).empty(); }));
    EXPECT_NE(features_in(peer2)[0].node_nonce, announced[0].node_nonce);
}

// A node that announces nothing speaks the described protocol only: no compact frame at all.
TEST(LinkFeatures, ANodeWithoutFeaturesSendsNoCompactFrame) {
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, {}, kMaxHandshakesPerAddress,
                  [](NodeSettings& s) { s.features.reset(); });
    TestPeer peer(node.port(), true, 0, false);
    peer.send(wire::Client{wire::Ping{}});
    ASSERT_TRUE(peer.barrier());
    for (const auto& frame : peer.frames()) EXPECT_FALSE(wire::is_compact(frame));
}

// The frame limit grows only on a link where both ends announced compact frames; elsewhere a
// length above 10000 still ends the link.
TEST(LinkFeatures, ALargerFrameIsReadOnlyAfterBothAnnouncedIt) {
    // 400 seeds: 12806 bytes, over the described limit.
    wire::SeedAnnounce big;
    big.seeds.resize(400);
    const std::string body = wire::encode_compact(big);
    ASSERT_GT(body.size(), kMaxFrameBytes);
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> names;  // what the peer announces, if anything
        bool kept;
    };
    const std::vector<Case> cases = {
        {"peer announced compact", std::vector<std::string>{"compact"}, true},
        {"peer announced other features", std::vector<std::string>{"something-else"}, false},
        {"peer announced nothing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestNode node;
        TestPeer peer(node.port(), true, 0, false);
        if (c.names) peer.send_raw(wire::encode_compact(wire::local_features(77, *c.names)));
        peer.send(wire::Client{wire::Ping{}});
        ASSERT_TRUE(peer.barrier());
        peer.send_raw(body);
        if (c.kept) {
            EXPECT_TRUE(peer.barrier());
            EXPECT_FALSE(peer.closed());
        } else {
            EXPECT_TRUE(eventually([&] { return peer.closed(); }));
        }
    }
}

// A peer that announces the node's own nonce is the node itself: the link ends at once and the
// hook hears of it, on the accepting side with the peer's address.
TEST(LinkFeatures, ALinkThatLeadsBackToTheNodeEnds) {
    SelfLinks hook;
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, {}, kMaxHandshakesPerAddress,
                  hook.install());
    TestPeer peer(node.port(), true, 0, false);
    peer.send(wire::Client{wire::Ping{}});
    ASSERT_TRUE(eventually([&] { return !features_in(peer).empty(); }));
    peer.send_raw(wire::encode_compact(features_in(peer).front()));  // its own nonce back
    EXPECT_TRUE(eventually([&] { return peer.closed(); }));
    EXPECT_TRUE(eventually([&] { return node.server->peers()->size() == 0; }));
    auto seen = hook.get();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, peer.local());
    EXPECT_EQ(seen[0].second, LinkKind::Accepted);

    // Another nonce is another node: the link stays.
    TestPeer stranger(node.port(), true, 0, false);
    wire::Features other = features_in(peer).front();
    other.node_nonce ^= 1;
    stranger.send_raw(wire::encode_compact(other));
    stranger.send(wire::Client{wire::Ping{}});
    EXPECT_TRUE(stranger.barrier());
    EXPECT_FALSE(stranger.closed());
    EXPECT_EQ(hook.get().size(), 1u);
}

// A node that dials its own listening address finds out and keeps no such link; the outgoing
// side reports the address it dialled.
TEST(LinkFeatures, ANodeThatDialsItselfKeepsNoLink) {
    SelfLinks hook;
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, {}, kMaxHandshakesPerAddress,
                  hook.install());
    const SocketAddress own{asio::ip::make_address("127.0.0.1"), node.port()};
    spawn_persistent_connection(runtime::io().get_executor(), own,
                                PersistentLinkSettings{client_tls_config(), node.port(), node.server->link_context(), nullptr});
    ASSERT_TRUE(eventually([&] {
        auto seen = hook.get();
        return std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
            return s.second == LinkKind::Outgoing && s.first == own;
        });
    }, 30s));  // a TLS handshake with itself, on a loaded machine under the sanitizers
    EXPECT_TRUE(eventually([&] { return node.server->peers()->size() == 0; }, 30s));
}

}  // namespace
}  // namespace quorl::network::testing
