// g++ 12 at -O1 with sanitizers reports a moved std::optional<OneShotSender> inside the intake's
// event as maybe uninitialised; it is not (the release tree, at -O3, keeps the warning on).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "network/relay/intake.h"
#include "network/node_harness.h"
#include "support/under_asan.h"
#include "support/log_capture.h"
#include "util/error.h"
#include "util/oneshot.h"

namespace quorl::network::testing {
namespace {

using quorl::testing::LogCapture;
constexpr auto kServer = "quorl::network::server";

// Index of the first captured message equal to `text`, or npos.
std::size_t position(const LogCapture& log, const std::string& text) {
    auto all = log.messages();
    auto it = std::find(all.begin(), all.end(), text);
    return it == all.end() ? std::string::npos : static_cast<std::size_t>(it - all.begin());
}

std::size_t first_with_prefix(const LogCapture& log, const std::string& prefix) {
    auto all = log.messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind(prefix, 0) == 0) return i;
    }
    return std::string::npos;
}

bool logged(const LogCapture& log, spdlog::level::level_enum level, const std::string& text) {
    return eventually([&] { return log.contains(level, text); });
}

// Reads from a raw TCP connection until it closes; what the node sent before closing.
std::string drain(asio::ip::tcp::socket& socket) {
    std::string got;
    char buf[1024];
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return got;
        got.append(buf, n);
    }
}

asio::ip::tcp::socket raw_connect(asio::io_context& io, std::uint16_t port) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

// A node that takes one peer and gives a handshake 300 ms.
class NodeServerOfOne : public ::testing::Test {
protected:
    LogCapture log{kServer};
    TestNode node{/*max_peers=*/1, kMaxOutgoingQueueBytes, /*handshake_timeout=*/300ms};
    asio::io_context io;
};

TEST_F(NodeServerOfOne, SecondRunFailsWithoutBinding) {
    try {
        quorl::testing::run_async(node.server->run());
        ADD_FAILURE() << "second run() succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Node already started");
    }
    TestPeer peer(node.port());  // the first run still serves
    EXPECT_TRUE(peer.barrier());
}

TEST_F(NodeServerOfOne, FailedHandshakeLogsBothLinesAndRegistersNothing) {
    auto socket = raw_connect(io, node.port());
    const std::string who = format_socket_address(socket.local_endpoint());
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    drain(socket);
    ASSERT_TRUE(eventually([&] { return first_with_prefix(log, "Error handling peer " + who + ": ") != std::string::npos; }));
    auto failed = first_with_prefix(log, "TLS handshake failed with " + who + ": ");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(failed, first_with_prefix(log, "Error handling peer " + who + ": "));
    EXPECT_EQ(position(log, "Peer connected: " + who), std::string::npos);
    EXPECT_EQ(node.server->peers()->size(), 0u);
}

TEST_F(NodeServerOfOne, SilentClientIsDroppedWhenTheHandshakeTimeRunsOut) {
    auto socket = raw_connect(io, node.port());
    const std::string who = format_socket_address(socket.local_endpoint());
    drain(socket);  // returns once the node closes
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "TLS handshake failed with " + who + ": handshake timed out after 300 ms"));
}

// At capacity the next connection is closed before any TLS byte, and the table keeps one.
TEST_F(NodeServerOfOne, AtCapacityTheNextConnectionIsClosedBeforeTls) {
    TestPeer first(node.port());
    ASSERT_TRUE(eventually([&] { return node.server->peers()->size() == 1; }));
    {
        auto socket = raw_connect(io, node.port());
        const std::string who = format_socket_address(socket.local_endpoint());
        EXPECT_EQ(drain(socket), "");
        EXPECT_TRUE(logged(log, spdlog::level::warn, "Max peers (1) reached, rejecting connection from " + who));
        EXPECT_EQ(node.server->peers()->size(), 1u);
    }
    EXPECT_TRUE(first.barrier());  // the registered peer is unaffected
}

