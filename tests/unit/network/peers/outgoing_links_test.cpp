// What an outgoing link's course tells the address book: only a Pong makes an address good,
// and a link that never answered counts as a failure.

#include "network/peers/outgoing_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/socket_address.h"
#include "util/unix_time.h"

namespace quorl::network {
namespace {

using Endpoint = boost::asio::ip::tcp::endpoint;

Endpoint endpoint_at(const std::string& text) { return *parse_socket_address(text).endpoint; }

TEST(OutgoingLinks, OnlyAnAnsweredPingMakesAnAddressGood) {
    // Steps: "b" begin, "e" TLS done, "a" Pong, "x" ended.
    struct Case {
        const char* steps;
        bool tried;
        std::uint32_t failures;
    };
    const std::vector<Case> cases = {
        {"bx", false, 1},     // never connected
        {"bex", false, 1},    // a TLS server that never spoke the protocol
        {"bea", true, 0},     // answered and still up
        {"beax", true, 1},    // answered, then gone within a minute: a failure after all
    };
    const Endpoint peer = endpoint_at("198.51.100.9:7337");
    for (const auto& c : cases) {
        auto book = std::make_shared<AddressBook>(AddressBook::Key{});
        // The node reached someone before: failures count.
        book->mark_good(endpoint_at("203.0.113.1:7337"), unix_seconds_now() - 10);
        ASSERT_TRUE(book->add(peer, endpoint_at("192.0.2.1:7337")));
        OutgoingLinks links(book);
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
                case 'b': ASSERT_TRUE(links.begin(peer)); break;
                case 'e': links.established(peer); break;
                case 'a': links.answered(peer); break;
                case 'x': links.ended(peer); break;
            }
        }
        auto entry = book->find(peer);
        ASSERT_TRUE(entry) << c.steps;
        EXPECT_EQ(entry->tried, c.tried) << c.steps;
        EXPECT_EQ(entry->failures, c.failures) << c.steps;
    }
}

// Never two outgoing links to one host: another port, or the IPv4-mapped form, is refused while
// a dial or link to it runs, and allowed once that ended.
TEST(OutgoingLinks, OneLinkPerHost) {
    struct Case {
        const char* second;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"198.51.100.9:7337", false},
        {"198.51.100.9:7338", false},
        {"[::ffff:198.51.100.9]:9000", false},
        {"198.51.100.10:7337", true},
        {"[2001:db8::9]:7337", true},
    };
    const Endpoint first = endpoint_at("198.51.100.9:7337");
    for (const auto& c : cases) {
        OutgoingLinks links;
        ASSERT_TRUE(links.begin(first));
        links.established(first);
        EXPECT_EQ(links.begin(endpoint_at(c.second)), c.allowed) << c.second;
        links.ended(first);
        if (!c.allowed) {
            EXPECT_TRUE(links.begin(endpoint_at(c.second))) << c.second;
        }
    }
}

// The anchors (the peers dialled first after a restart) are the block-relay links that are up:
// never a full-relay peer, whom what others said helped choose, nor a dial still under way.
// Each kind is counted on its own, while one host still takes one link of either kind.
TEST(OutgoingLinks, AnchorsAreTheBlockRelayLinksThatAreUp) {
    struct Link {
        const char* addr;
        OutgoingKind kind;
        bool up;
    };
    const std::vector<Link> links = {
        {"198.51.100.1:7337", OutgoingKind::FullRelay, true},
        {"198.51.100.2:7337", OutgoingKind::FullRelay, false},
        {"203.0.113.1:7337", OutgoingKind::BlockRelay, true},
        {"203.0.113.2:7337", OutgoingKind::BlockRelay, false},
        {"192.0.2.1:7337", OutgoingKind::BlockRelay, true},
    };
    OutgoingLinks outgoing;
    for (const auto& l : links) {
        ASSERT_TRUE(outgoing.begin(endpoint_at(l.addr), l.kind)) << l.addr;
        if (l.up) outgoing.established(endpoint_at(l.addr));
    }
    EXPECT_EQ(outgoing.anchors(), (std::vector<Endpoint>{endpoint_at("192.0.2.1:7337"), endpoint_at("203.0.113.1:7337")}));
    EXPECT_EQ(outgoing.count(OutgoingKind::FullRelay), 2u);
    EXPECT_EQ(outgoing.count(OutgoingKind::BlockRelay), 3u);
    EXPECT_FALSE(outgoing.begin(endpoint_at("198.51.100.1:9000"), OutgoingKind::BlockRelay));
    outgoing.ended(endpoint_at("192.0.2.1:7337"));
    EXPECT_EQ(outgoing.anchors(), std::vector<Endpoint>{endpoint_at("203.0.113.1:7337")});
}

}  // namespace
}  // namespace quorl::network
