// Many TLS connections raced against their timers from the plain multi-threaded I/O context,
// as discovery makes them. Tight limits make the timer win in the middle of handshakes, whose
// cancellation must not race with the handshake going on on another thread: every attempt
// ends, connected or timed out, and nothing crashes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "network/node_harness.h"
#include "network/tls/tls_connect.h"

namespace quorl::network::testing {
namespace {

TEST(TlsConnect, ConcurrentConnectsFromAPlainMultiThreadedContext) {
    // One client address, so the per-address cap is lifted to the total one.
    TestNode node(1000, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, {}, kMaxConcurrentHandshakes);
    auto tls = client_tls_config();
    const asio::ip::tcp::endpoint address{asio::ip::make_address("127.0.0.1"), node.port()};

    asio::io_context io(4);
    std::atomic<int> connected{0};
    std::atomic<int> timed_out{0};
    std::atomic<int> other{0};
    constexpr int kRounds = 20;
    constexpr int kAtOnce = 24;  // below the node's handshakes in progress
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kAtOnce; ++i) {
            // Mostly limits a handshake outlasts; every fourth one ample, so some connect.
            const auto limit = i % 4 == 3 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(i % 4);
            auto attempt = [&, limit]() -> asio::awaitable<void> {
                try {
                    auto stream = co_await connect_tls(address, *tls, 5000ms, limit);
                    boost::system::error_code ignored;
                    stream->lowest_layer().close(ignored);
                    ++connected;
                } catch (const std::exception& e) {
                    ++(std::string_view(e.what()) == "deadline has elapsed" ? timed_out : other);
                }
            };
            // Spawned on the context itself, not a strand: the races inside must cope.
            asio::co_spawn(io.get_executor(), attempt, asio::detached);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
        for (auto& t : threads) t.join();
        io.restart();
    }
    EXPECT_EQ(connected.load() + timed_out.load(), kRounds * kAtOnce);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(connected.load(), 0);
}

}  // namespace
}  // namespace quorl::network::testing