// Peer slots are taken once TLS is done, atomically: connections that handshake at the same time
// cannot all pass the max_peers check. Each one beyond it either is refused after its handshake
// or displaces a link that has not shown it stays; the table never holds more than max_peers.
TEST(NodeServer, ConcurrentHandshakesCannotExceedMaxPeers) {
    LogCapture log(kServer);
    TestNode node(/*max_peers=*/5);
    constexpr int kConnections = 20;
    asio::io_context io;
    auto tls = client_tls_config();
    std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> streams;
    for (int i = 0; i < kConnections; ++i) {
        streams.push_back(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io, *tls));
        // From distinct networks: no handshake cap per address or group comes into play.
        auto& socket = streams.back()->lowest_layer();
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address("127." + std::to_string(i + 1) + ".0.1"), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), node.port()});
    }
    // The table is empty at accept: every connection goes on to its handshake.
    ASSERT_TRUE(eventually([&] {
        auto all = log.messages();
        return std::count_if(all.begin(), all.end(), [](const std::string& m) {
                   return m.starts_with("New peer connected: ");
               }) == kConnections;
    }));
    int handshaken = 0;
    for (auto& stream : streams) {
        stream->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
            if (!ec) ++handshaken;
        });
    }
    std::size_t most = 0;
    for (int step = 0; step < 50; ++step) {
        io.run_for(100ms);
        most = std::max(most, node.server->peers()->size());
    }
    EXPECT_EQ(handshaken, kConnections);
    EXPECT_LE(most, 5u);
    ASSERT_TRUE(eventually([&] { return node.server->peers()->size() == 5; }));
    EXPECT_EQ(node.server->peers()->size(), 5u);
}

// Out of descriptors, the accept loop pauses instead of spinning, logs once for the episode,
// and accepts again once descriptors are free. Runs in a child process: it lowers the
// process's descriptor limit.
TEST(NodeServerDeathTest, AcceptPausesWhileDescriptorsRunOut) {
#ifdef QUORL_TEST_UNDER_ASAN
    // The sanitizers' own checks open pipes; with every descriptor taken they report objects
    // they merely could not inspect. The release build runs this test.
    GTEST_SKIP() << "needs free descriptors the sanitizer build uses itself";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = [] {
        LogCapture log(kServer);
        TestNode node;
        asio::io_context io;
        // Sockets made before the limit, connected after it: the node cannot accept them.
        std::vector<asio::ip::tcp::socket> waiting;
        for (int i = 0; i < 3; ++i) waiting.emplace_back(io).open(asio::ip::tcp::v4());
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        rlimit lowered = limit;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::_Exit(2);
        std::vector<int> fillers;
        for (int fd; (fd = ::dup(0)) != -1;) fillers.push_back(fd);
        for (auto& socket : waiting) socket.connect({asio::ip::make_address("127.0.0.1"), node.port()});
        std::this_thread::sleep_for(1s);
        auto failures = [&] {
            auto all = log.messages();
            return std::count_if(all.begin(), all.end(),
                                 [](const std::string& m) { return m.starts_with("Failed to accept connection: "); });
        };
        if (failures() != 1) {
            std::fprintf(stderr, "failed accepts logged %ld times\n", static_cast<long>(failures()));
            std::_Exit(3);
        }
        for (int fd : fillers) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (!eventually([&] {
                auto all = log.messages();
                return std::count_if(all.begin(), all.end(), [](const std::string& m) {
                           return m.starts_with("New peer connected: ");
                       }) == 3;
            })) {
            std::_Exit(4);
        }
        std::fprintf(stderr, "accepting again\n");
        std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "accepting again");
}

// A node with two registered peers, A and B.
class NodeServerWithTwoPeers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(eventually([&] { return node.server->peers()->size() == 2; })); }

    LogCapture log{kServer};
    TestNode node;
    TestPeer a{node.port()};
    TestPeer b{node.port()};
};

