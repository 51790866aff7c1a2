#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "data/database.h"
#include "data/store_pruning.h"

namespace quorl::data {

// What bounds a node's store. Zero in either field lifts that bound.
struct StorageLimits {
    std::chrono::seconds retention{0};  // packets received longer ago than this are deleted
    std::uint64_t max_bytes = 0;        // used pages plus the write-ahead log, at most this
};

// Rows one deletion transaction removes at most: a few milliseconds, so an intake batch waiting
// behind it is barely delayed (bench/intake_bench.cpp measures it).
inline constexpr std::size_t kDeleteBatchRows = 1000;
// A full disk deletes in smaller steps: each step must fit in what is left of it.
inline constexpr std::size_t kFullDiskDeleteBatchRows = 100;
// Past its cap a store is brought down to this share of it, so deletions come in rounds rather
// than after every commit.
inline constexpr std::uint64_t kCapTargetPercent = 90;
// Below this share of its cap a store has room again: what the cap gave up may come back from
// peers (cap_frontier.h). Far below the target, which retention reaches, not an overshoot of
// the cap's own deletions.
inline constexpr std::uint64_t kCapRoomPercent = 50;
// A full disk gives up this share of the packets in use, at most once per interval.
inline constexpr std::uint64_t kFullDiskKeepPercent = 90;
inline constexpr std::chrono::seconds kFullDiskShrinkInterval{10};
// Retention and the cap are looked at this often, besides whenever a store passes its cap.
inline constexpr std::chrono::seconds kUpkeepInterval{60};

// What one round deleted, and the store's size after it.
struct UpkeepRound {
    std::size_t expired = 0;     // older than the retention
    std::size_t over_cap = 0;    // least work for their age, for the cap or a full disk
    bool disk_full = false;      // the round answered a full disk
    StoreSize size;
};

// Keeps a node's store within its limits. Every deletion is a transaction of at most
// kDeleteBatchRows rows on the database's thread, so intake batches run between them; the log
// is checkpointed and cut after a round that deleted anything. A round runs every
// kUpkeepInterval, when an intake commit leaves the store past its cap, and when the disk is
// full (then the tenth of the packets with the least work for their age makes room, at most every kFullDiskShrinkInterval).
class StoreUpkeep : public std::enable_shared_from_this<StoreUpkeep> {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds

    StoreUpkeep(std::shared_ptr<Database> database, StorageLimits limits, Clock clock = {});
    ~StoreUpkeep();
    StoreUpkeep(const StoreUpkeep&) = delete;
    StoreUpkeep& operator=(const StoreUpkeep&) = delete;

    // Watches the intake's stores and runs rounds until the process ends. Logs a failed round
    // once until a round succeeds again.
    boost::asio::awaitable<void> run();

    // Installs the observer of the intake's stores (run() does this itself): a full disk is
    // then answered by the next round, and a store past its cap wakes run().
    boost::asio::awaitable<void> watch_stores();

    // One round now. Throws the database's error.
    boost::asio::awaitable<UpkeepRound> round();

    // Rounds run so far by run(); for tests that wait for one.
    std::size_t rounds_run() const;

private:
    struct Shared;
    boost::asio::awaitable<void> tick();

    std::shared_ptr<Database> database_;
    StorageLimits limits_;
    Clock clock_;
    std::shared_ptr<Shared> shared_;
    std::int64_t last_full_shrink_ = 0;
    bool shrunk_once_ = false;
};

// Starts a StoreUpkeep on `executor` for the life of the process.
void spawn_store_upkeep(boost::asio::any_io_executor executor, std::shared_ptr<Database> database,
                        StorageLimits limits);

}  // namespace quorl::data
