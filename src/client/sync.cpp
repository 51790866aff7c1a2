#include "client/sync.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "api/bodies.h"
#include "api/http_client.h"
#include "client/known_peers.h"
#include "client/limits.h"
#include "data/proof_of_work.h"
#include "util/error.h"
#include "util/log.h"
#include "util/unix_time.h"

namespace quorl::client {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::vector<data::ScrambledMessage>> fetch(api::TorClientHandle client, std::string node,
                                                           std::int32_t since, std::optional<std::uint32_t> limit) {
    std::string body = co_await api::http_post_json(std::move(client), std::move(node), "/sync",
                                                    api::to_json(api::SyncRequest{since, limit}));
    auto response = api::sync_response_from_json(body);
    if (!response) throw Error::system(response.error());
    co_return std::move(response->packets);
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
    co_await database->store_packets(packets);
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
    return found == cursors_.end() ? initial_cursor(now) : found->second;
}

void SyncState::save_cursor(const std::string& node, SyncCursor cursor) {
    if (!cursors_.contains(node) && cursors_.size() >= kMaxSyncCursors) {
        auto stalest = std::min_element(cursors_.begin(), cursors_.end(), [](const auto& a, const auto& b) {
            return a.second.received_at < b.second.received_at;
        });
        cursors_.erase(stalest);
    }
    cursors_[node] = std::move(cursor);
}

asio::awaitable<std::vector<data::ScrambledMessage>> sync(api::TorClientHandle client, SyncState& state,
                                                          data::Database* database, SyncArgs args) {
    std::optional<std::string> target = args.address ? args.address : state.pick_node(*client);
    if (!target) co_return std::vector<data::ScrambledMessage>{};

    // Fetches one page; a node that fails moves later address-less Syncs to the next node.
    auto fetch_page = [&](std::int32_t since, std::optional<std::uint32_t> limit)
        -> asio::awaitable<std::vector<data::ScrambledMessage>> {
        std::exception_ptr failure;
        try {
            auto page = co_await fetch(client, *target, since, limit);
            state.node_answered(*target);
            co_return page;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!args.address) state.node_failed(*client, *target);
        std::rethrow_exception(failure);
    };

    if (args.since_timestamp) {
        auto kept = accepted(co_await fetch_page(*args.since_timestamp, args.limit));
        co_await store(database, kept);
        co_return kept;
    }

    const std::int64_t now = unix_seconds_now();
    SyncPager pager(state.cursor_for(*target, now), args.limit, now);
    std::vector<data::ScrambledMessage> all;
    do {
        auto page = co_await fetch_page(pager.since(), pager.page_limit());
        auto kept = accepted(pager.take(std::move(page)));
        co_await store(database, kept);
        state.save_cursor(*target, pager.cursor());
        all.insert(all.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    } while (pager.wants_more());
    co_return all;
}

}  // namespace quorl::client
