/*
 * Drives a real PeerClient against TLS servers on loopback whose latency and answer each test
 * chooses. The servers run on the fixture's own io_context thread, while the test thread runs
 * client coroutines to completion with run_async and then reads the servers' counters. A latency
 * measurement shows up as a connection without a request, and a peer request as both, so the two
 * counters tell what the client did. Links are not opened: the client's callback just records the
 * address it was given. Replies and preludes must be set before the client starts, because the
 * server thread reads them without a lock.
 */
#include "network/peers/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "network/wire/frame.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_identity.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "util/error.h"
#include "util/socket_address.h"

namespace quorl::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quorl::testing::LogCapture;

// One context for every FakeNode, built on the first call; initialisation of a function-local
// static is thread-safe, so it does not matter which thread gets there first.
std::shared_ptr<asio::ssl::context> test_server_tls() {
    static std::shared_ptr<asio::ssl::context> context = [] {
        // The process id keeps test processes running side by side out of each other's directory.
        // The directory is gone before server_tls_config runs, so the context is built from the
        // identity already loaded in memory.
        auto dir = std::filesystem::temp_directory_path() /
                   ("quorl-peer-client-certs-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto identity = load_or_generate_identity_blocking(dir.string());
        std::filesystem::remove_all(dir);
        return server_tls_config(identity);
    }();
    return context;
}

// A loopback address of its own for each stand-in node, in a /16 of its own: one host on many
// ports would count once.
asio::ip::address next_fake_host() {
    // The counter lasts for the whole process, so addresses differ between tests too. n = 0 gives
    // second and third octets 20 and 0, n = 199 gives 219 and 0, and n = 200 starts again at 20
    // with third octet 1.
    static std::atomic<unsigned> next{0};
    const unsigned n = next++;
    return asio::ip::make_address_v4(static_cast<asio::ip::address_v4::uint_type>((127u << 24) | ((20u + n % 200) << 16) |
                                                                                  ((n / 200 % 250) << 8) | 1u));
}

// A stand-in node on loopback: delays each handshake to set its latency, and answers
// RequestPeers with a configured reply. Counts connections and requests.
class FakeNode {
public:
    // Port 0 lets the system choose a free port. The acceptor is already listening when the
    // constructor returns, so address() can be handed to a client at once, even before accept_loop
    // has run. The loop is spawned last because the io thread may enter it immediately and it uses
    // the other members.
    FakeNode(asio::io_context& io, std::chrono::milliseconds delay, wire::ClientMessage reply)
        : acceptor_(io, tcp::endpoint(next_fake_host(), 0)),
          delay_(delay),
          reply_(std::move(reply)) {
        asio::co_spawn(io, accept_loop(), asio::detached);
    }
    tcp::endpoint address() const { return acceptor_.local_endpoint(); }
    int connections() const { return connections_; }
    int requests() const { return requests_; }
    // Replaces the reply for connections served later. It exists because two nodes that list each
    // other cannot both know the other's address at construction.
    void set_reply(wire::ClientMessage reply) { reply_ = std::move(reply); }
    // Frames sent before the reply, as a node busy with catch-up may.
    void set_prelude(std::vector<wire::NetworkMessage> prelude) { prelude_ = std::move(prelude); }
    // Most handshakes in progress at once, over every FakeNode.
    static int max_in_flight() { return max_in_flight_; }
    void close() { acceptor_.close(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // as_tuple turns an accept error, such as the one from close(), into a value, so the
            // loop ends quietly.
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++connections_;
            // Each connection gets its own coroutine, so the delay of one does not hold up
            // accepting the next.
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        int now = ++in_flight_;
        // Raises the maximum without losing a concurrent update. With now = 5 and a stored 3 it
        // writes 5; if another thread stored 6 first, the failed exchange reloads seen as 6 and
        // the loop stops.
        for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
        }
        asio::steady_timer timer(socket.get_executor());
        // The wait comes after the TCP accept but before the TLS handshake, so the client's
        // connect succeeds at once and the delay appears in its handshake time.
        timer.expires_after(delay_);
        co_await timer.async_wait(asio::use_awaitable);
        // Lowering the count later would be wrong: once the handshake completes, the client may
        // start its next measurement, and one slot would be counted twice.
        --in_flight_;  // the client waited on this connection until now
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *test_server_tls());
        auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (hs) co_return;
        auto frame = co_await read_frame(stream);
        auto* body = std::get_if<FrameBody>(&frame);
        // A client that only measures latency leaves after the handshake without sending a frame,
        // so it ends here and is not counted as a request. The body is not decoded: whatever frame
        // arrives gets the same configured reply.
        if (body == nullptr) co_return;
        ++requests_;
        // Prelude and reply go out in one write, so the client may find several frames in a single
        // read and has to separate them itself.
        std::string out;
        for (const auto& m : prelude_) out += wire::encode_frame(m);
        out += wire::encode_frame(wire::Client{reply_});
        co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }

    tcp::acceptor acceptor_;
    std::chrono::milliseconds delay_;
    wire::ClientMessage reply_;
    std::vector<wire::NetworkMessage> prelude_;
    // Shared by all nodes and never reset, so the maximum also covers tests that ran earlier in
    // the same process.
    static inline std::atomic<int> in_flight_{0};
    static inline std::atomic<int> max_in_flight_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
};

