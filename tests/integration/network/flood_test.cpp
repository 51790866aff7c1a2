// A flood at the minimum work, on real nodes over loopback (each with an offline tor): it cannot
// push packets with more work out of capped stores, and it does not hold up another link's
// packets on their way through the network.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/proof_of_work.h"
#include "data/scrambled_message.h"
#include "integration/support/await_pong.h"
#include "integration/support/free_port.h"
#include "integration/support/inject_packets.h"
#include "integration/support/line_node.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "integration/support/stored_packets.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_connect.h"
#include "network/wire/frame.h"
#include "network/wire/wire_encode.h"
#include "util/runtime.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;


// Packets whose chain links carry exactly `bits` bits of work, four to a link, `tag` keeping
// the links of one call apart from those of another.
std::vector<data::ScrambledMessage> packets_with_work(std::size_t count, unsigned bits, std::uint8_t tag) {
    std::mt19937 random(tag);
    std::vector<data::ScrambledMessage> packets;
    data::Bytes32 link{};
    link[0] = tag;
    std::uint64_t counter = 0;
    while (packets.size() < count) {
        for (int i = 0; i < 8; ++i) link[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        if (data::proof_of_work_bits(link) != bits) continue;
        for (std::uint8_t sequence = 0; sequence < 4 && packets.size() < count; ++sequence) {
            data::ScrambledMessage p;
            p.sequence = sequence;
            p.chain_link = link;
            p.packet_seed = data::derive_packet_seed(link, sequence);
            for (auto& byte : p.data) byte = static_cast<std::uint8_t>(random());
            packets.push_back(p);
        }
    }
    return packets;
}

std::string seed_literal(const data::Bytes32& seed) {
    std::string hex = "x'";
    for (auto b : seed) {
        constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex + "'";
}

// Which of `packets` a node's store holds, read as an operator's sqlite3 shell would.
std::vector<bool> held(const std::string& path, const std::vector<data::ScrambledMessage>& packets) {
    std::vector<bool> found(packets.size(), false);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const std::string sql =
                "SELECT COUNT(*) FROM scrambled_messages WHERE packet_seed = " + seed_literal(packets[i].packet_seed);
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW) {
                found[i] = sqlite3_column_int64(statement, 0) > 0;
            }
            sqlite3_finalize(statement);
        }
    }
    sqlite3_close(db);
    return found;
}

