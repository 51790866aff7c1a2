#include "network/links/server_log.h"
#include "network/sync/sync_session.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "data/seed_queries.h"
#include "network/relay/broadcast.h"
#include <boost/asio/this_coro.hpp>

#include "network/relay/intake_outcome.h"
#include "util/oneshot.h"
#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace {

struct SeedHash {
    std::size_t operator()(const data::Bytes32& seed) const noexcept {
        std::size_t h;
        std::memcpy(&h, seed.data(), sizeof h);
        return h;
    }
};

}  // namespace

SyncSession::SyncSession(SocketAddress remote, std::uint64_t link_id, LinkContext context, Reply reply)
    : remote_(remote),
      remote_text_(format_socket_address(remote)),
      link_id_(link_id),
      context_(std::move(context)),
      reply_(std::move(reply)) {}

void SyncSession::remember(const std::vector<data::Bytes32>& seeds) {
    for (const auto& seed : seeds) {
        if (pending_.size() >= kMaxPendingSyncSeeds) break;
        if (pending_set_.insert(seed).second) pending_.push_back(seed);
    }
}

void SyncSession::forget(const data::Bytes32& seed) {
    if (pending_set_.erase(seed) == 0) return;
    pending_.erase(std::find(pending_.begin(), pending_.end(), seed));
}

void SyncSession::send_request(std::vector<data::Bytes32> seeds, std::uint32_t batch_size) {
    std::size_t window = std::min<std::size_t>(batch_size, seeds.size());
    std::vector<data::Bytes32> looked_up(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(window));
    auto pushed = reply_(wire::Client{wire::SyncRequest{std::move(seeds), batch_size}});
    if (pushed && *pushed != PushResult::Queued) {
        server_log().warn("Failed to send sync request to {}: {}", remote_text_, push_error_text(*pushed));
        return;
    }
    if (!pushed) return;
    if (outstanding_.size() >= kMaxOutstandingSyncRequests) outstanding_.pop_front();
    outstanding_.push_back(std::move(looked_up));
}

boost::asio::awaitable<void> SyncSession::on_inventory(wire::SyncInventory inventory) {
    server_log().info("Received sync inventory from {} with {} seeds", remote_text_,
                      inventory.packet_seeds.size());
    data::Database* db = context_.database.get();
    if (db == nullptr) co_return;
    std::vector<data::Bytes32> stored;
    try {
        // Only the offered seeds, through the index: an offer never costs a table scan.
        stored = co_await data::stored_among(*db, inventory.packet_seeds);
    } catch (const std::exception& e) {
        server_log().error("Failed to check missing seeds: {}", e.what());
        co_return;
    }
    std::unordered_set<data::Bytes32, SeedHash> have(stored.begin(), stored.end());
    std::vector<data::Bytes32> missing;
    for (const auto& seed : inventory.packet_seeds) {
        if (!have.contains(seed)) missing.push_back(seed);
    }
    if (missing.empty()) co_return;
    server_log().info("Found {} missing seeds, requesting from {}", missing.size(), remote_text_);
    remember(missing);
    send_request(std::move(missing), inventory.batch_size);
}

boost::asio::awaitable<void> SyncSession::on_request(wire::SyncRequest request) {
    server_log().info("Received sync request from {} for {} seeds", remote_text_, request.missing_seeds.size());
    data::Database* db = context_.database.get();
    if (db == nullptr) co_return;
    const std::size_t k = std::min<std::size_t>(request.batch_size, request.missing_seeds.size());
    std::vector<data::ScrambledMessage> packets;
    if (k > 0) {
        std::vector<data::Bytes32> seeds(request.missing_seeds.begin(),
                                         request.missing_seeds.begin() + static_cast<std::ptrdiff_t>(k));
        try {
            packets = co_await db->packets_by_seeds(std::move(seeds));
        } catch (const std::exception& e) {
            server_log().error("Failed to fetch messages for sync: {}", e.what());
            co_return;
        }
    }
    // Only what fits one frame is sent; the requester asks again for the rest.
    bool left_out = request.missing_seeds.size() > k || packets.size() > kMaxPacketsPerSyncResponse;
    if (packets.size() > kMaxPacketsPerSyncResponse) packets.resize(kMaxPacketsPerSyncResponse);
    auto pushed = reply_(wire::Client{wire::SyncResponse{std::move(packets), left_out}});
    if (pushed && *pushed != PushResult::Queued) {
        server_log().warn("Failed to send sync response to {}: {}", remote_text_, push_error_text(*pushed));
    }
}

