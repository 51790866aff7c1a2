#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <string>

#include "client/limits.h"
#include "client/node_view.h"
#include "client/tor_client_request.h"
#include "data/database.h"
#include "tui/app.h"
#include "tui/message_list.h"
#include "tui/new_message_scan.h"
#include "tui/sync_ticker.h"

namespace quorl::tui {

inline constexpr std::chrono::seconds kSyncTickPeriod{1};
// One cycle every this many ticks: the first at the 5th tick, 4 s after the start.
inline constexpr std::uint32_t kTicksPerCycle = 5;
// Packets per sync request; the Tor client task pages on from its cursor for that node.
inline constexpr std::uint32_t kSyncRequestLimit = 100;
// Packets received and messages placed within this window are decoded and shown: the window of
// the whole client.
inline constexpr std::chrono::seconds kLocalWindow = client::kDisplayWindow;
// Scan batches (kScanRowsPerCycle rows each) per cycle, at most: more than one sync can store
// (its pages times the largest page), so under any inflow the scan keeps up and no row leaves the
// window unscanned.
inline constexpr std::size_t kMaxScanBatchesPerCycle =
    client::kMaxSyncPagesPerRequest * client::kLargestSyncPage / kScanRowsPerCycle + 1;
static_assert(kMaxScanBatchesPerCycle * kScanRowsPerCycle >
              client::kMaxSyncPagesPerRequest * client::kLargestSyncPage);
// Messages loaded per cycle: no limit in practice.
inline constexpr std::int64_t kMessageLoadLimit = 2147483647;

// What the task runs on; each is replaceable for tests.
struct SyncTaskOptions {
    // Null: a tick every kSyncTickPeriod, the first at once.
    std::shared_ptr<SyncTicker> ticker;
    // Unix seconds; null: the system clock.
    std::function<std::int64_t()> clock;
    // The local store, or null when it is not open; null function: no store.
    std::function<data::Database*()> database;
    // What the screen shows of each cycle's outcome; each may be null (nothing shown). The
    // status says whether the last sync reached a node (never over a post's own status while a
    // post is sent, nor over a failed post's until a sync succeeds); `node` names the node in
    // use from `node_view`; `reachable` counts the nodes not resting; `received` the packets
    // the last sync brought.
    std::shared_ptr<StatusText> status;
    std::shared_ptr<StatusText> node;
    std::shared_ptr<std::atomic<std::uint32_t>> reachable;
    std::shared_ptr<std::atomic<std::uint32_t>> received;
    client::SharedNodeView node_view;
    // Messages stored within this window are shown (kLocalWindow unless the user set one).
    std::chrono::seconds window = kLocalWindow;
};

// Status texts of a sync cycle: the clock time, then the reason of a failure.
inline constexpr const char* kSyncedStatus = "Synced at {}";
inline constexpr const char* kSyncFailedStatus = "No node reachable ({}): {}";
inline constexpr const char* kNoNodeKnownStatus = "No node known ({}): asking again";

// Characters of an onion address shown on the "Node: " line.
inline constexpr std::size_t kNodeShownChars = 8;

// The "Node: " line: the node in use, its address shortened ("Tor Clients" counts the nodes
// not resting); "none known" or "none awake" without one.
std::string node_line(const client::NodeView::Snapshot& snapshot);

// Sets a sync's outcome as the status, unless a post is being sent, or the sync failed and a
// post's failure is shown (that one stays until a sync succeeds).
void set_sync_status(StatusText& status, std::string text, bool succeeded);

// Spawns the background synchronisation task on `executor`. Every kTicksPerCycle ticks it asks
// the Tor client task for what is new (target "quorl::it::client::tui": INFO "Synced {}
// Messages.." or WARN "Failed To Sync Messages: {}"), then, when the database is open, decodes
// the messages that newly stored packets complete (every row stored since the last cycle, in
// batches, up to kMaxScanBatchesPerCycle), stores them in one transaction, and replaces
// `messages` with every stored message of the last two hours. It runs until its ticker stops
// (never, with the default ticker); local failures are silent and leave the list as it was.
void spawn_sync_task(boost::asio::any_io_executor executor, client::TorClientSender tor,
                     SharedMessages messages, SyncTaskOptions options = {});

}  // namespace quorl::tui
