#include "data/store_upkeep.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "util/log.h"
#include "util/unix_time.h"
#include "util/wake_signal.h"

namespace quorl::data {

namespace asio = boost::asio;

namespace {

spdlog::logger& upkeep_log() { return log::target(log::kNetworkServer); }

constexpr std::uint64_t kBytesPerMb = 1024 * 1024;

struct DeleteStep {
    std::size_t deleted = 0;
    StoreSize size;
};

}  // namespace

// Shared with the observer on the database's thread and the interval ticker, which outlive
// neither the upkeep nor its io_context's use: they hold it weakly.
struct StoreUpkeep::Shared {
    std::atomic<bool> disk_full{false};
    std::atomic<std::size_t> rounds{0};
    std::unique_ptr<WakeSignal> wake;  // set once by run(), before the observer is installed
};

StoreUpkeep::StoreUpkeep(std::shared_ptr<Database> database, StorageLimits limits, Clock clock)
    : database_(std::move(database)),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock(unix_seconds_now)),
      shared_(std::make_shared<Shared>()) {}

StoreUpkeep::~StoreUpkeep() = default;

std::size_t StoreUpkeep::rounds_run() const { return shared_->rounds.load(); }

asio::awaitable<void> StoreUpkeep::tick() {
    std::weak_ptr<Shared> weak = shared_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kUpkeepInterval);
        co_await timer.async_wait(asio::use_awaitable);
        auto shared = weak.lock();
        if (!shared) co_return;
        shared->wake->set();
    }
}

asio::awaitable<void> StoreUpkeep::watch_stores() {
    std::weak_ptr<Shared> weak = shared_;
    const std::uint64_t cap = limits_.max_bytes;
    std::shared_ptr<SeedIndex> index = database_->seed_index();
    std::shared_ptr<CapFrontier> frontier = database_->cap_frontier();
    auto observer = [weak, cap, index, frontier](SqliteConnection& connection, const std::string* failure) {
        auto shared = weak.lock();
        if (!shared) return;
        auto wake = [&shared] {
            if (shared->wake) shared->wake->set();
        };
        if (failure != nullptr) {
            if (is_disk_full(*failure)) {
                shared->disk_full = true;
                wake();
            }
            return;
        }
        if (cap == 0) return;
        try {
            const StoreSize size = measure_store(connection);
            // Pages in use past the cap: one deletion batch right after this commit, so the
            // store cannot outrun the rounds however fast packets come. A long log alone is
            // left to the round, which cuts it first.
            if (size.used_bytes > cap) {
                delete_least_kept_packets(connection, kDeleteBatchRows, index.get(), frontier.get());
            }
            if (size.counted_bytes() > cap) wake();
        } catch (const std::exception&) {
            // Not measurable or not deletable now: the next round looks again.
        }
    };
    co_await database_->observe_stores(std::move(observer));
}

asio::awaitable<void> StoreUpkeep::run() {
    auto executor = co_await asio::this_coro::executor;
    shared_->wake = std::make_unique<WakeSignal>(executor);
    co_await watch_stores();
    auto self = shared_from_this();
    auto ticker = [self]() -> asio::awaitable<void> { co_await self->tick(); };
    asio::co_spawn(executor, std::move(ticker), asio::detached);

    bool failing = false;
    for (;;) {
        std::optional<std::string> failure;
        try {
            co_await round();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure && !failing) upkeep_log().warn("Failed to delete old packets: {}", *failure);
        if (!failure && failing) upkeep_log().info("Deleting old packets works again");
        failing = failure.has_value();
        shared_->rounds.fetch_add(1);
        co_await shared_->wake->wait();
    }
}