boost::asio::awaitable<void> SyncSession::on_response(wire::SyncResponse response) {
    server_log().info("Received sync response from {} with {} messages (more: {})", remote_text_,
                      response.scrambled_messages.size(), response.more_batches);
    if (!context_.database) co_return;

    // Fetched packets go through the node's one intake like live ones: the same check, the same
    // group commit, and the new ones are relayed to the other links. An answer holds a few
    // packets (the frame limit), so they are all handed over before the first outcome is
    // awaited and share a commit.
    std::vector<OneShotReceiver<IntakeResult>> outcomes;
    std::vector<data::Bytes32> seeds;
    auto executor = co_await boost::asio::this_coro::executor;
    for (auto& packet : response.scrambled_messages) {
        auto [reply, outcome] = make_oneshot<IntakeResult>(executor);
        seeds.push_back(packet.packet_seed);
        ScrambledReceived item{std::move(packet), link_id_, IntakeTicket{}, IntakeSource::Peer, std::move(reply)};
        if (!context_.events.send(std::move(item))) co_return;  // the intake has stopped
        outcomes.push_back(std::move(outcome));
    }
    std::size_t stored = 0;
    std::optional<std::string> failure;
    std::set<data::Bytes32> received;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        auto result = co_await outcomes[i].receive();
        if (!result) co_return;
        switch (result->outcome) {
            case IntakeOutcome::Stored: ++stored; [[fallthrough]];
            case IntakeOutcome::Known: received.insert(seeds[i]); break;
            case IntakeOutcome::StoreFailed: failure = result->error; break;
            case IntakeOutcome::BadFormat:
            case IntakeOutcome::WeakProofOfWork: break;
        }
    }
    if (failure) {
        server_log().error("Failed to store synced messages: {}", *failure);
        co_return;
    }
    server_log().info("Stored {} new messages from sync with {}", stored, remote_text_);

    for (const auto& seed : received) forget(seed);
    // Answers come in request order. A seed of the looked-up window that did not come is one the
    // peer does not have, when the whole window fitted the answer or the answer says nothing is
    // left of its request: stop asking for it. "No more" speaks of that one request only; the
    // seeds of earlier requests that their answers left out are still pending.
    if (!outstanding_.empty()) {
        std::vector<data::Bytes32> window = std::move(outstanding_.front());
        outstanding_.pop_front();
        if (!response.more_batches || window.size() <= kMaxPacketsPerSyncResponse) {
            for (const auto& seed : window) forget(seed);
        }
    }

    if (!outstanding_.empty()) co_return;  // a later answer decides
    if (pending_.empty()) {
        stall_rounds_ = 0;
        last_follow_up_pending_ = 0;
        co_return;
    }
    if (last_follow_up_pending_ != 0 && pending_.size() >= last_follow_up_pending_) {
        if (++stall_rounds_ >= kMaxSyncStallRounds) {
            server_log().debug("Giving up sync with {}: {} seeds never arrived", remote_text_, pending_.size());
            pending_.clear();
            pending_set_.clear();
            stall_rounds_ = 0;
            last_follow_up_pending_ = 0;
            co_return;
        }
    } else {
        stall_rounds_ = 0;
    }
    last_follow_up_pending_ = pending_.size();
    std::size_t n = std::min(pending_.size(), kMaxSeedsPerFollowUp);
    std::vector<data::Bytes32> ask(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    send_request(std::move(ask), static_cast<std::uint32_t>(kMaxPacketsPerSyncResponse));
}

}  // namespace quorl::network
