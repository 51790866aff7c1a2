#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/tor_client.h"
#include "client/node_liveness.h"
#include "client/sync_cursor.h"
#include "data/client_retention.h"
#include "data/database.h"

namespace quorl::client {

// What the task remembers between Syncs: the node that Syncs without an address go to, and a
// cursor per node for Syncs without a since_timestamp. Used by the task alone.
class SyncState {
public:
    // With `liveness`, nodes that failed lately are left out and every request's outcome is
    // reported to it.
    explicit SyncState(NodeLiveness* liveness = nullptr) : liveness_(liveness) {}

    // The client's message window (where a new node's cursor starts) and what its store keeps.
    void set_window(std::chrono::seconds window, data::ClientRetention retention) {
        window_ = window;
        retention_ = retention;
    }

    // The node for a Sync without an address: the one in use, while it is still known (and not
    // resting); else the first such known node. Absent when there is none.
    std::optional<std::string> pick_node(const api::TorClient& client) const;
    // After a failed request to `node`, later Syncs go to the known node after it.
    void node_failed(const api::TorClient& client, const std::string& node);
    void node_answered(const std::string& node);

    SyncCursor cursor_for(const std::string& node, std::int64_t now) const;
    void save_cursor(const std::string& node, SyncCursor cursor);
    // The next Sync with `node` starts as with a node never synced with.
    void forget_cursor(const std::string& node) { cursors_.erase(node); }

    // Keeps the client's store small: every kClientPruneInterval (sooner while a round left work
    // behind) one bounded round of prune_client_store. A failure is logged and tried again at the
    // next interval.
    boost::asio::awaitable<void> prune_if_due(data::Database& database, std::int64_t now);

private:
    NodeLiveness* liveness_ = nullptr;
    std::chrono::seconds window_ = kDisplayWindow;
    data::ClientRetention retention_;
    std::optional<std::string> current_;
    struct KeptCursor {
        SyncCursor cursor;
        std::uint64_t saved = 0;  // save_cursor calls before this one's last: the least is the stalest
    };
    std::map<std::string, KeptCursor> cursors_;
    std::uint64_t saves_ = 0;
    std::int64_t pruned_message_row_ = 0;
    std::optional<std::int64_t> next_prune_;
};

struct SyncArgs {
    std::optional<std::string> address;
    std::optional<std::int32_t> since_timestamp;
    std::optional<std::uint32_t> limit;
    // Asked before each further page: true ends the Sync there (a post is waiting), with the
    // cursor where the last page left it, so the next Sync goes on from there.
    std::function<bool()> yield_early;
};

// Serves one Sync: fetches packets from the node, keeps those validate_packet accepts, stores
// them in `database` ("Database not initialized" when null) and returns them, oldest first.
// With a since_timestamp it makes exactly one request; without one it pages from the node's
// cursor: by the node's storage order when the node answers by it, else by received_at. Throws the transfer, parse or storage error. Runs the store's pruning when it is due.
boost::asio::awaitable<std::vector<data::ScrambledMessage>> sync(api::TorClientHandle client, SyncState& state,
                                                                 data::Database* database, SyncArgs args);

}  // namespace quorl::client