asio::awaitable<UpkeepRound> StoreUpkeep::round() {
    UpkeepRound result;
    const std::int64_t now = clock_();
    auto measure = [](SqliteConnection& connection) { return measure_store(connection); };

    if (limits_.retention.count() > 0) {
        const std::int64_t cutoff = now - limits_.retention.count();
        for (;;) {
            auto step = [cutoff, index = database_->seed_index()](SqliteConnection& connection) {
                return delete_packets_received_before(connection, cutoff, kDeleteBatchRows, index.get());
            };
            const std::size_t deleted = co_await database_->run(std::move(step));
            result.expired += deleted;
            if (deleted < kDeleteBatchRows) break;
        }
        if (result.expired > 0) {
            upkeep_log().info("Deleted {} packets received more than {} days ago", result.expired,
                              limits_.retention.count() / 86400);
        }
    }

    // Deletes the packets with the least work for their age, `batch` rows per transaction, until
    // the pages in use are at most `target` bytes or nothing is left.
    auto delete_down_to = [this](std::uint64_t target, std::size_t batch) -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        for (;;) {
            auto step = [batch, index = database_->seed_index(),
                         frontier = database_->cap_frontier()](SqliteConnection& connection) {
                DeleteStep done;
                done.deleted = delete_least_kept_packets(connection, batch, index.get(), frontier.get());
                done.size = measure_store(connection);
                return done;
            };
            const DeleteStep done = co_await database_->run(std::move(step));
            total += done.deleted;
            if (done.deleted == 0 || done.size.used_bytes <= target) break;
        }
        co_return total;
    };

    const bool disk_full = shared_->disk_full.exchange(false);
    if (disk_full && (!shrunk_once_ || now - last_full_shrink_ >= kFullDiskShrinkInterval.count())) {
        shrunk_once_ = true;
        last_full_shrink_ = now;
        result.disk_full = true;
        // The log gives its space back first; the deletions then fit in what is left.
        auto checkpoint = [](SqliteConnection& connection) { checkpoint_log(connection); };
        co_await database_->run(std::move(checkpoint));
        const StoreSize size = co_await database_->run(measure);
        const std::size_t deleted =
            co_await delete_down_to(size.used_bytes / 100 * kFullDiskKeepPercent, kFullDiskDeleteBatchRows);
        result.over_cap += deleted;
        upkeep_log().info("Disk full: deleted the {} packets with the least work for their age to make room",
                          deleted);
    }

    if (limits_.max_bytes > 0) {
        StoreSize size = co_await database_->run(measure);
        if (size.counted_bytes() > limits_.max_bytes) {
            // A long log may be all that is over: cut it before deleting anything.
            auto checkpoint = [](SqliteConnection& connection) {
                checkpoint_log(connection);
                return measure_store(connection);
            };
            const StoreSize before = size;
            size = co_await database_->run(std::move(checkpoint));
            const std::uint64_t target = limits_.max_bytes / 100 * kCapTargetPercent;
            if (size.used_bytes > target) {
                const std::size_t deleted = co_await delete_down_to(target, kDeleteBatchRows);
                result.over_cap += deleted;
                upkeep_log().info(
                    "Deleted the {} packets with the least work for their age: the store was {} MB, over its cap of {} MB",
                    deleted, before.counted_bytes() / kBytesPerMb, limits_.max_bytes / kBytesPerMb);
            }
        }
    }

    if (result.expired > 0 || result.over_cap > 0) {
        auto checkpoint = [](SqliteConnection& connection) { checkpoint_log(connection); };
        co_await database_->run(std::move(checkpoint));
    }
    result.size = co_await database_->run(measure);
    // Room again: a round that had nothing to delete for room finds the store well under its cap
    // (a deletion batch can overshoot the target by a lot on a small cap, so not right after
    // one), or the disk taking writes again. What the cap gave up may then be fetched back.
    const bool room = result.over_cap == 0 &&
                      (limits_.max_bytes == 0 || result.size.used_bytes < limits_.max_bytes / 100 * kCapRoomPercent);
    if (room) database_->cap_frontier()->clear();
    co_return result;
}

void spawn_store_upkeep(asio::any_io_executor executor, std::shared_ptr<Database> database, StorageLimits limits) {
    auto upkeep = std::make_shared<StoreUpkeep>(std::move(database), limits);
    auto run = [upkeep]() -> asio::awaitable<void> { co_await upkeep->run(); };
    asio::co_spawn(executor, std::move(run), asio::detached);
}

}  // namespace quorl::data
