// Power cuts at random points while the node's intake stores packets that peers relay and that
// /submit hands over, on a simulated disk that loses unsynced writes (or tears the write in
// flight). After each cut the store opens again with the ordinary VFS, passes SQLite's integrity
// check, and holds every packet that /submit answered as stored and every packet the node relayed.
// QUORL_POWER_CUTS sets the number of cuts per mode for a longer run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "api/bodies.h"
#include "api/routes.h"
#include "data/database.h"
#include "data/scrambled_message.h"
#include "network/relay/intake.h"
#include "network/links/peer_table.h"
#include "network/wire/wire_encode.h"
#include "support/power_loss_vfs.h"
#include "support/run_async.h"
#include "support/running_intake.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorl::data {
namespace {

namespace asio = boost::asio;
using quorl::testing::FakeLink;
using quorl::testing::PowerCutMode;
using quorl::testing::PowerLossVfs;
using quorl::testing::run_async;
using quorl::testing::RunningIntake;

// Per scenario: rounds of packets handed over together, so the intake groups them into batches.
constexpr int kRounds = 8;
constexpr int kNewPerSourcePerRound = 3;
// Cuts per mode unless QUORL_POWER_CUTS says otherwise.
constexpr int kDefaultCutsPerMode = 60;

// What one scenario handed over and what the node confirmed before the power went.
struct Confirmed {
    std::set<Bytes32> sent;
    std::set<Bytes32> acknowledged;  // /submit answered 200 "Packet stored successfully"
    std::set<Bytes32> relayed;       // queued to another link after its commit
    int failures_with_power_on = 0;  // answers other than stored while the power was still on
    int answers_with_power_on = 0;   // stored answers, repeats included
    std::uint64_t io_calls = 0;
};

ScrambledMessage random_packet(std::mt19937_64& random, std::uint8_t sequence) {
    ScrambledMessage packet;
    packet.sequence = sequence;
    for (auto& b : packet.chain_link) b = static_cast<std::uint8_t>(random());
    for (auto& b : packet.data) b = static_cast<std::uint8_t>(random());
    packet.packet_seed = derive_packet_seed(packet.chain_link, sequence);
    return packet;
}

asio::awaitable<bool> submit_over_api(std::string body, const api::ApiHandlers& handlers) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    const std::string response = co_await api::route_request("POST", "/submit", bytes, handlers);
    co_return response.starts_with("HTTP/1.1 200 ") &&
        response.ends_with(R"({"success":true,"message":"Packet stored successfully"})");
}

asio::awaitable<bool> relay_from_peer(const QueueSender<network::NodeEvent>& intake, ScrambledMessage packet,
                                      std::uint64_t link) {
    const network::IntakeResult result =
        co_await network::submit_to_intake(intake, std::move(packet), network::IntakeSource::Peer, link);
    co_return result.outcome == network::IntakeOutcome::Stored || result.outcome == network::IntakeOutcome::Known;
}

// The node's store at `path` under the VFS: packets from a peer link and from /submit, new ones
// and repeats, until the rounds are done or the power goes.
Confirmed run_until_cut(const std::string& path, PowerLossVfs& vfs, std::uint64_t seed) {
    Confirmed confirmed;
    std::mt19937_64 random(seed);
    std::shared_ptr<Database> database;
    try {
        database = run_async(Database::open_instance(path));
        // A checkpoint every few commits, so that cuts also land inside checkpoints and in a log
        // that starts over from its beginning.
        run_async(database->run([](SqliteConnection& c) { c.execute("PRAGMA wal_autocheckpoint=4"); }));
    } catch (const std::exception&) {
        if (!vfs.cut()) throw;
        if (database) database->wait_idle();
        return confirmed;
    }
    {
        auto peers = std::make_shared<network::PeerTable>();
        FakeLink peer(*peers, 1, 9001);
        FakeLink other(*peers, 2, 9002);
        RunningIntake intake(database, peers, /*peer_min_pow_bits=*/0);
        api::ApiHandlers handlers;
        handlers.database = database;
        handlers.submit = intake.submit_handler();

        std::map<std::string, Bytes32> relay_frames;
        std::vector<ScrambledMessage> earlier;
        for (int round = 0; round < kRounds && !vfs.cut(); ++round) {
            asio::io_context io;
            auto settle = [&confirmed, &vfs](const Bytes32& seed_of, std::set<Bytes32>* into) {
                return [&confirmed, &vfs, seed_of, into](std::exception_ptr e, bool ok) {
                    // Read the flag after the answer: an answer given with the power on is one
                    // whose every sync happened with the power on.
                    if (vfs.cut()) return;
                    if (e || !ok) {
                        ++confirmed.failures_with_power_on;
                    } else {
                        ++confirmed.answers_with_power_on;
                        if (into != nullptr) into->insert(seed_of);
                    }
                };
            };
            std::vector<ScrambledMessage> submitted, relayed;
            for (int i = 0; i < kNewPerSourcePerRound; ++i) {
                submitted.push_back(random_packet(random, static_cast<std::uint8_t>(i % 4)));
                relayed.push_back(random_packet(random, static_cast<std::uint8_t>((i + 1) % 4)));
            }
            if (!earlier.empty()) {
                // Repeats: answered as stored again, never stored twice.
                submitted.push_back(earlier[random() % earlier.size()]);
                relayed.push_back(earlier[random() % earlier.size()]);
            }
            for (const auto& p : submitted) {
                confirmed.sent.insert(p.packet_seed);
                relay_frames[network::wire::encode_frame(network::wire::Scrambled{p})] = p.packet_seed;
                asio::co_spawn(io, submit_over_api(api::to_json(api::SubmitRequest{p}), handlers),
                               settle(p.packet_seed, &confirmed.acknowledged));
            }
            for (const auto& p : relayed) {
                confirmed.sent.insert(p.packet_seed);
                relay_frames[network::wire::encode_frame(network::wire::Scrambled{p})] = p.packet_seed;
                asio::co_spawn(io, relay_from_peer(intake.sender(), p, peer.id()), settle(p.packet_seed, nullptr));
            }
            io.run();
            earlier.insert(earlier.end(), submitted.begin(), submitted.end());
            earlier.insert(earlier.end(), relayed.begin(), relayed.end());
            // Every answer of the round is in and the intake is idle: with the power still on,
            // every frame queued so far was queued before the cut.
            if (vfs.cut()) break;
            for (const std::string& frame : other.take_frames()) {
                auto it = relay_frames.find(frame);
                if (it == relay_frames.end()) {
                    ADD_FAILURE() << "a relayed frame that was never handed over";
                } else {
                    confirmed.relayed.insert(it->second);
                }
            }
        }
    }
    database.reset();  // closes the connection: after a cut its last writes go nowhere
    confirmed.io_calls = vfs.io_calls();
    return confirmed;
}

