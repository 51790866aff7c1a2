// Group commit under a crash: a node killed with SIGKILL while peers stream packets into it has
// on disk every packet it relayed before it died, and its database file is intact.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/scrambled_message.h"
#include "data/sqlite_connection.h"
#include "data/sqlite_statement.h"
#include "integration/support/free_port.h"
#include "integration/support/process_runner.h"
#include "network/wire/frame.h"
#include "network/tls/tls_config.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// A valid packet at difficulty 0, distinct for every n and sender.
data::ScrambledMessage make_packet(std::uint32_t sender, std::uint32_t n) {
    data::ScrambledMessage p;
    // The four bytes of n, lowest first, then the sender: n = 300 gives 44, 1, 0, 0. This keeps
    // chain links apart for each pair, which matters because the test identifies packets by the
    // seed derived from the link.
    for (int i = 0; i < 4; ++i) p.chain_link[i] = static_cast<std::uint8_t>(n >> (8 * i));
    p.chain_link[4] = static_cast<std::uint8_t>(sender);
    p.chain_link[31] = 0x5A;
    // Derive the seed only once the link is filled in; a later change to the link would leave the
    // two out of step.
    p.packet_seed = data::derive_packet_seed(p.chain_link, 0);
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i + n);
    return p;
}

// Blocks until a TLS link is up, pausing 100 ms after each failure, and returns null after 100
// failed attempts, so callers must check. Each attempt builds a new stream, as one whose handshake
// failed cannot be used again.
std::unique_ptr<TlsSocket> connect_peer(asio::io_context& io, asio::ssl::context& tls, std::uint16_t port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto stream = std::make_unique<TlsSocket>(io, tls);
        boost::system::error_code ec;
        stream->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) stream->handshake(asio::ssl::stream_base::client, ec);
        if (!ec) return stream;
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

TEST(NodeCrash, EverythingRelayedBeforeAKillIsOnDiskAfterIt) {
    TempHome home;
    const std::uint16_t port = free_port();
    auto options = ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port)});
    options.env["QUORL_MIN_POW_BITS"] = "0";
    auto node = std::make_unique<Process>(options);
    ASSERT_TRUE(node->wait_for_output("Node client running with peer discovery", 60s)) << node->err();

    auto tls = network::client_tls_config();
    asio::io_context io;
    auto watcher = connect_peer(io, *tls, port);
    ASSERT_NE(watcher, nullptr);
    // A Ping shows the node a persistent link: only those get relays.
    asio::write(*watcher, asio::buffer(network::wire::encode_frame(network::wire::Client{network::wire::Ping{}})));

    // The watcher records every packet the node relays to it: each was acknowledged by a commit.
    std::mutex relayed_mutex;
    std::set<data::Bytes32> relayed;
    // Ends at the first read that yields no frame body, as when the node dies. With that, io runs
    // out of work and the watcher thread can be joined. Messages that do not decode are skipped.
    auto watch = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto read = co_await network::read_frame(*watcher);
            auto* body = std::get_if<network::FrameBody>(&read);
            if (!body) co_return;
            auto message = network::wire::decode_network_message(body->bytes);
            if (!message.ok()) continue;
            if (auto* packet = std::get_if<network::wire::Scrambled>(&message.value())) {
                std::lock_guard lock(relayed_mutex);
                relayed.insert(packet->packet.packet_seed);
            }
        }
    };
    // Spawned before the thread starts, because run() returns at once on a context without work.
    asio::co_spawn(io, watch, asio::detached);
    std::thread watcher_thread([&] { io.run(); });

    // Two peers stream packets until the node dies.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (std::uint32_t s = 0; s < 2; ++s) {
        senders.emplace_back([&, s] {
            asio::io_context sender_io;
            auto stream = connect_peer(sender_io, *tls, port);
            if (!stream) return;
            // Each write carries 50 packets: n = 0 to 49, then 50 to 99, and so on. The two
            // senders never produce the same packet, since s is part of it.
            for (std::uint32_t n = 0; !stop.load(); n += 50) {
                std::string frames;
                for (std::uint32_t i = n; i < n + 50; ++i) {
                    frames += network::wire::encode_frame(network::wire::Scrambled{make_packet(s, i)});
                }
                boost::system::error_code ec;
                // The kill breaks this write, which is the expected end; the throwing overload
                // would let an exception leave the thread and abort the test.
                asio::write(*stream, asio::buffer(frames), ec);
                if (ec) return;
            }
        });
    }
    // Kill once a good number of packets went through.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(relayed_mutex);
            // Waits about 10 s at most, then the kill happens with whatever was relayed.
            if (relayed.size() >= 2000) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // SIGKILL cannot be caught, so the node gets no chance to flush. The senders are stopped only
    // after it, so it lands under load.
    node->signal(SIGKILL);
    node->wait(10s);
    stop = true;
    for (auto& t : senders) t.join();
    // The watcher first reads what is left on its link, so late relays count as well.
    watcher_thread.join();
    std::set<data::Bytes32> witnessed;
    {
        std::lock_guard lock(relayed_mutex);
        witnessed = relayed;
    }
    // With nothing witnessed, the comparison below would pass without proving anything.
    ASSERT_GT(witnessed.size(), 0u);

    // The store as a restarted node finds it.
    data::SqliteConnection store(home.quorl_dir() + "/node_storage");
    {
        data::SqliteStatement check(store, "PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.column_text(0), "ok");
    }
    std::set<data::Bytes32> stored;
    data::SqliteStatement seeds(store, "SELECT packet_seed FROM scrambled_messages");
    while (seeds.step()) {
        auto blob = seeds.column_blob(0);
        data::Bytes32 seed{};
        if (blob.size() == seed.size()) std::copy(blob.begin(), blob.end(), seed.begin());
        stored.insert(seed);
    }
    std::vector<data::Bytes32> lost;
    // Both sets are sorted, as set_difference requires. Only one direction counts: witnessed {1,
    // 2} against stored {1, 3} loses 2, while 3, stored but not seen relayed, is fine.
    std::set_difference(witnessed.begin(), witnessed.end(), stored.begin(), stored.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << witnessed.size() << " relayed packets are not on disk";

    // A restarted node opens the same store.
    auto restarted = std::make_unique<Process>(options);
    EXPECT_TRUE(restarted->wait_for_output("Database Initialized", 60s)) << restarted->err();
    restarted->signal(SIGTERM);
    restarted->wait(30s);
}

}  // namespace
}  // namespace quorl::testing
