#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "data/bytes.h"
#include "data/message.h"
#include "data/scrambled_message.h"
#include "data/cap_frontier.h"
#include "data/seed_index.h"
#include "data/sqlite_connection.h"
#include "util/await_on.h"

namespace quorl::data {

namespace asio = boost::asio;

// Rows returned by packets_since when the caller gives no limit.
inline constexpr std::uint32_t kDefaultPacketsSinceLimit = 1000;

// One SQLite database with one connection. Every statement runs on the database's own thread,
// one at a time: SQLite's fsyncs stay off the network threads, and a check followed by an
// insert (or a whole batch transaction) cannot interleave with another operation.
// Callers co_await each operation; SQLite failures are thrown as Error::system with SQLite's
// message. The object must outlive every operation awaiting on it.
class Database {
public:
    // Opens (or creates) the file at `path`, refuses it (Error::text, before anything is
    // written) when its tables are another program's, turns on the write-ahead log with a sync at every
    // commit, and runs the schema statements, each on its own. ":memory:" opens a private
    // in-memory database. The parent directory must exist.
    static asio::awaitable<std::shared_ptr<Database>> open_instance(std::string path);

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Stores a packet unless one with the same seed is stored: true when stored, false when
    // already present.
    asio::awaitable<bool> store_packet(ScrambledMessage packet);

    // Stores the packets in one transaction, in list order, skipping seeds already present;
    // returns how many were newly stored. On failure nothing of the batch is kept.
    asio::awaitable<std::size_t> store_packets(std::vector<ScrambledMessage> packets);

    // The node's intake store: the packets in one transaction, in list order, skipping seeds
    // already stored (repeats within the list too). Every stored row gets this database's own
    // clock as received_at, whatever the packet arrived with, and its work (`work_bits[i]`, as
    // check_packet counted it; computed here when the list does not match the packets), and
    // the earliest time a peer reported for it (`first_seen[i]`, Unix seconds; none or absent:
    // its age is its received_at, first_seen.h). One flag per packet, true when newly stored;
    // on failure nothing of the batch is kept.
    asio::awaitable<std::vector<bool>> store_received_packets(
        std::vector<ScrambledMessage> packets, std::vector<unsigned> work_bits = {},
        std::vector<std::optional<std::int64_t>> first_seen = {});

    // Watches the intake's stores: `observer` runs on the database's thread after every
    // store_received_packets, with the error text when it failed (else null). The store's upkeep
    // learns this way, without polling, of a store past its cap or a disk that is full. Replaces
    // any earlier observer; an empty function removes it.
    using StoreObserver = std::function<void(SqliteConnection&, const std::string* failure)>;
    asio::awaitable<void> observe_stores(StoreObserver observer);

    // Packets received strictly after `since` (Unix seconds), ordered by received_at and then
    // packet_seed, at most `limit` (kDefaultPacketsSinceLimit when absent). With `after_seed`
    // the position is (since, after_seed): packets received after `since`, or at `since` with a
    // greater seed, so pages that end inside a second continue exactly where they stopped.
    asio::awaitable<std::vector<ScrambledMessage>> packets_since(
        std::int64_t since, std::optional<std::uint32_t> limit = std::nullopt,
        std::optional<Bytes32> after_seed = std::nullopt);

    // Packets stored after row `after_row` (the table's autoincrement id, so later stores have
    // larger ids) and received strictly after `since`, in row order, at most `limit`.
    // `last_row` is where the next call should start: the id of the last row read, or the
    // table's largest id when fewer than `limit` rows matched, so skipped rows are not scanned
    // again. `newest_row` is that largest id (0 for an empty table) when it was looked up.
    struct PacketRows {
        std::vector<ScrambledMessage> packets;
        std::int64_t last_row = 0;
        std::optional<std::int64_t> newest_row = std::nullopt;
    };
    asio::awaitable<PacketRows> packets_after_row(std::int64_t after_row, std::int64_t since,
                                                  std::uint32_t limit);

    // The seed of every stored row, in row order.
    asio::awaitable<std::vector<Bytes32>> all_packet_seeds();

    // The stored packets whose seed is in the list, in row order. The list length is bounded
    // by the caller's batch size (SQLite allows 32766 parameters).
    asio::awaitable<std::vector<ScrambledMessage>> packets_by_seeds(std::vector<Bytes32> seeds);

    // Stores a decoded message; one whose message_id is already stored is ignored.
    asio::awaitable<void> store_message(Message message);

    // store_message for each message inside one transaction: all are kept or none. A newly
    // stored message records `stored_at` (Unix seconds; absent: SQLite's clock) as the time it
    // was first stored; a message already stored keeps its own.
    asio::awaitable<void> store_messages(std::vector<Message> messages,
                                         std::optional<std::int64_t> stored_at = std::nullopt);

    // Messages first stored strictly after `since` (Unix seconds, this store's clock), in the
    // order they were first stored, at most `limit` (a negative limit means no limit, as in
    // SQLite). Each keeps its own timestamp, to be shown; the sender's clock decides nothing
    // about where it is placed or when it leaves the window.
    asio::awaitable<std::vector<Message>> messages_since(std::int64_t since, std::int64_t limit);

    // The in-memory index of every stored seed, for reconciliation. Built from the table by
    // enable_seed_index (a node does this once at start); from then on every store through
    // this object and every deletion by store_pruning adds or removes its seeds. Until then it
    // stays empty: a client's store needs none.
    const std::shared_ptr<SeedIndex>& seed_index() const { return seed_index_; }
    asio::awaitable<void> enable_seed_index();
    // True once enable_seed_index has built the index.
    bool seed_index_ready() const { return index_ready_.load(); }

    // What the storage cap gave up lately (cap_frontier.h): kept by the store's upkeep, read by
    // the links before they fetch or store what a peer reports.
    const std::shared_ptr<CapFrontier>& cap_frontier() const { return cap_frontier_; }

    // Runs f(connection) on the database's thread and returns its result; for work the
    // operations above do not cover (inspection in tests, maintenance).
    template <class F>
    asio::awaitable<std::invoke_result_t<F&, SqliteConnection&>> run(F f);

    // Blocks until every job queued on the database's thread so far has finished, its tear-down
    // included. Such a tear-down still touches the caller's io_context, so a harness that
    // destroys its own io_context waits here first. Never call it from the database's thread.
    void wait_idle();

private:
    Database();

    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<SqliteConnection> connection_;
    StoreObserver observer_;  // used on the database's thread only
    std::shared_ptr<SeedIndex> seed_index_ = std::make_shared<SeedIndex>();
    std::shared_ptr<CapFrontier> cap_frontier_ = std::make_shared<CapFrontier>();
    bool indexing_ = false;   // used on the database's thread only
    std::atomic<bool> index_ready_{false};
    void index_stored(const std::vector<ScrambledMessage>& packets, const std::vector<bool>& stored);
    std::thread thread_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&, SqliteConnection&>> Database::run(F f) {
    using R = std::invoke_result_t<F&, SqliteConnection&>;
    // A named lambda: g++ 12 destroys by-copy captures of temporaries inside co_await twice.
    auto task = [this, f = std::move(f)]() mutable -> asio::awaitable<R> {
        co_return std::invoke(f, *connection_);
    };
    co_return co_await await_uncancellable(context_.get_executor(), std::move(task));
}

// Opens the role's database with open_instance. A process opens its database once: a second
// call stops the program. The role hands the result to whoever needs it.
asio::awaitable<std::shared_ptr<Database>> open(std::string path);

}  // namespace quorl::data
