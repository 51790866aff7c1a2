// What one SyncInventory frame costs the database with 50,000 packets stored: the look-up of
// the offered seeds through the seed index, beside the whole-table seed scan (the baseline),
// in the same run and on the same store.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <vector>

#include "data/database.h"
#include "data/seed_queries.h"

namespace {

namespace asio = boost::asio;
using quorl::data::Bytes32;
using quorl::data::Database;
using quorl::data::ScrambledMessage;

constexpr std::uint64_t kStored = 50000;
constexpr std::uint64_t kOffered = 64;  // one full inventory frame

template <class T>
T await(asio::io_context& io, asio::awaitable<T> operation) {
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

ScrambledMessage packet_number(std::uint64_t n) {
    ScrambledMessage packet;
    packet.sequence = static_cast<std::uint8_t>(n % 4);
    for (int i = 0; i < 8; ++i) packet.packet_seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
    packet.packet_seed[31] = 0x5a;
    packet.chain_link.fill(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < packet.data.size(); ++i) packet.data[i] = static_cast<std::uint8_t>(i + n);
    return packet;
}

struct Store {
    asio::io_context io;
    std::shared_ptr<Database> db;
    std::vector<Bytes32> offered;

    Store() {
        db = await(io, Database::open_instance(":memory:"));
        std::vector<ScrambledMessage> batch;
        for (std::uint64_t n = 0; n < kStored; ++n) batch.push_back(packet_number(n));
        await(io, db->store_packets(std::move(batch)));
        // Half stored, half unknown, as in a real offer.
        for (std::uint64_t n = 0; n < kOffered; ++n) {
            offered.push_back(packet_number(n % 2 == 0 ? n * 700 : kStored + n).packet_seed);
        }
    }
};

Store& store() {
    static Store instance;
    return instance;
}

void BM_InventoryLookupThroughIndex(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        auto found = await(s.io, quorl::data::stored_among(*s.db, s.offered));
        benchmark::DoNotOptimize(found);
    }
}

void BM_InventoryWholeTableScan(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        auto all = await(s.io, s.db->all_packet_seeds());
        benchmark::DoNotOptimize(all);
    }
}

}  // namespace

BENCHMARK(BM_InventoryLookupThroughIndex)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_InventoryWholeTableScan)->UseRealTime()->MinTime(0.5);
BENCHMARK_MAIN();