// Runs the fake nodes on their own thread while a test drives the client.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The guard must exist before the thread starts; otherwise run() could find no work and
        // return before the first node is added.
        guard_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        asio::post(io_, [this] {
            for (auto& node : nodes_) node->close();
        });
        guard_.reset();
        // stop() makes run() return even while a serve coroutine is still waiting on its timer or
        // its client, so join() cannot hang on them. The thread must be joined before the
        // fixture's members are destroyed.
        io_.stop();
        thread_.join();
    }
    FakeNode& add_node(std::chrono::milliseconds delay,
                       wire::ClientMessage reply = wire::PeerList{}) {
        // Nodes are held by pointer so that references returned earlier, and the this pointers
        // inside running coroutines, stay valid when the vector grows.
        nodes_.push_back(std::make_unique<FakeNode>(io_, delay, std::move(reply)));
        return *nodes_.back();
    }
    PeerClient make_client(std::uint64_t max_links) {
        // The callback captures the fixture, so a client must not outlive the test. The mutex lets
        // it record an address on one thread while started() copies the list on another.
        return PeerClient(max_links, 7337, client_tls_config(),
                          [this](tcp::endpoint a, OutgoingKind) {
                              std::lock_guard lock(started_mutex_);
                              started_.push_back(a);
                          });
    }
    std::vector<tcp::endpoint> started() {
        std::lock_guard lock(started_mutex_);
        return started_;
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::vector<std::unique_ptr<FakeNode>> nodes_;
    std::mutex started_mutex_;
    std::vector<tcp::endpoint> started_;
};

TEST_F(DiscoveryTest, OnlyTheFiveFastestSeedsAreAskedAndAllAreKept) {
    std::vector<tcp::endpoint> seeds;
    // Listed slowest first, so that ordering by latency is visible.
    for (int i = 6; i >= 0; --i) seeds.push_back(add_node(std::chrono::milliseconds(100 * i)).address());
    // The limit of 10 is above the seven seeds, so it does not cut the number of links checked at
    // the end.
    auto client = make_client(10);
    quorl::testing::run_async(client.discover_and_connect(seeds));

    for (int i = 0; i < 7; ++i) {
        // nodes_[0] is the slowest (delay 600 ms), nodes_[6] the fastest.
        EXPECT_EQ(nodes_[i]->requests(), i >= 2 ? 1 : 0) << "node with delay " << 100 * (6 - i);
    }
    auto peers = client.peers();
    ASSERT_EQ(peers.size(), 7u);
    for (std::size_t i = 1; i < peers.size(); ++i) EXPECT_LE(peers[i - 1].latency, peers[i].latency);
    EXPECT_EQ(peers.front().addr, nodes_[6]->address());
    EXPECT_EQ(started().size(), 7u);
}