std::size_t count_held(const std::string& path, const std::vector<data::ScrambledMessage>& packets) {
    const auto found = held(path, packets);
    return static_cast<std::size_t>(std::count(found.begin(), found.end(), true));
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

// Writes every packet on a link of its own as fast as the node reads them, then a Ping, and
// returns once the node's Pong says that it has read them all.
asio::awaitable<void> flood_until_pong(std::uint16_t port, const std::vector<data::ScrambledMessage>& packets) {
    auto tls = network::client_tls_config();
    asio::ip::tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
    auto stream = co_await network::connect_tls(address, *tls, 5s, 5s);
    constexpr std::size_t kFramesPerWrite = 64;
    for (std::size_t first = 0; first < packets.size(); first += kFramesPerWrite) {
        std::string frames;
        for (std::size_t i = first; i < std::min(packets.size(), first + kFramesPerWrite); ++i) {
            frames += network::wire::encode_frame(network::wire::Scrambled{packets[i]});
        }
        co_await asio::async_write(*stream, asio::buffer(frames), asio::use_awaitable);
    }
    if (!co_await ping_and_await_pong(*stream)) ADD_FAILURE() << "the node closed the flood link";
}

// Three nodes in a line with 4 MB stores and a minimum of 8 bits: 50 packets with 10 bits reach
// all three, then 15,000 packets at exactly 8 bits (about three times the cap) go into one end.
// Every node keeps all 50 while the flood turns its store over.
TEST(Flood, PacketsWithMoreWorkOutlastAFloodOfThreeTimesTheCap) {
    constexpr unsigned kCapMb = 4;
    constexpr unsigned kMinimum = 8;
    constexpr std::size_t kExtra = 50, kFlood = 15'000;
    const auto extra = packets_with_work(kExtra, kMinimum + 2, 1);
    const auto flood = packets_with_work(kFlood, kMinimum, 2);

    const std::string cap_config = "max_storage_mb = " + std::to_string(kCapMb) + "\n";
    LineNode a, b, c;
    a.start(cap_config, std::to_string(kMinimum));
    b.start(cap_config, std::to_string(kMinimum), {"--bootstrap", a.address()});
    c.start(cap_config, std::to_string(kMinimum), {"--bootstrap", b.address()});
    inject_packets(a.port, extra);
    for (LineNode* node : {&a, &b, &c}) {
        ASSERT_TRUE(eventually([&] { return count_held(node->storage(), extra) == kExtra; }, 30s))
            << count_held(node->storage(), extra);
    }

    const auto start = std::chrono::steady_clock::now();
    run_on_runtime([&]() -> asio::awaitable<void> { co_await flood_until_pong(a.port, flood); });
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The flood has passed once the far end's store stays the same for two seconds.
    std::size_t last = 0;
    for (int quiet = 0, i = 0; quiet < 20 && i < 600; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = stored_packet_count(c.storage());
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (LineNode* node : {&a, &b, &c}) {
        const std::size_t extra_kept = count_held(node->storage(), extra);
        const std::size_t flood_kept = count_held(node->storage(), flood);
        const std::size_t newest_kept = count_held(node->storage(), std::vector(flood.end() - 100, flood.end()));
        std::printf("node %s: %zu of %zu packets with 2 more bits kept, %zu of %zu flood packets (%zu in all); "
                    "flood taken by the first in %.1f s, quiet at the last after %.1f s\n",
                    node->address().c_str(), extra_kept, kExtra, flood_kept, kFlood,
                    stored_packet_count(node->storage()), taken, passed);
        EXPECT_EQ(extra_kept, kExtra);
        // The cap bit: most of the flood is gone again, its newest packets kept.
        EXPECT_LT(flood_kept, kFlood / 2);
        EXPECT_EQ(newest_kept, 100u);
    }
    for (LineNode* node : {&c, &b, &a}) node->stop();
}

// A peer link of the test's own that writes `packets` as fast as the node reads them (or, with
// `interval`, one every interval, noting when each went out) until they are all sent or `stop`
// is set, and reads and drops whatever the node sends, so that the node never finds it a slow
// reader.
asio::awaitable<void> feed_link(std::uint16_t port, const std::vector<data::ScrambledMessage>& packets,
                                std::optional<std::chrono::milliseconds> interval,
                                std::vector<std::chrono::steady_clock::time_point>* sent_at,
                                const std::atomic<bool>* stop) {
    auto tls = network::client_tls_config();
    asio::ip::tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
    auto stream = co_await network::connect_tls(address, *tls, 5s, 5s);
    auto reader = [&stream]() -> asio::awaitable<void> {
        for (;;) {
            auto frame = co_await network::read_frame(*stream);
            if (!std::holds_alternative<network::FrameBody>(frame)) co_return;
        }
    };
    auto writer = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        constexpr std::size_t kFramesPerWrite = 64;
        for (std::size_t first = 0; first < packets.size() && !(stop != nullptr && *stop);) {
            const std::size_t count = interval ? 1 : std::min(kFramesPerWrite, packets.size() - first);
            std::string frames;
            for (std::size_t i = first; i < first + count; ++i) {
                frames += network::wire::encode_frame(network::wire::Scrambled{packets[i]});
            }
            if (sent_at != nullptr) sent_at->push_back(std::chrono::steady_clock::now());
            co_await asio::async_write(*stream, asio::buffer(frames), asio::use_awaitable);
            first += count;
            if (interval) {
                timer.expires_after(*interval);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
    };
    // Reads and writes of one TLS stream stay on one strand.
    co_await (writer() || reader());
}

double percentile(std::vector<double> values, unsigned percent) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// A flood at full speed over one link into A while another link sends A a packet every 100 ms:
// those packets reach B, A's peer, with a delay well under a second.
TEST(Flood, AnotherLinksPacketsPassAFloodWithoutLongDelay) {
    constexpr std::size_t kHonest = 60;
    constexpr std::size_t kFlood = 120'000;  // more than the flood link can deliver while the others pass
    const auto honest = packets_with_work(kHonest, 1, 3);
    const auto flood = packets_with_work(kFlood, 0, 4);

    LineNode a, b;
    a.start("", "0");
    b.start("", "0", {"--bootstrap", a.address()});
    // The link is up once a packet handed to A reaches B.
    const auto probe = packets_with_work(1, 2, 5);
    inject_packets(a.port, probe);
    ASSERT_TRUE(eventually([&] { return count_held(b.storage(), probe) == 1; }, 30s));

    std::vector<std::chrono::steady_clock::time_point> sent_at;
    std::vector<std::chrono::steady_clock::time_point> arrived_at(kHonest);
    std::vector<bool> arrived(kHonest, false);
    std::atomic<bool> honest_done{false};
    // Watches B's store for each honest packet sent so far, every 10 ms.
    std::thread watcher([&] {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto found = held(b.storage(), honest);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < kHonest; ++i) {
                if (found[i] && !arrived[i]) {
                    arrived[i] = true;
                    arrived_at[i] = now;
                }
            }
            if (std::count(arrived.begin(), arrived.end(), true) == static_cast<std::ptrdiff_t>(kHonest)) return;
            if (honest_done && now > give_up) return;
            std::this_thread::sleep_for(10ms);
        }
    });
    std::size_t flood_stored_before = stored_packet_count(a.storage());
    const auto flood_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point flood_end;
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto strand_a = asio::make_strand(runtime::io());
        auto strand_b = asio::make_strand(runtime::io());
        auto flooding = asio::co_spawn(strand_a, feed_link(a.port, flood, std::nullopt, nullptr, &honest_done),
                                       asio::use_awaitable);
        auto steady = [&]() -> asio::awaitable<void> {
            asio::steady_timer settle(co_await asio::this_coro::executor);
            settle.expires_after(1s);  // the flood is in full swing
            co_await settle.async_wait(asio::use_awaitable);
            co_await asio::co_spawn(strand_b, feed_link(a.port, honest, 100ms, &sent_at, nullptr), asio::use_awaitable);
            honest_done = true;  // ends the flood too
            flood_end = std::chrono::steady_clock::now();
        };
        co_await (std::move(flooding) && steady());
    });
    const std::size_t flood_taken = stored_packet_count(a.storage()) - flood_stored_before;
    watcher.join();
    std::vector<double> delays;
    std::size_t lost = 0;
    for (std::size_t i = 0; i < kHonest; ++i) {
        if (!arrived[i]) {
            ++lost;
            continue;
        }
        delays.push_back(std::chrono::duration<double>(arrived_at[i] - sent_at[i]).count());
    }
    const double flood_seconds = std::chrono::duration<double>(flood_end - flood_start).count();
    std::printf("flood into A: about %.0f packets/s for %.1f s; packets every 100 ms on another link reach B: "
                "p50 %.3f s, p95 %.3f s, max %.3f s (%zu of %zu; watched every 10 ms)\n",
                static_cast<double>(flood_taken) / flood_seconds, flood_seconds, delays.empty() ? -1 : percentile(delays, 50),
                delays.empty() ? -1 : percentile(delays, 95), delays.empty() ? -1 : percentile(delays, 100),
                delays.size(), kHonest);
    EXPECT_EQ(lost, 0u);
    ASSERT_FALSE(delays.empty());
    // Loose on purpose, for a loaded machine: 0.3-0.6 s is usual, and packets queued behind the
    // flood's backlog waited 6.5 s.
    EXPECT_LT(percentile(delays, 95), 3.0);
    // The flood really ran beside them: thousands of its packets were taken meanwhile.
    EXPECT_GT(flood_taken, 5000u);
    b.stop();
    a.stop();
}

}  // namespace
}  // namespace quorl::testing
