// Address traffic a peer can push at a node stays small, and never brings the node its own
// address: peer lists taken in only as answers (or one unasked now and then), one peer list
// answered per link and interval, one announced listening address per link.

#include <gtest/gtest.h>

#include "network/node_harness.h"
#include "network/peers/address_book.h"

namespace quorl::network::testing {
namespace {

asio::ip::tcp::endpoint endpoint_of(const std::string& text) { return *parse_socket_address(text).endpoint; }

struct NodeWithBook {
    std::shared_ptr<AddressBook> book = std::make_shared<AddressBook>(AddressBook::Key{});
    TestNode node{100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, {}, kMaxHandshakesPerAddress,
                  [this](NodeSettings& settings) { settings.address_book = book; }};
};

// A node that is told its own address, plainly or IPv4-mapped, never takes it in: it has
// nothing to dial itself with.
TEST(AddressTraffic, ANodeToldItsOwnAddressNeverTakesItIn) {
    NodeWithBook n;
    TestPeer peer(n.node.port(), true, 0, true, "127.0.4.1");
    const std::string port = std::to_string(n.node.port());
    const auto other = endpoint_of("127.0.9.9:4242");
    peer.send(wire::Client{wire::PeerList{{endpoint_of("127.0.0.1:" + port), endpoint_of("[::ffff:127.0.0.1]:" + port),
                                            endpoint_of("[::ffff:127.0.0.1]:" + port), other}}});
    ASSERT_TRUE(peer.barrier());
    ASSERT_TRUE(eventually([&] { return n.book->find(other).has_value(); }));
    for (const auto& own : {"127.0.0.1:", "[::ffff:127.0.0.1]:"}) {
        EXPECT_FALSE(n.book->find(endpoint_of(own + port))) << own;
    }
}

// The answer to the node's own request is taken in, then one unasked list, then nothing more
// within the interval.
TEST(AddressTraffic, UnaskedPeerListsAreTakenInAtASmallRate) {
    NodeWithBook n;
    TestPeer peer(n.node.port(), true, 0, true, "127.0.4.1");
    const auto answer = endpoint_of("198.51.100.1:7337");
    const auto unasked = endpoint_of("198.51.100.2:7337");
    const auto flood = endpoint_of("198.51.100.3:7337");
    for (const auto& a : {answer, unasked, flood}) {
        peer.send(wire::Client{wire::PeerList{{a}}});
        ASSERT_TRUE(peer.barrier());
    }
    EXPECT_TRUE(n.book->find(answer));
    EXPECT_TRUE(n.book->find(unasked));
    EXPECT_FALSE(n.book->find(flood));
}

// Requests for peers are answered once per interval on a link, from the book, and the asker's
// own listening address is not in the answer.
TEST(AddressTraffic, PeerRequestsAreAnsweredOncePerIntervalFromTheBook) {
    NodeWithBook n;
    const auto listed = endpoint_of("198.51.100.7:7337");
    n.book->add(listed, endpoint_of("203.0.113.1:7337"));
    n.book->add(endpoint_of("127.0.4.1:7337"), endpoint_of("203.0.113.1:7337"));
    TestPeer peer(n.node.port(), true, 0, true, "127.0.4.1");
    peer.send(wire::Client{wire::AnnounceListeningPort{7337}});
    for (int i = 0; i < 5; ++i) peer.send(wire::Client{wire::RequestPeers{}});
    ASSERT_TRUE(peer.barrier());
    std::size_t lists = 0;
    for (const auto& m : peer.messages()) {
        auto* client = std::get_if<wire::Client>(&m);
        auto* list = client ? std::get_if<wire::PeerList>(&client->message) : nullptr;
        if (list == nullptr) continue;
        ++lists;
        EXPECT_EQ(list->peers, std::vector<asio::ip::tcp::endpoint>{listed});
    }
    EXPECT_EQ(lists, 1u);
}

// One host announcing itself on 500 ports over its link leaves one entry in the book.
TEST(AddressTraffic, AnnouncingManyPortsLeavesOneEntry) {
    NodeWithBook n;
    TestPeer peer(n.node.port(), true, 0, true, "127.0.4.1");
    for (std::uint16_t p = 5000; p < 5500; ++p) peer.send(wire::Client{wire::AnnounceListeningPort{p}});
    ASSERT_TRUE(peer.barrier());
    std::size_t from_host = 0;
    for (const auto& e : n.book->entries()) from_host += e.addr.address() == asio::ip::make_address("127.0.4.1");
    EXPECT_EQ(from_host, 1u);
}

}  // namespace
}  // namespace quorl::network::testing
