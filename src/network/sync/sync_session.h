#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/links/link_context.h"
#include "network/wire/wire_message.h"

namespace quorl::network {

// Packets one SyncResponse carries at most: four of the largest possible encodings fit the
// 10000-byte frame limit, five do not.
inline constexpr std::size_t kMaxPacketsPerSyncResponse = 4;
// Seeds put in one follow-up SyncRequest; at about 130 bytes a seed this stays under the limit.
inline constexpr std::size_t kMaxSeedsPerFollowUp = 64;
// Seeds a link remembers as requested but not yet received.
inline constexpr std::size_t kMaxPendingSyncSeeds = 4096;
// Requests whose answer is awaited, remembered in order to match the answers.
inline constexpr std::size_t kMaxOutstandingSyncRequests = 64;
// Follow-up rounds in a row that bring nothing before a link stops asking.
inline constexpr int kMaxSyncStallRounds = 3;

// The sync side of one link: answers SyncInventory and SyncRequest from the database, stores
// the packets of SyncResponse and relays the new ones to the other links, and asks again while
// an answer says more batches remain.
class SyncSession {
public:
    // Queues a reply on this link; nothing when the link's entry is gone.
    using Reply = std::function<std::optional<PushResult>(const wire::NetworkMessage&)>;

    // `link_id` is this link's id in the peer table; relays skip it.
    SyncSession(SocketAddress remote, std::uint64_t link_id, LinkContext context, Reply reply);

    boost::asio::awaitable<void> on_inventory(wire::SyncInventory inventory);
    boost::asio::awaitable<void> on_request(wire::SyncRequest request);
    boost::asio::awaitable<void> on_response(wire::SyncResponse response);

    // Seeds still awaited from the peer (for tests and diagnostics).
    std::size_t pending_seeds() const { return pending_.size(); }

private:
    void send_request(std::vector<data::Bytes32> seeds, std::uint32_t batch_size);
    void remember(const std::vector<data::Bytes32>& seeds);
    void forget(const data::Bytes32& seed);

    SocketAddress remote_;
    std::string remote_text_;
    std::uint64_t link_id_;
    LinkContext context_;
    Reply reply_;

    std::deque<data::Bytes32> pending_;  // asked for, in asking order
    std::set<data::Bytes32> pending_set_;
    std::deque<std::vector<data::Bytes32>> outstanding_;  // looked-up window of each request
    std::size_t last_follow_up_pending_ = 0;
    int stall_rounds_ = 0;
};

}  // namespace quorl::network