TEST_F(NodeServerWithTwoPeers, SettingTheOnionAddressAnnouncesItToEveryPeer) {
    node.server->command_sender().send(SetOnionAddress{"abcdef.onion"});
    EXPECT_TRUE(logged(log, spdlog::level::info, "Setting onion address: abcdef.onion"));
    const wire::NetworkMessage announce = wire::Client{wire::AnnounceOnionAddress{"abcdef.onion"}};
    EXPECT_TRUE(eventually([&] { return a.count(announce) == 1 && b.count(announce) == 1; }));
}

// A peer that connects after the address was set is told once it shows it keeps the link.
TEST_F(NodeServerWithTwoPeers, APeerConnectingLaterIsToldTheOnionAddressOnce) {
    node.server->command_sender().send(SetOnionAddress{"early.onion"});
    ASSERT_TRUE(logged(log, spdlog::level::info, "Setting onion address: early.onion"));
    TestPeer late(node.port(), /*reading=*/true, /*rcvbuf=*/0, /*announce=*/false);
    ASSERT_TRUE(late.barrier());
    EXPECT_EQ(late.count(wire::Client{wire::AnnounceOnionAddress{"early.onion"}}), 1u);
    late.close();
    ASSERT_TRUE(eventually([&] { return node.server->peers()->size() == 2; }));
}

// GetPeers lists every entry with the onion address a peer announced.
TEST_F(NodeServerWithTwoPeers, GetPeersListsEntriesWithTheirOnionAddress) {
    b.send(wire::Client{wire::AnnounceOnionAddress{"peer-b.onion"}});
    ASSERT_TRUE(logged(log, spdlog::level::info,
                       "Updated peer " + b.local_text() + " onion address to peer-b.onion"));
    auto [reply, answer] = make_oneshot<std::vector<PeerEntry>>(runtime::io().get_executor());
    node.server->command_sender().send(GetPeers{std::move(reply)});
    auto entries = quorl::testing::run_async(answer.receive());
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    auto entry_b = std::find_if(entries->begin(), entries->end(), [&](const PeerEntry& e) { return e.addr == b.local(); });
    ASSERT_NE(entry_b, entries->end());
    EXPECT_EQ(entry_b->onion_address, std::optional<std::string>("peer-b.onion"));
}

// Disconnect: the entry goes, then the events and the log line, in order.
TEST_F(NodeServerWithTwoPeers, DisconnectRemovesTheEntryThenLogsInOrder) {
    const std::string a_text = a.local_text();
    ASSERT_TRUE(logged(log, spdlog::level::info, "Peer connected: " + a_text));
    a.close();
    ASSERT_TRUE(logged(log, spdlog::level::info, "Peer " + a_text + " disconnected"));
    EXPECT_EQ(node.server->peers()->size(), 1u);
    ASSERT_TRUE(logged(log, spdlog::level::info, "Peer disconnected: " + a_text));
    EXPECT_LT(position(log, "Peer connected: " + a_text), position(log, "Peer disconnected: " + a_text));
    EXPECT_LT(position(log, "Peer " + a_text + " closed connection"), position(log, "Peer " + a_text + " disconnected"));
}

// Shutdown ends the command task only: new peers are still accepted.
TEST_F(NodeServerWithTwoPeers, ShutdownCommandEndsOnlyTheCommandTask) {
    node.server->command_sender().send(Shutdown{});
    ASSERT_TRUE(logged(log, spdlog::level::info, "Node server shutting down via command"));
    TestPeer c(node.port());
    EXPECT_TRUE(c.barrier());
}

TEST_F(NodeServerWithTwoPeers, PeerListIsEmptyWhileNobodyAnnouncedAPort) {
    b.send(wire::Client{wire::RequestPeers{}});
    EXPECT_TRUE(eventually([&] { return b.count(wire::Client{wire::PeerList{}}) == 1; }));
    EXPECT_TRUE(logged(log, spdlog::level::debug, "Sent peer list with 0 peers to " + b.local_text()));
}

