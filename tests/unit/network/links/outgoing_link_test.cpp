#include "network/links/outgoing_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "network/tls/tls_config.h"
#include "network/node_harness.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace quorl::network::testing {
namespace {

using quorl::testing::LogCapture;

PersistentLinkSettings settings_for(const TestNode& node) {
    return PersistentLinkSettings{client_tls_config(), node.port(), node.server->link_context(), nullptr};
}

asio::ip::tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

std::size_t count(const LogCapture& log, const std::string& prefix) {
    auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.rfind(prefix, 0) == 0;
    }));
}

// Three nodes in a line, A <- B <- C (each connecting to the next): a packet handed to any of
// them reaches the other two, and crosses each link once, never back.
TEST(PersistentLink, PacketsCrossALineOfNodesOncePerLink) {
    TestNode a, b, c;
    LogCapture server_log(log::kNetworkServer);
    spawn_persistent_connection(runtime::io().get_executor(), loopback(a.port()), settings_for(b));
    spawn_persistent_connection(runtime::io().get_executor(), loopback(b.port()), settings_for(c));
    ASSERT_TRUE(eventually([&] { return a.server->peers()->size() == 1 && b.server->peers()->size() == 2 &&
                                        c.server->peers()->size() == 1; }));

    TestNode* nodes[] = {&a, &b, &c};
    for (std::uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        auto packet = make_packet(1000 + n);
        std::size_t received_before = count(server_log, "Received scrambled message from ");
        TestPeer injector(nodes[n]->port());
        injector.send(wire::Scrambled{packet});
        for (auto* node : nodes) {
            EXPECT_TRUE(eventually([&] {
                auto seeds = node->stored_seeds();
                return std::count(seeds.begin(), seeds.end(), packet.packet_seed) == 1;
            }));
        }
        // One arrival from the injector, then one per link of the line (two links).
        EXPECT_TRUE(eventually([&] { return count(server_log, "Received scrambled message from ") >= received_before + 3; }));
        std::this_thread::sleep_for(200ms);  // room for an echo, were there one
        EXPECT_EQ(count(server_log, "Received scrambled message from "), received_before + 3);
        for (const auto& message : injector.messages()) {
            EXPECT_FALSE(std::holds_alternative<wire::Scrambled>(message)) << "relayed back to its sender";
        }
    }
}

// The connecting side offers what it stored itself, even to a peer that offers nothing: the
// link's catch-up in both directions is in LinkCatchUp.
TEST(PersistentLink, TheConnectingSideOffersWhatItStored) {
    TestNode seed;  // offers nothing of its own
    TestNode newcomer;
    for (std::uint32_t n = 0; n < 10; ++n) ASSERT_TRUE(newcomer.store(make_packet(n)));
    spawn_persistent_connection(runtime::io().get_executor(), loopback(seed.port()), settings_for(newcomer));
    EXPECT_TRUE(eventually([&] { return seed.stored_seeds().size() == 10; }, 20000ms));
}

// How the far side ends the link decides what the task reports: an end of stream where a
// length is due is a normal close, an oversized length is only a warning, and a body cut short
// is a lost connection.
TEST(PersistentLink, EndsAreReportedByWhereTheStreamStops) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> announced;  // a length header the peer sends, if any
        spdlog::level::level_enum level;
        std::string expected;  // after "<prefix> <address>"
        std::string prefix;
        bool lost;
    };
    const Case cases[] = {
        {"end of stream", std::nullopt, spdlog::level::info, " closed", "Persistent connection to", false},
        {"oversized", kMaxFrameBytes + 1, spdlog::level::warn, "", "Received oversized message from", false},
        {"short body", 100, spdlog::level::warn, ": ", "Lost persistent connection to", true},
    };
    RuntimeThreads::ensure();
    TestNode local;
    LogCapture client_log(log::kNetworkClient);  // one capture: links of earlier cases may still log
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, loopback(0));
        std::thread server([&] {
            asio::ip::tcp::socket socket(io);
            acceptor.accept(socket);
            auto tls = server_tls_config(shared_identity());
            asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls);
            stream.handshake(asio::ssl::stream_base::server);
            // Take the link's two first frames, so that nothing unread turns our close into a
            // reset that fails the client's writes instead of its read.
            for (int i = 0; i < 2; ++i) {
                std::array<std::uint8_t, kFrameHeaderBytes> length{};
                asio::read(stream, asio::buffer(length));
                std::string body(frame_length(length), '\0');
                asio::read(stream, asio::buffer(body));
            }
            if (c.announced) {
                auto header = frame_header(*c.announced);
                asio::write(stream, asio::buffer(header));
            }
            if (c.announced && *c.announced > kMaxFrameBytes) {
                std::this_thread::sleep_for(1s);  // keep the stream open while the client reacts
            }
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);  // cut without a TLS close
        });
        auto address = loopback(acceptor.local_endpoint().port());
        spawn_persistent_connection(runtime::io().get_executor(), address, settings_for(local));
        const std::string who = format_socket_address(address);
        const std::string wanted = c.prefix + " " + who + c.expected;
        EXPECT_TRUE(eventually([&] {
            auto events = client_log.events();
            return std::any_of(events.begin(), events.end(), [&](const auto& e) {
                return e.level == c.level && e.message.rfind(wanted, 0) == 0;
            });
        }));
        server.join();
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(client_log.contains(spdlog::level::info, "Established persistent connection to " + who));
        EXPECT_EQ(count(client_log, "Lost persistent connection to " + who), c.lost ? 1u : 0u);
        EXPECT_EQ(count(client_log, "Persistent connection to " + who + " closed"),
                  c.announced ? 0u : 1u);
    }
}

TEST(PersistentLink, UnreachablePeerIsReportedAsLost) {
    TestNode local;
    LogCapture client_log(log::kNetworkClient);
    std::uint16_t dead;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, loopback(0));
        dead = acceptor.local_endpoint().port();
    }
    spawn_persistent_connection(runtime::io().get_executor(), loopback(dead), settings_for(local));
    EXPECT_TRUE(eventually([&] {
        return client_log.contains(spdlog::level::warn, "Lost persistent connection to 127.0.0.1:" +
                                                            std::to_string(dead) +
                                                            ": Connection refused (os error 111)");
    }));
}

// Stopping a node ends its links at once, the outgoing ones too, without waiting for their
// queues to be dropped; a link ended so is not reported as lost.
TEST(PersistentLink, StoppingTheNodeEndsItsOutgoingLinks) {
    TestNode remote;
    LogCapture client_log(log::kNetworkClient);
    std::optional<TestNode> local;
    local.emplace();
    spawn_persistent_connection(runtime::io().get_executor(), loopback(remote.port()), settings_for(*local));
    ASSERT_TRUE(eventually([&] { return remote.server->peers()->size() == 1 && local->server->peers()->size() == 1; }));

    local->server->stop();
    EXPECT_TRUE(eventually([&] { return remote.server->peers()->size() == 0 && local->server->peers()->size() == 0; }));
    local.reset();
    EXPECT_EQ(count(client_log, "Lost persistent connection to "), 0u);
}

}  // namespace
}  // namespace quorl::network::testing
