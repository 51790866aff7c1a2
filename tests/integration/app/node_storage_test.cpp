// A real node bounds its store: packets older than its retention go, the store comes under its
// cap with the newest packets kept, and packets that arrive at the cap are still stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "data/database.h"
#include "data/message.h"
#include "data/scrambled_message.h"
#include "integration/support/free_port.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 60s;
constexpr const char* kRunning = "Node client running with peer discovery";

std::int32_t unix_now() {
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One integer from a read-only connection of our own, as an operator's sqlite3 shell would.
std::int64_t query_int(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // The value -1 means the query gave no answer: the open failed, the statement did not prepare
    // or no row came back. Checks that wait for 0 or 1 rows therefore cannot pass on a failed
    // query.
    std::int64_t value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The node writes to the same file, so a read that meets a lock retries for up to a second
        // before it gives up.
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        // Finalizing a null statement does nothing, so this line also fits a failed prepare.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// Pages in use plus the log: what the cap counts.
std::uint64_t counted_bytes(const std::string& path) {
    const auto page_size = query_int(path, "PRAGMA page_size");
    const auto pages = query_int(path, "PRAGMA page_count");
    const auto free_pages = query_int(path, "PRAGMA freelist_count");
    std::error_code ec;
    auto wal = std::filesystem::file_size(path + "-wal", ec);
    // A missing log is normal, but file_size then returns the largest possible value, which must
    // not enter the sum.
    if (ec) wal = 0;
    // Deleting rows puts pages on the free list without shrinking the file, so free pages are
    // subtracted. With 4096-byte pages, 3000 pages of which 1000 are free count as 8,192,000
    // bytes, plus the log.
    return static_cast<std::uint64_t>((pages - free_pages) * page_size) + wal;
}

// Builds packet n the same way each time, so a test can rebuild its seed later and look the row
// up. The first four seed bytes hold n, lowest byte first: n = 2000 (0x7D0) gives D0 07 00 00, so
// two different n never share a seed.
data::ScrambledMessage filler(std::uint32_t n, std::int32_t received_at) {
    data::ScrambledMessage p;
    for (int b = 0; b < 4; ++b) p.packet_seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    p.packet_seed[31] = 0x33;
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 3 + n);
    p.received_at = received_at;
    return p;
}

// Makes an SQL condition with a blob literal, two digits per byte and the high half first: the
// byte 0xD0 becomes d0.
std::string seed_hex_where(const data::Bytes32& seed) {
    std::string hex;
    for (auto b : seed) {
        constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return "packet_seed = x'" + hex + "'";
}

// Polls a condition that another process brings about: 300 tries 100 ms apart, about 30 s plus the
// time the checks take, then one last try after the final sleep.
template <class Check>
bool eventually(Check check) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (check()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

// Fills a store before any node runs, with packets past the retention and far more recent ones
// than the cap allows, then starts a node on it and watches the file from outside. A second node
// then brings new packets to the trimmed store.
TEST(NodeStorage, RetentionAndTheCapBoundARealNodesStore) {
    TempHome home;
    std::filesystem::create_directories(home.quorl_dir());
    const std::string storage = home.quorl_dir() + "/node_storage";
    const std::int32_t now = unix_now();
    constexpr std::uint32_t kOld = 2000;
    constexpr std::uint32_t kRecent = 30'000;  // about 25 MB, three times the cap
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto db = co_await data::Database::open_instance(storage);
        std::vector<data::ScrambledMessage> batch;
        for (std::uint32_t n = 0; n < kOld + kRecent; ++n) {
            // Old packets are 40 days old, past the 30-day retention. Recent ones start an hour
            // ago, ten to each second: the last, n = 31999, gets now - 3600 + 2999, still ten
            // minutes in the past.
            const std::int32_t at = n < kOld ? now - 40 * 86400 : now - 3600 + static_cast<std::int32_t>((n - kOld) / 10);
            batch.push_back(filler(n, at));
            // The exchange leaves an empty vector to fill again. 32,000 packets make six batches
            // of 5000, and the last 2000 are stored after the loop.
            if (batch.size() == 5000) co_await db->store_packets(std::exchange(batch, {}));
        }
        if (!batch.empty()) co_await db->store_packets(std::move(batch));
    });
    const std::uint16_t port = free_port();
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the node
        // starts.
        std::ofstream config(home.quorl_dir() + "/node_config.toml");
        config << "port = " << port << "\nmax_peers = 100\ncert_dir = \"" << home.quorl_dir()
               << "/certs\"\nretention_days = 30\nmax_storage_mb = 8\n";
    }
    constexpr std::uint64_t kCap = 8 * 1024 * 1024;
    // Without a store well over the cap at the start, the later size check would prove nothing.
    ASSERT_GT(counted_bytes(storage), 2 * kCap);

    // No --port is given: the port, the retention and the cap all come from the file written
    // above.
    auto options = ProcessOptions::quorl(home.path(), {"node"});
    options.env["QUORL_MIN_POW_BITS"] = "0";
    Process node(options);
    ASSERT_TRUE(node.wait_for_output(kRunning, kStartTimeout)) << node.out() << node.err();

    const std::string old_rows = "SELECT COUNT(*) FROM scrambled_messages WHERE received_at < " + std::to_string(now - 30 * 86400);
    EXPECT_TRUE(eventually([&] { return query_int(storage, old_rows) == 0; })) << query_int(storage, old_rows);
    EXPECT_TRUE(eventually([&] { return counted_bytes(storage) <= kCap; })) << counted_bytes(storage);
    const auto kept = query_int(storage, "SELECT COUNT(*) FROM scrambled_messages");
    std::printf("store after the cap: %llu bytes counted (cap %llu), %lld of %u packets kept\n",
                static_cast<unsigned long long>(counted_bytes(storage)), static_cast<unsigned long long>(kCap),
                static_cast<long long>(kept), kRecent);
    // The lower bound catches a node that empties its store to get under the cap, the upper one a
    // node that drops nothing.
    EXPECT_GT(kept, 1000);
    EXPECT_LT(kept, static_cast<std::int64_t>(kRecent));
    // The newest are kept: the last recent packet and its second's neighbours.
    EXPECT_EQ(query_int(storage, "SELECT COUNT(*) FROM scrambled_messages WHERE " +
                                     seed_hex_where(filler(kOld + kRecent - 1, 0).packet_seed)),
              1);
    // Packet kOld is the oldest of the recent ones. At an hour old it is well within the
    // retention, so only the cap can have removed it.
    EXPECT_EQ(query_int(storage, "SELECT COUNT(*) FROM scrambled_messages WHERE " +
                                     seed_hex_where(filler(kOld, 0).packet_seed)),
              0);

    // At the cap, the node still stores what a peer brings: a second node holding one message
    // links to it, and the first catches up on it.
    TempHome peer_home;
    std::filesystem::create_directories(peer_home.quorl_dir());
    const auto packets = data::split_message(data::Message::new_public("stored at the cap"));
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto db = co_await data::Database::open_instance(peer_home.quorl_dir() + "/node_storage");
        // EXPECT works inside a coroutine, while ASSERT does not compile there because it contains
        // a plain return.
        for (const auto& packet : packets) EXPECT_TRUE(co_await db->store_packet(packet));
    });
    auto peer_options = ProcessOptions::quorl(
        peer_home.path(), {"node", "--port", std::to_string(free_port()), "--bootstrap", "127.0.0.1:" + std::to_string(port)});
    peer_options.env["QUORL_MIN_POW_BITS"] = "0";
    Process peer(peer_options);
    ASSERT_TRUE(peer.wait_for_output(kRunning, kStartTimeout)) << peer.out() << peer.err();
    for (const auto& packet : packets) {
        const std::string where = seed_hex_where(packet.packet_seed);
        // Looking each packet up by seed shows that this very packet arrived, which a row count
        // could not show while the cap removes others.
        EXPECT_TRUE(eventually([&] { return query_int(storage, "SELECT COUNT(*) FROM scrambled_messages WHERE " + where) == 1; }));
    }
    // The new packets must not leave the store over its cap either, so the size is polled again.
    EXPECT_TRUE(eventually([&] { return counted_bytes(storage) <= kCap; })) << counted_bytes(storage);

    peer.signal(SIGTERM);
    EXPECT_TRUE(peer.wait(30s).has_value());
    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait(30s).has_value());
}

}  // namespace
}  // namespace quorl::testing
