#include "client/sync.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "api/bodies.h"
#include "api/http_client.h"
#include "client/known_peers.h"
#include "client/limits.h"
#include "data/client_retention.h"
#include "data/proof_of_work.h"
#include "util/error.h"
#include "util/log.h"
#include "util/unix_time.h"

namespace quorl::client {

namespace asio = boost::asio;

namespace {

asio::awaitable<api::SyncResponse> fetch(api::TorClientHandle client, std::string node, api::SyncRequest request) {
    std::string body =
        co_await api::http_post_json(std::move(client), std::move(node), "/sync", api::to_json(request));
    auto response = api::sync_response_from_json(body);
    if (!response) throw Error::system(response.error());
    co_return std::move(*response);
}

// The packets validate_packet accepts, ordered by received_at (absent first, ties in order).
std::vector<data::ScrambledMessage> accepted(std::vector<data::ScrambledMessage> packets) {
    std::stable_sort(packets.begin(), packets.end(),
                     [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
    const std::uint8_t min_bits = data::min_pow_difficulty();
    std::erase_if(packets, [min_bits](const data::ScrambledMessage& packet) {
        return data::validate_packet(packet, min_bits) != data::PacketValidity::Accepted;
    });
    return packets;
}

asio::awaitable<void> store(data::Database* database, const std::vector<data::ScrambledMessage>& packets) {
    if (packets.empty()) co_return;
    if (database == nullptr) throw Error::text("Database not initialized");
    // Stamped with our clock, not the node's: the display window and the pruning of the store go
    // by when this client got a packet, whatever the node's clock says.
    co_await database->store_received_packets(packets);
    log::target(log::kTorClient).info("DB: Stored {} New Messages", packets.size());
}

}  // namespace

std::optional<std::string> SyncState::pick_node(const api::TorClient& client) const {
    auto onions = known_onions(client);
    if (liveness_) onions = liveness_->awake(onions, NodeLiveness::Clock::now());
    if (onions.empty()) return std::nullopt;
    if (current_ && std::find(onions.begin(), onions.end(), *current_) != onions.end()) return current_;
    return onions.front();
}

void SyncState::node_answered(const std::string& node) {
    if (liveness_) liveness_->succeeded(node);
}

void SyncState::node_failed(const api::TorClient& client, const std::string& node) {
    if (liveness_) liveness_->failed(node, NodeLiveness::Clock::now());
    auto onions = known_onions(client);
    auto at = std::find(onions.begin(), onions.end(), node);
    if (at == onions.end()) return;
    ++at;
    current_ = at == onions.end() ? onions.front() : *at;
}

SyncCursor SyncState::cursor_for(const std::string& node, std::int64_t now) const {
    auto found = cursors_.find(node);
    return found == cursors_.end() ? initial_cursor(now, window_) : found->second.cursor;
}

void SyncState::save_cursor(const std::string& node, SyncCursor cursor) {
    // By when it was last used: a cursor that pages by row keeps an old received_at.
    if (!cursors_.contains(node) && cursors_.size() >= kMaxSyncCursors) {
        auto stalest = std::min_element(cursors_.begin(), cursors_.end(),
                                        [](const auto& a, const auto& b) { return a.second.saved < b.second.saved; });
        cursors_.erase(stalest);
    }
    cursors_[node] = KeptCursor{std::move(cursor), ++saves_};
}

asio::awaitable<void> SyncState::prune_if_due(data::Database& database, std::int64_t now) {
    if (next_prune_ && now < *next_prune_) co_return;
    std::optional<std::string> failure;
    try {
        const auto round = co_await data::prune_client_store(database, now, pruned_message_row_, retention_);
        pruned_message_row_ = round.last_message_row;
        next_prune_ = now + (round.more ? std::chrono::seconds(0) : kClientPruneInterval).count();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        next_prune_ = now + kClientPruneInterval.count();
        log::target(log::kTorClient).warn("Failed to delete old packets: {}", *failure);
    }
}

asio::awaitable<std::vector<data::ScrambledMessage>> sync(api::TorClientHandle client, SyncState& state,
                                                          data::Database* database, SyncArgs args) {
    if (database != nullptr) co_await state.prune_if_due(*database, unix_seconds_now());
    std::optional<std::string> target = args.address ? args.address : state.pick_node(*client);
    if (!target) co_return std::vector<data::ScrambledMessage>{};

    // Fetches one page; a node that fails moves later address-less Syncs to the next node.
    auto fetch_page = [&](api::SyncRequest request) -> asio::awaitable<api::SyncResponse> {
        std::exception_ptr failure;
        try {
            auto page = co_await fetch(client, *target, std::move(request));
            state.node_answered(*target);
            co_return page;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!args.address) state.node_failed(*client, *target);
        std::rethrow_exception(failure);
    };

    if (args.since_timestamp) {
        auto response = co_await fetch_page(api::SyncRequest{*args.since_timestamp, args.limit, std::nullopt});
        auto kept = accepted(std::move(response.packets));
        co_await store(database, kept);
        co_return kept;
    }

    const std::int64_t now = unix_seconds_now();
    SyncCursor cursor = state.cursor_for(*target, now);
    std::optional<SyncPager> pager;  // by received_at, while the node has not answered by row
    std::vector<data::ScrambledMessage> all;
    for (std::size_t pages = 1;; ++pages) {
        api::SyncRequest request;
        if (cursor.row) {
            // Everything stored after the row is new to us, whatever its received_at.
            request = api::SyncRequest{0, std::min(args.limit.value_or(kLargestSyncPage), kLargestSyncPage),
                                       std::nullopt, cursor.row};
        } else {
            if (!pager) pager.emplace(cursor, args.limit, now);
            // The time position, and an offer to go by row from the start of the node's store.
            request = api::SyncRequest{pager->since(), pager->page_limit(), pager->after_seed(), std::uint64_t{0},
                                       cursor.window_seconds};
        }
        auto response = co_await fetch_page(request);

        std::vector<data::ScrambledMessage> fresh;
        bool more = false;
        if (response.last_row && *response.last_row < *request.after_row) {
            // The node's store is not the one our position was in (replaced, or the onion moved):
            // the next Sync starts over from the message window.
            state.forget_cursor(*target);
            break;
        }
        if (response.last_row) {
            fresh = std::move(response.packets);
            const std::uint64_t from = *request.after_row;
            cursor.row = *response.last_row;
            more = request.limit > 0u && fresh.size() >= *request.limit && *cursor.row > from;
        } else if (cursor.row) {
            // The node stopped answering by row: its answer started at the beginning of its
            // store and is not kept. The next Sync pages by time from where that left off.
            cursor.row.reset();
            state.save_cursor(*target, cursor);
            break;
        } else {
            fresh = pager->take(std::move(response.packets));
            cursor = pager->cursor();
            more = pager->wants_more();
        }
        cursor.window_seconds.reset();  // asked once: the cursor has a place of its own now
        auto kept = accepted(std::move(fresh));
        co_await store(database, kept);
        state.save_cursor(*target, cursor);
        all.insert(all.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
        if (!more || pages >= kMaxSyncPagesPerRequest || (args.yield_early && args.yield_early())) break;
    }
    co_return all;
}

}  // namespace quorl::client
