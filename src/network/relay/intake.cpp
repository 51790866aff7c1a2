#include "network/links/server_log.h"
#include "network/relay/intake.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "data/proof_of_work.h"
#include "data/seed_queries.h"
#include "network/relay/broadcast.h"
#include "network/relay/fetch_table.h"
#include "network/relay/seen_seeds.h"
#include "data/recent_seeds.h"
#include "network/wire/compact_codec.h"
#include "network/wire/wire_encode.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace asio = boost::asio;

namespace {

void answer(ScrambledReceived& item, IntakeResult result) {
    if (item.reply) item.reply->send(std::move(result));
}

// Seeds relayed while the store was failing, at most this many (about 2 MB with the set).
// Without a working store this is what keeps a packet from circling between nodes whose stores
// fail: each relays it once, as long as it is remembered.
constexpr std::size_t kMaxUnstoredRelays = 32768;

// What the intake remembers between batches about a failing store (a full disk, a write error,
// no database). The failure is logged when it starts and when it ends, not for every batch;
// every batch tries to store again.
struct StoreHealth {
    bool failing = false;
    std::size_t failed_batches = 0;
    data::RecentSeeds relayed_unstored{kMaxUnstoredRelays};
};

Relay relay_of(const ScrambledReceived& item) {
    return Relay{std::make_shared<const std::string>(wire::encode_frame(wire::Scrambled{item.packet})),
                 item.origin_link, item.packet.packet_seed,
                 std::make_shared<const std::string>(wire::encode_compact_frame(wire::Packets{{item.packet}}))};
}

// A failed store must not turn the node into a sink: the valid packets of the batch are relayed
// all the same, except those this node has stored before (reads usually still work on a full
// disk) and those it relayed unstored already.
asio::awaitable<void> relay_unstored(const std::vector<ScrambledReceived*>& accepted, const PeerTable& peers,
                                     data::Database* database, StoreHealth& health) {
    std::vector<data::Bytes32> known;
    if (database != nullptr) {
        std::vector<data::Bytes32> seeds;
        for (const auto* item : accepted) seeds.push_back(item->packet.packet_seed);
        try {
            known = co_await data::stored_among(*database, std::move(seeds));
        } catch (const std::exception&) {
            known.clear();  // nothing readable either: the filter below still bounds the relays
        }
    }
    std::vector<Relay> relays;
    for (const auto* item : accepted) {
        const auto& seed = item->packet.packet_seed;
        if (std::find(known.begin(), known.end(), seed) != known.end()) continue;
        if (!health.relayed_unstored.insert(seed)) continue;
        relays.push_back(relay_of(*item));
    }
    broadcast(relays, peers);
}

// Checks, stores and relays one batch. Rejections are answered first; the rest wait for the
// commit, so nothing is relayed or acknowledged before it is durable.
asio::awaitable<void> take_batch(std::vector<ScrambledReceived>& batch, const PeerTable& peers,
                                 data::Database* database, std::uint8_t peer_min_pow_bits, StoreHealth& health,
                                 const IntakeShared& shared) {
    auto& log = server_log();
    std::vector<ScrambledReceived*> accepted;
    std::vector<data::ScrambledMessage> to_store;
    std::vector<std::uint8_t> minimums;
    std::vector<unsigned> work_bits;  // counted by the check, kept for the cap's order
    std::vector<std::optional<std::int64_t>> first_seen;  // as the peer reported, for the age
    auto settle = [&](const data::Bytes32& seed, bool held) {
        if (shared.fetches) shared.fetches->settled(seed, held);
    };
    // A peer's copy of a packet accepted earlier in this batch (the same packet from several
    // links at once) waits for that one's commit instead of being checked and stored again.
    std::unordered_set<data::Bytes32, data::RecentSeeds::SeedHash> batch_seeds;
    std::vector<std::pair<ScrambledReceived*, std::uint8_t>> copies;
    for (auto& item : batch) {
        // The one place the minimum is read: once at start for peers, per packet for /submit.
        const std::uint8_t min_bits =
            item.source == IntakeSource::Submit ? data::min_pow_difficulty() : peer_min_pow_bits;
        // A duplicate of a packet held here costs neither hashes nor a lookup. Only a peer's:
        // /submit answers a malformed packet as such even when its seed is held.
        if (item.source == IntakeSource::Peer && shared.seen && shared.seen->contains(item.packet.packet_seed)) {
            log.debug("Scrambled message already exists (sequence: {})", item.packet.sequence);
            settle(item.packet.packet_seed, true);
            answer(item, {IntakeOutcome::Known, min_bits, {}});
            continue;
        }
        if (item.source == IntakeSource::Peer && batch_seeds.contains(item.packet.packet_seed)) {
            copies.emplace_back(&item, min_bits);
            continue;
        }
        const data::PacketCheck check = data::check_packet(item.packet, min_bits);
        switch (check.validity) {
            case data::PacketValidity::BadFormat:
                log.debug("Rejected scrambled packet (invalid format or insufficient PoW)");
                settle(item.packet.packet_seed, false);
                answer(item, {IntakeOutcome::BadFormat, min_bits, {}});
                continue;
            case data::PacketValidity::InsufficientProofOfWork:
                log.debug("Rejected scrambled packet (invalid format or insufficient PoW)");
                settle(item.packet.packet_seed, false);
                answer(item, {IntakeOutcome::WeakProofOfWork, min_bits, {}});
                continue;
            case data::PacketValidity::Accepted:
                break;
        }
        accepted.push_back(&item);
        to_store.push_back(item.packet);
        minimums.push_back(min_bits);
        work_bits.push_back(check.work_bits);
        first_seen.push_back(item.first_seen);
        batch_seeds.insert(item.packet.packet_seed);
    }
    if (accepted.empty()) co_return;

    std::vector<bool> stored;
    std::string failure;
    if (database == nullptr) {
        failure = "Database not initialized";
    } else {
        try {
            stored = co_await database->store_received_packets(std::move(to_store), std::move(work_bits),
                                                           std::move(first_seen));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        const bool first = !health.failing;
        if (first) log.error("Failed to store scrambled message: {}", failure);
        health.failing = true;
        ++health.failed_batches;
        co_await relay_unstored(accepted, peers, database, health);
        for (std::size_t i = 0; i < accepted.size(); ++i) {
            settle(accepted[i]->packet.packet_seed, true);  // fetched; asking again would not help
            answer(*accepted[i], {IntakeOutcome::StoreFailed, minimums[i], failure, first});
        }
        for (auto& [copy, min_bits] : copies) answer(*copy, {IntakeOutcome::StoreFailed, min_bits, failure, false});
        co_return;
    }
    // A batch of packets all stored before writes nothing, so it says nothing about the store.
    if (health.failing && std::find(stored.begin(), stored.end(), true) != stored.end()) {
        log.info("Storing scrambled messages again after {} failed batches", health.failed_batches);
        health.failing = false;
        health.failed_batches = 0;
    }
    // Held now, stored or found: later duplicates stop here, and their fetches are over.
    for (const auto* item : accepted) {
        if (shared.seen) shared.seen->insert(item->packet.packet_seed);
        settle(item->packet.packet_seed, true);
    }
    // The new packets go out together, so each link takes them under one lock and one wake-up.
    std::vector<Relay> relays;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        ScrambledReceived& item = *accepted[i];
        if (!stored[i]) continue;
        log.info("Stored new scrambled message (sequence: {})", item.packet.sequence);
        relays.push_back(relay_of(item));
    }
    broadcast(relays, peers);
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        ScrambledReceived& item = *accepted[i];
        if (!stored[i]) {
            log.debug("Scrambled message already exists (sequence: {})", item.packet.sequence);
            answer(item, {IntakeOutcome::Known, minimums[i], {}});
        } else {
            answer(item, {IntakeOutcome::Stored, minimums[i], {}});
        }
    }
    for (auto& [copy, min_bits] : copies) {
        log.debug("Scrambled message already exists (sequence: {})", copy->packet.sequence);
        answer(*copy, {IntakeOutcome::Known, min_bits, {}});
    }
}

}  // namespace