TEST_F(DiscoveryTest, PeersFromSeedsAreMeasuredOnceAndSeedsKeepTheirLatency) {
    auto& shared_peer = add_node(std::chrono::milliseconds(0));
    auto& seed_b = add_node(std::chrono::milliseconds(100));
    auto& seed_a = add_node(std::chrono::milliseconds(0),
                            wire::PeerList{{shared_peer.address(), seed_b.address()}});
    // Both seeds name the shared peer and each other, so discovery meets every address more than
    // once and has to drop the repeats.
    seed_b.set_reply(wire::PeerList{{shared_peer.address(), seed_a.address()}});

    LogCapture capture(log::kNetworkClient);
    auto client = make_client(10);
    quorl::testing::run_async(client.discover_and_connect({seed_a.address(), seed_b.address()}));

    // Each seed: one measurement and one request. The shared peer: one measurement only.
    EXPECT_EQ(seed_a.connections(), 2);
    EXPECT_EQ(seed_b.connections(), 2);
    EXPECT_EQ(shared_peer.connections(), 1);
    EXPECT_EQ(shared_peer.requests(), 0);
    auto peers = client.peers();
    ASSERT_EQ(peers.size(), 3u);
    // seed_b was measured with its 100 ms delay, and is not re-measured after seed_a lists it.
    auto b = std::find_if(peers.begin(), peers.end(),
                          [&](const KnownPeer& p) { return p.addr == seed_b.address(); });
    ASSERT_NE(b, peers.end());
    EXPECT_GE(b->latency, std::chrono::milliseconds(100));
    EXPECT_TRUE(capture.contains(spdlog::level::info, "Peer discovery completed. Found 3 peers"));
}

TEST_F(DiscoveryTest, ASeedAnsweringPongIsAFailedRequest) {
    auto& seed = add_node(std::chrono::milliseconds(0), wire::Pong{});
    LogCapture capture(log::kNetworkClient);
    auto client = make_client(10);
    // Called directly, the request throws; inside discovery the same failure is only logged, and
    // the seed stays a known peer because its measurement succeeded.
    EXPECT_THROW(quorl::testing::run_async(client.request_peers(seed.address())), Error);
    quorl::testing::run_async(client.discover_and_connect({seed.address()}));
    EXPECT_TRUE(capture.contains(
        spdlog::level::warn, "Failed to get peers from " + format_socket_address(seed.address()) +
                                 ": Unexpected response from peer"));
    EXPECT_EQ(client.peers().size(), 1u);
}

// A node may queue an announcement or catch-up offers before its answer.
TEST_F(DiscoveryTest, FramesBeforeThePeerListAreSkipped) {
    tcp::endpoint listed(asio::ip::make_address("198.51.100.9"), 7337);
    auto& seed = add_node(std::chrono::milliseconds(0), wire::PeerList{{listed}});
    // The Pong is skipped here because a PeerList follows it; when nothing follows, as in the test
    // above, the request fails.
    seed.set_prelude({wire::Client{wire::AnnounceOnionAddress{"x.onion"}},
                      wire::Client{wire::SyncInventory{{data::Bytes32{}}, 4}}, wire::Client{wire::Pong{}}});
    auto client = make_client(10);
    EXPECT_EQ(quorl::testing::run_async(client.request_peers(seed.address())), std::vector<tcp::endpoint>{listed});
}

TEST_F(DiscoveryTest, ASeedListedTwiceIsMeasuredAskedAndLinkedOnce) {
    auto& seed = add_node(std::chrono::milliseconds(0));
    LogCapture capture(log::kNetworkClient);
    auto client = make_client(10);
    quorl::testing::run_async(client.discover_and_connect({seed.address(), seed.address()}));
    EXPECT_EQ(seed.connections(), 2);  // one measurement, one request
    EXPECT_EQ(seed.requests(), 1);
    EXPECT_EQ(client.peers().size(), 1u);
    EXPECT_EQ(started(), std::vector<tcp::endpoint>{seed.address()});
    EXPECT_TRUE(capture.contains(spdlog::level::info, "Peer discovery completed. Found 1 peers"));
}