// Opens the file after the cut as a restarted node would, with the ordinary VFS.
void expect_nothing_confirmed_lost(const std::string& path, const Confirmed& confirmed) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        std::string verdict;
        while (sqlite3_step(check) == SQLITE_ROW) {
            verdict += reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            verdict += "\n";
        }
        sqlite3_finalize(check);
        sqlite3_close(db);
        EXPECT_EQ(verdict, "ok\n");
    }
    auto database = run_async(Database::open_instance(path));
    const std::vector<Bytes32> seeds = run_async(database->all_packet_seeds());
    const std::set<Bytes32> present(seeds.begin(), seeds.end());
    EXPECT_EQ(present.size(), seeds.size()) << "a packet stored twice";
    for (const auto& seed : present) EXPECT_TRUE(confirmed.sent.contains(seed)) << "a row nobody stored";
    for (const auto& seed : confirmed.acknowledged) EXPECT_TRUE(present.contains(seed)) << "/submit answer lost";
    for (const auto& seed : confirmed.relayed) EXPECT_TRUE(present.contains(seed)) << "relayed packet lost";
    // The restarted node goes on storing.
    ScrambledMessage fresh;
    fresh.chain_link.fill(7);
    fresh.packet_seed = derive_packet_seed(fresh.chain_link, 0);
    EXPECT_TRUE(run_async(database->store_packet(fresh)));
    database->wait_idle();
}

int cuts_per_mode() {
    if (const char* text = std::getenv("QUORL_POWER_CUTS")) {
        const int n = std::atoi(text);
        if (n > 0) return n;
    }
    return kDefaultCutsPerMode;
}

TEST(PowerLossTest, EveryConfirmedPacketSurvivesACutAtAnyIoCall) {
    quorl::testing::ScopedEnv min_bits("QUORL_MIN_POW_BITS", "0");
    // The same workload with the power on throughout: how many I/O calls a cut can land on, and
    // that the synced bytes alone hold everything confirmed.
    std::uint64_t calls = 0;
    {
        quorl::testing::TempDir dir("quorl-power");
        const std::string path = dir.file("node_storage");
        Confirmed confirmed;
        {
            PowerLossVfs vfs(PowerLossVfs::kNever, PowerCutMode::DropUnsynced);
            confirmed = run_until_cut(path, vfs, 1);
            vfs.settle();
        }
        EXPECT_EQ(confirmed.failures_with_power_on, 0);
        EXPECT_EQ(confirmed.answers_with_power_on, 2 * (kRounds * (kNewPerSourcePerRound + 1) - 1));
        EXPECT_FALSE(confirmed.relayed.empty());
        expect_nothing_confirmed_lost(path, confirmed);
        calls = confirmed.io_calls;
    }
    ASSERT_GT(calls, 50u);

    std::mt19937_64 random(20261215);
    std::size_t packets_checked = 0;
    int cuts = 0;
    const int per_mode = cuts_per_mode();
    for (PowerCutMode mode : {PowerCutMode::DropUnsynced, PowerCutMode::TearLastWrite}) {
        for (int i = 0; i < per_mode; ++i) {
            const std::uint64_t at = 1 + random() % calls;
            const std::uint64_t seed = random();
            SCOPED_TRACE(::testing::Message() << (mode == PowerCutMode::DropUnsynced ? "dropping" : "tearing")
                                              << " at I/O call " << at << ", workload seed " << seed);
            quorl::testing::TempDir dir("quorl-power");
            const std::string path = dir.file("node_storage");
            Confirmed confirmed;
            {
                PowerLossVfs vfs(at, mode, seed);
                confirmed = run_until_cut(path, vfs, seed);
                vfs.settle();
            }
            EXPECT_EQ(confirmed.failures_with_power_on, 0);
            expect_nothing_confirmed_lost(path, confirmed);
            packets_checked += confirmed.acknowledged.size() + confirmed.relayed.size();
            ++cuts;
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::printf("power cuts: %d over %llu I/O calls, confirmed packets checked: %zu\n", cuts,
                static_cast<unsigned long long>(calls), packets_checked);
}

}  // namespace
}  // namespace quorl::data