// A's announced port is recorded with A's IP, and listed to B but not to A itself.
TEST_F(NodeServerWithTwoPeers, AnnouncedPortIsListedToOthersButNotToItsOwner) {
    a.send(wire::Client{wire::AnnounceListeningPort{9000}});
    const std::string listening = "127.0.0.1:9000";
    ASSERT_TRUE(logged(log, spdlog::level::info,
                       "Updated peer " + a.local_text() + " listening address to " + listening));
    b.send(wire::Client{wire::RequestPeers{}});
    const wire::NetworkMessage list_a =
        wire::Client{wire::PeerList{{*parse_socket_address(listening).endpoint}}};
    EXPECT_TRUE(eventually([&] { return b.count(list_a) == 1; }));
    a.send(wire::Client{wire::RequestPeers{}});
    EXPECT_TRUE(eventually([&] { return a.count(wire::Client{wire::PeerList{}}) == 1; }));
}

// The older bare "Ping" is dropped: the only Pong is the one to the barrier's envelope.
TEST_F(NodeServerWithTwoPeers, OlderBarePingIsNotAnswered) {
    a.send_raw("\"Ping\"");
    ASSERT_TRUE(a.barrier());
    EXPECT_EQ(a.count(wire::Client{wire::Pong{}}), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Received legacy ClientMessage from " + a.local_text()));
    EXPECT_FALSE(a.closed());
}

TEST_F(NodeServerWithTwoPeers, EmptyFrameIsADecodeWarningAndTheLinkStays) {
    a.send_raw("");
    ASSERT_TRUE(a.barrier());
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to decode message from " + a.local_text()));
    EXPECT_FALSE(a.closed());
}

TEST_F(NodeServerWithTwoPeers, UnexpectedClientMessageIsLoggedAndTheLinkStays) {
    a.send_raw("{\"Client\":\"Pong\"}");
    ASSERT_TRUE(a.barrier());
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Received other client message from " + a.local_text()));
    EXPECT_FALSE(a.closed());
}

// A node with three registered peers, A, B and C.
class NodeServerWithThreePeers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(eventually([&] { return node.server->peers()->size() == 3; })); }

    std::vector<data::Bytes32> stored() {
        auto seeds = node.stored_seeds();
        std::sort(seeds.begin(), seeds.end());
        return seeds;
    }

    LogCapture log{kServer};
    TestNode node;
    TestPeer a{node.port()}, b{node.port()}, c{node.port()};
};