TEST_F(DiscoveryTest, ALongSeedListIsMeasuredABoundedNumberAtATime) {
    std::vector<tcp::endpoint> seeds;
    // Eight more seeds than the client may measure at once, each held for 100 ms so that
    // measurements overlap.
    for (std::size_t i = 0; i < kMaxConcurrentMeasurements + 8; ++i) {
        seeds.push_back(add_node(std::chrono::milliseconds(100)).address());
    }
    auto client = make_client(0);
    quorl::testing::run_async(client.discover_and_connect(seeds));
    EXPECT_EQ(client.peers().size(), seeds.size());
    EXPECT_LE(FakeNode::max_in_flight(), static_cast<int>(kMaxConcurrentMeasurements));
}

TEST_F(DiscoveryTest, LinkCountIsBoundedByMaxClientPeers) {
    std::vector<tcp::endpoint> seeds;
    for (int i = 0; i < 3; ++i) seeds.push_back(add_node(std::chrono::milliseconds(0)).address());
    auto none = make_client(0);
    quorl::testing::run_async(none.discover_and_connect(seeds));
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(none.peers().size(), 3u);
    // Both clients append to the same started_ list. The first must have added nothing for the
    // final count of 2 to be the second client's alone.
    auto two = make_client(2);
    quorl::testing::run_async(two.discover_and_connect(seeds));
    EXPECT_EQ(started().size(), 2u);
}

TEST_F(DiscoveryTest, UnreachableSeedsFailDiscoveryButAnEmptyListDoesNot) {
    // A port that was just released: nothing listens there.
    tcp::endpoint dead;
    {
        asio::io_context scratch;
        tcp::acceptor a(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The endpoint is copied out before the acceptor goes out of scope and frees the port.
        dead = a.local_endpoint();
    }
    LogCapture capture(log::kNetworkClient);
    auto client = make_client(10);
    // A plain try block instead of EXPECT_THROW, because the message is compared too. Error 111 is
    // the Linux number for a refused connection.
    try {
        quorl::testing::run_async(client.discover_and_connect({dead}));
        ADD_FAILURE() << "discovery through a dead seed succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Connection refused (os error 111)");
    }
    EXPECT_TRUE(capture.contains(spdlog::level::warn,
                                 "Failed to measure latency to " + format_socket_address(dead) +
                                     ": Connection refused (os error 111)"));
    quorl::testing::run_async(client.discover_and_connect({}));
    EXPECT_TRUE(client.peers().empty());
    EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace quorl::network

namespace quorl::network {
namespace {

// A liar lists 400 addresses of TLS servers that never speak the protocol: feelers reach every
// one and none becomes a tried entry. A real node's Pong does make one.
TEST_F(DiscoveryTest, TlsServersThatNeverAnswerAPingAreNeverTried) {
    std::vector<tcp::endpoint> mute;
    // These nodes complete TLS but answer a ping with an empty peer list instead of a Pong. They
    // are added first so that nodes_[i] belongs to mute[i], which the count below relies on.
    for (int i = 0; i < 400; ++i) mute.push_back(add_node(std::chrono::milliseconds(0), wire::PeerList{}).address());
    auto& liar = add_node(std::chrono::milliseconds(0), wire::PeerList{mute});
    auto& node = add_node(std::chrono::milliseconds(0), wire::Pong{});
    auto book = std::make_shared<AddressBook>(AddressBook::Key{});
    auto client = make_client(2);
    client.set_address_book(book);
    auto listed = quorl::testing::run_async(client.request_peers(liar.address()));
    ASSERT_EQ(listed.size(), mute.size());
    // request_peers alone has filled the book from the list. The checks use the book's size, not
    // 400, so they hold even if it kept fewer addresses.
    ASSERT_GT(book->size(), 0u);
    for (const auto& entry : book->entries()) quorl::testing::run_async(client.probe(entry.addr));
    std::size_t reached = 0;
    // The element's offset in mute is its index in nodes_; the comparison adds 1 for a node that
    // saw at least one connection.
    for (const auto& m : mute) reached += nodes_[&m - mute.data()]->connections() > 0;
    EXPECT_GE(reached, book->size());
    // This has to come before the real node is probed, since its Pong creates a tried entry.
    EXPECT_EQ(book->tried_count(), 0u);
    quorl::testing::run_async(client.probe(node.address()));
    ASSERT_TRUE(book->find(node.address()));
    EXPECT_TRUE(book->find(node.address())->tried);
}

}  // namespace
}  // namespace quorl::network
