// Store throughput of the message database against a file database, beside plain SQLite
// doing the same inserts on the same kind of file in the same run. Against plain inserts with
// the same journal settings the ratio shows what the dedicated thread and the seed check cost;
// against SQLite's default journal it shows what the write-ahead log gains.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/database.h"
#include "data/sqlite_statement.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using quorl::data::Database;
using quorl::data::ScrambledMessage;
using quorl::data::SqliteConnection;
using quorl::data::SqliteStatement;

constexpr int kBatch = 100;

template <class T>
T await(asio::io_context& io, asio::awaitable<T> operation) {
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

// A distinct packet per counter value; the seed carries the counter.
ScrambledMessage packet_number(std::uint64_t n) {
    ScrambledMessage packet;
    packet.sequence = static_cast<std::uint8_t>(n % 4);
    for (int i = 0; i < 8; ++i) packet.packet_seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
    packet.packet_seed[31] = 0x5a;
    packet.chain_link.fill(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < packet.data.size(); ++i) {
        packet.data[i] = static_cast<std::uint8_t>(i + n);
    }
    packet.received_at = static_cast<std::int32_t>(1700000000 + n);
    return packet;
}

void BM_StorePacket(benchmark::State& state) {
    quorl::testing::TempDir dir;
    asio::io_context io;
    auto db = await(io, Database::open_instance(dir.file("node_storage")));
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (!await(io, db->store_packet(packet_number(n++)))) state.SkipWithError("not stored");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_StorePacketsBatch(benchmark::State& state) {
    quorl::testing::TempDir dir;
    asio::io_context io;
    auto db = await(io, Database::open_instance(dir.file("node_storage")));
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ScrambledMessage> batch;
        for (int i = 0; i < kBatch; ++i) batch.push_back(packet_number(n++));
        state.ResumeTiming();
        if (await(io, db->store_packets(std::move(batch))) != kBatch) state.SkipWithError("short");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// Plain SQLite on the calling thread: one prepared INSERT, no seed check, no thread hop.
void insert_plain(SqliteStatement& insert, const ScrambledMessage& p) {
    insert.reset();
    insert.bind_blob(1, p.packet_seed);
    insert.bind_int64(2, p.sequence);
    insert.bind_blob(3, p.chain_link);
    insert.bind_blob(4, p.data);
    insert.bind_int64(5, *p.received_at);
    insert.step();
}

constexpr const char* kPlainInsert =
    "INSERT INTO scrambled_messages (packet_seed, sequence, chain_link, scrambled_data, "
    "received_at) VALUES (?, ?, ?, ?, ?)";

// wal true: the database's own settings (write-ahead log, synchronous=FULL, so a commit is on
// disk when it returns). wal false: SQLite's default rollback journal, for comparison.
void set_journal(SqliteConnection& connection, bool wal) {
    connection.execute(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    connection.execute("PRAGMA synchronous=FULL");
}

// A fresh file with the schema of the database proper (so index upkeep costs the same), opened
// as plain SQLite on the calling thread.
struct PlainTable {
    explicit PlainTable(bool wal) : connection(create(dir)), insert(connection, kPlainInsert) {
        set_journal(connection, wal);
    }
    quorl::testing::TempDir dir;
    SqliteConnection connection;
    SqliteStatement insert;

private:
    static std::string create(const quorl::testing::TempDir& dir) {
        asio::io_context io;
        std::string path = dir.file("plain_storage");
        await(io, Database::open_instance(path));
        return path;
    }
};

void plain_insert(benchmark::State& state, bool wal) {
    PlainTable table(wal);
    std::uint64_t n = 0;
    for (auto _ : state) insert_plain(table.insert, packet_number(n++));
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void plain_insert_batch(benchmark::State& state, bool wal) {
    PlainTable table(wal);
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ScrambledMessage> batch;
        for (int i = 0; i < kBatch; ++i) batch.push_back(packet_number(n++));
        state.ResumeTiming();
        table.connection.execute("BEGIN TRANSACTION");
        for (const auto& p : batch) insert_plain(table.insert, p);
        table.connection.execute("COMMIT");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_PlainSqliteInsert(benchmark::State& state) { plain_insert(state, false); }
void BM_PlainSqliteInsertBatch(benchmark::State& state) { plain_insert_batch(state, false); }
void BM_PlainSqliteInsertWal(benchmark::State& state) { plain_insert(state, true); }
void BM_PlainSqliteInsertBatchWal(benchmark::State& state) { plain_insert_batch(state, true); }

// Real time: the work happens on the database's thread, not the benchmark's.
BENCHMARK(BM_StorePacket)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainSqliteInsert)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StorePacketsBatch)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainSqliteInsertBatch)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainSqliteInsertWal)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainSqliteInsertBatchWal)->UseRealTime()->MinTime(1.0);

// Keeps rows per second of every run so the ratios can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_StorePacket", "BM_PlainSqliteInsertWal"},
        {"BM_StorePacketsBatch", "BM_PlainSqliteInsertBatchWal"},
        {"BM_StorePacket", "BM_PlainSqliteInsert"},
        {"BM_StorePacketsBatch", "BM_PlainSqliteInsertBatch"},
    };
    std::printf("\nrows per second, against plain SQLite inserts of this run (WAL as ours, then the default journal):\n");
    for (const auto& [ours, plain] : pairs) {
        auto a = reporter.rates.find(ours);
        auto b = reporter.rates.find(plain);
        if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) continue;
        std::printf("  %-22s %10.0f rows/s  %-30s %10.0f rows/s  ratio %.2f\n", ours,
                    a->second, plain, b->second, a->second / b->second);
    }
    return 0;
}
