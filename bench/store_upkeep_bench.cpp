// How much a deletion round delays the node's intake. An intake batch (64 packets, one commit,
// the node's own clock) is timed on a store of the node's kind, alone and then while a retention
// round deletes 40,000 expired packets beside it in transactions of kDeleteBatchRows rows. Both
// run in the same process on the same kind of file; the ratio of the two means is the figure.
// The cap's deletion walks the keep-order index (received_at plus a day per bit of work): its
// cost per row is measured against the expiry's walk of the received_at index on an identical
// store in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "data/database.h"
#include "data/packet_work.h"
#include "data/sqlite_statement.h"
#include "data/sqlite_transaction.h"
#include "data/store_upkeep.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace quorl;

constexpr std::uint32_t kIntakeBatch = 64;
constexpr std::uint32_t kExpired = 40'000;
// The intake stamps the database's own clock, so the expired rows are dated from it too.
const std::int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

template <class T>
T await(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

data::ScrambledMessage packet(std::uint32_t n, std::optional<std::int32_t> received_at) {
    data::ScrambledMessage p;
    for (int b = 0; b < 4; ++b) p.packet_seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    p.packet_seed[31] = 0x77;
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i + n);
    p.received_at = received_at;
    return p;
}

std::shared_ptr<data::Database> store_with_expired(const testing::TempDir& dir) {
    auto db = await(data::Database::open_instance(dir.file("node_storage")));
    std::vector<data::ScrambledMessage> old;
    for (std::uint32_t n = 0; n < kExpired; ++n) {
        old.push_back(packet(n, static_cast<std::int32_t>(kNow - 40 * 86400)));
        if (old.size() == 5000) await(db->store_packets(std::exchange(old, {})));
    }
    return db;
}

// Times one intake batch in milliseconds.
double timed_batch(data::Database& db, std::uint32_t& next) {
    std::vector<data::ScrambledMessage> batch;
    for (std::uint32_t i = 0; i < kIntakeBatch; ++i) batch.push_back(packet(next++, std::nullopt));
    const auto start = std::chrono::steady_clock::now();
    await(db.store_received_packets(std::move(batch)));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    state.counters["mean_ms"] = sum / static_cast<double>(samples.size());
    state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
    state.counters["max_ms"] = samples.back();
    state.counters["batches"] = static_cast<double>(samples.size());
}

void BM_IntakeBatchAlone(benchmark::State& state) {
    testing::TempDir dir("quorl-upkeep-bench");
    auto db = store_with_expired(dir);
    std::uint32_t next = kExpired + 1;
    std::vector<double> samples;
    for (auto _ : state) samples.push_back(timed_batch(*db, next));
    report(state, std::move(samples));
    db->wait_idle();
}

void BM_IntakeBatchDuringDeletionRound(benchmark::State& state) {
    testing::TempDir dir("quorl-upkeep-bench");
    auto db = store_with_expired(dir);
    auto upkeep = std::make_shared<data::StoreUpkeep>(db, data::StorageLimits{std::chrono::days(30), 0},
                                                      [] { return kNow; });
    std::atomic<bool> deleting{true};
    std::size_t deleted = 0;
    std::thread round([&] {
        deleted = await(upkeep->round()).expired;
        deleting = false;
    });
    std::uint32_t next = kExpired + 1;
    std::vector<double> samples;
    for (auto _ : state) {
        const double ms = timed_batch(*db, next);
        if (deleting) samples.push_back(ms);  // only batches that overlapped the round
    }
    round.join();
    report(state, std::move(samples));
    state.counters["rows_deleted"] = static_cast<double>(deleted);
    db->wait_idle();
}

// A store of kExpired packets received over the last 40 days, with 24 to 27 bits of work each,
// as a node's store at its cap holds them.
std::shared_ptr<data::Database> store_with_mixed_work(const testing::TempDir& dir) {
    auto db = await(data::Database::open_instance(dir.file("node_storage")));
    await(db->run([](data::SqliteConnection& c) {
        data::run_in_transaction(c, [&] {
            data::SqliteStatement insert(c, "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, "
                                            "scrambled_data, received_at, work_bits) VALUES (?, 0, ?, ?, ?, ?)");
            for (std::uint32_t n = 0; n < kExpired; ++n) {
                const auto p = packet(n, std::nullopt);
                insert.bind_blob(1, p.packet_seed);
                insert.bind_blob(2, p.chain_link);
                insert.bind_blob(3, p.data);
                insert.bind_int64(4, kNow - 40 * 86400 + static_cast<std::int64_t>(n) * 86);
                insert.bind_int64(5, 24 + static_cast<std::int64_t>((n * 2654435761u) >> 30));
                insert.step();
                insert.reset();
            }
        });
    }));
    return db;
}

// Milliseconds to delete every row in transactions of kDeleteBatchRows with `step`.
template <class Step>
double delete_all(data::Database& db, Step step) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::size_t deleted = await(db.run(step));
        if (deleted < data::kDeleteBatchRows) break;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_CapDeletionAgainstExpiry(benchmark::State& state) {
    double cap_ms = 0, expiry_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing::TempDir dir_cap("quorl-upkeep-bench");
        testing::TempDir dir_expiry("quorl-upkeep-bench");
        auto cap_db = store_with_mixed_work(dir_cap);
        auto expiry_db = store_with_mixed_work(dir_expiry);
        state.ResumeTiming();
        cap_ms += delete_all(*cap_db, [](data::SqliteConnection& c) {
            return data::delete_least_kept_packets(c, data::kDeleteBatchRows);
        });
        state.PauseTiming();
        expiry_ms += delete_all(*expiry_db, [](data::SqliteConnection& c) {
            return data::delete_packets_received_before(c, kNow, data::kDeleteBatchRows);
        });
        cap_db->wait_idle();
        expiry_db->wait_idle();
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["cap_ms_per_1000_rows"] = cap_ms / runs / (kExpired / 1000.0);
    state.counters["expiry_ms_per_1000_rows"] = expiry_ms / runs / (kExpired / 1000.0);
    state.counters["cap_to_expiry"] = cap_ms / expiry_ms;
}

}  // namespace

BENCHMARK(BM_CapDeletionAgainstExpiry)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IntakeBatchAlone)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();
BENCHMARK(BM_IntakeBatchDuringDeletionRound)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();
BENCHMARK_MAIN();