asio::awaitable<void> run_intake(QueueReceiver<NodeEvent> events, std::shared_ptr<PeerTable> peers,
                                 std::shared_ptr<data::Database> database, std::uint8_t peer_min_pow_bits,
                                 IntakeShared shared) {
    auto& log = server_log();
    std::vector<ScrambledReceived> batch;
    StoreHealth health;
    auto take = [&](NodeEvent& event) {
        std::visit(Overloaded{
                       [&](ScrambledReceived& e) { batch.push_back(std::move(e)); },
                       [&](PeerConnected& e) { log.info("Peer connected: {}", format_socket_address(e.addr)); },
                       [&](PeerDisconnected& e) { log.info("Peer disconnected: {}", format_socket_address(e.addr)); },
                   },
                   event);
    };
    while (auto first = co_await events.receive()) {
        take(*first);
        // Everything that queued up meanwhile (during the last commit, mostly) joins this batch.
        while (batch.size() < kMaxIntakeBatch) {
            auto more = events.try_receive();
            if (!more) break;
            take(*more);
        }
        if (batch.empty()) continue;
        co_await take_batch(batch, *peers, database.get(), peer_min_pow_bits, health, shared);
        batch.clear();  // gives the links' intake tickets back
    }
}

asio::awaitable<IntakeResult> submit_to_intake(const QueueSender<NodeEvent>& intake, data::ScrambledMessage packet,
                                               IntakeSource source, std::uint64_t origin_link) {
    auto [reply, result] = make_oneshot<IntakeResult>(co_await asio::this_coro::executor);
    ScrambledReceived item{std::move(packet), origin_link, IntakeTicket{}, source, std::move(reply)};
    if (intake.send(std::move(item))) {
        if (auto outcome = co_await result.receive()) co_return std::move(*outcome);
    }
    co_return IntakeResult{IntakeOutcome::StoreFailed, 0, "The packet intake has stopped"};
}

}  // namespace quorl::network