std::vector<data::Bytes32> sorted_seeds(std::vector<data::ScrambledMessage> packets) {
    std::vector<data::Bytes32> seeds;
    for (const auto& p : packets) seeds.push_back(p.packet_seed);
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

TEST_F(NodeServerWithThreePeers, RelaysNewPacketsOnceAndNeverBack) {
    const auto p = make_packet(1), q = make_packet(2), r = make_packet(3);
    const wire::NetworkMessage relay_p = wire::Scrambled{p}, relay_q = wire::Scrambled{q};

    a.send(wire::Scrambled{p});
    EXPECT_TRUE(eventually([&] { return b.count(relay_p) == 1 && c.count(relay_p) == 1; }));
    // A repeat reaches nobody: q, sent after it, arrives with p still counted once.
    a.send(wire::Scrambled{p});
    a.send(wire::Client{wire::ScrambledMessage{q}});
    EXPECT_TRUE(eventually([&] { return b.count(relay_q) == 1 && c.count(relay_q) == 1; }));
    EXPECT_EQ(b.count(relay_p), 1u);
    EXPECT_EQ(c.count(relay_p), 1u);
    // The sender never gets its own packets back: r from B reaches A after p and q would have.
    b.send(wire::Scrambled{r});
    EXPECT_TRUE(eventually([&] { return a.count(wire::Scrambled{r}) == 1; }));
    EXPECT_EQ(a.count(relay_p), 0u);
    EXPECT_EQ(a.count(relay_q), 0u);
    EXPECT_EQ(b.count(wire::Scrambled{r}), 0u);
    EXPECT_EQ(stored(), sorted_seeds({p, q, r}));
}

// A bare packet (the older form) is handled like a Scrambled envelope.
TEST_F(NodeServerWithThreePeers, OlderBarePacketIsHandledLikeAnEnvelope) {
    const auto legacy = make_packet(4);
    c.send_raw(data::to_json(legacy));
    EXPECT_TRUE(eventually([&] { return a.count(wire::Scrambled{legacy}) == 1; }));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Received legacy ScrambledMessage from " + c.local_text()));
    EXPECT_EQ(stored(), sorted_seeds({legacy}));
}

// A packet failing validity reaches neither the database nor a peer.
TEST_F(NodeServerWithThreePeers, InvalidPacketReachesNeitherTheDatabaseNorAPeer) {
    auto bad = make_packet(5);
    bad.packet_seed[0] ^= 1;
    auto after = make_packet(6);
    a.send(wire::Scrambled{bad});
    a.send(wire::Scrambled{after});
    EXPECT_TRUE(eventually([&] { return b.count(wire::Scrambled{after}) == 1; }));
    EXPECT_EQ(b.count(wire::Scrambled{bad}), 0u);
    EXPECT_EQ(c.count(wire::Scrambled{bad}), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Rejected scrambled packet (invalid format or insufficient PoW)"));
    EXPECT_EQ(stored(), sorted_seeds({after}));
}

// A packet submitted to the intake (as /submit does) is relayed to every link once it is
// stored, and acknowledged only then.
TEST_F(NodeServerWithThreePeers, SubmittedPacketIsStoredBeforeItIsAcknowledgedAndRelayedToEveryLink) {
    auto submitted = make_packet(7);
    auto outcome = quorl::testing::run_async(
        submit_to_intake(node.server->intake(), submitted, IntakeSource::Submit));
    EXPECT_EQ(outcome.outcome, IntakeOutcome::Stored);
    auto seeds = node.stored_seeds();
    EXPECT_NE(std::find(seeds.begin(), seeds.end(), submitted.packet_seed), seeds.end());
    EXPECT_TRUE(eventually([&] {
        return a.count(wire::Scrambled{submitted}) == 1 && b.count(wire::Scrambled{submitted}) == 1 &&
               c.count(wire::Scrambled{submitted}) == 1;
    }));
}

TEST(NodeServer, SlowPeerIsDisconnectedWhileOthersKeepReceiving) {
    LogCapture log(kServer);
    constexpr std::size_t kCap = 1024 * 1024;
    TestNode node(100, kCap);
    TestPeer reader(node.port());
    TestPeer slow(node.port(), /*reading=*/false, /*rcvbuf=*/4096);
    ASSERT_TRUE(eventually([&] { return node.server->peers()->size() == 2; }));

    // Paced so that the reading peer's queue stays far below the cap, while the slow peer's
    // socket buffers and then its queue fill up.
    constexpr std::uint32_t kBatch = 100, kPackets = 4000;
    auto intake = node.server->intake();
    for (std::uint32_t sent = 0; sent < kPackets; sent += kBatch) {
        for (std::uint32_t i = sent; i < sent + kBatch; ++i) {
            intake.send(ScrambledReceived{make_packet(100 + i), 0, IntakeTicket{}});
        }
        ASSERT_TRUE(reader.wait_frames(sent + kBatch, 10000ms)) << "after " << sent;
    }

    EXPECT_TRUE(logged(log, spdlog::level::warn,
                       "Disconnecting peer " + slow.local_text() + ": outgoing queue exceeded 1048576 bytes"));
    EXPECT_TRUE(eventually([&] { return node.server->peers()->size() == 1; }));
    EXPECT_TRUE(reader.wait_frames(kPackets, 20000ms));
    auto messages = reader.messages();
    ASSERT_EQ(messages.size(), kPackets);
    EXPECT_EQ(messages.front(), wire::NetworkMessage(wire::Scrambled{make_packet(100)}));
    EXPECT_EQ(messages.back(), wire::NetworkMessage(wire::Scrambled{make_packet(100 + kPackets - 1)}));
}

}  // namespace
}  // namespace quorl::network::testing
