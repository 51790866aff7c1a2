#include "tui/sync_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/tor_client_ask.h"
#include "tui/clock_text.h"
#include "tui/new_message_scan.h"
#include "util/log.h"
#include "util/unix_time.h"

namespace quorl::tui {

namespace asio = boost::asio;

namespace {

class SyncTask {
public:
    SyncTask(client::TorClientSender tor, SharedMessages messages, SyncTaskOptions options)
        : tor_(std::move(tor)), messages_(std::move(messages)), options_(std::move(options)) {
        if (!options_.ticker) options_.ticker = std::make_shared<PeriodicTicker>(kSyncTickPeriod);
        if (!options_.clock) options_.clock = unix_seconds_now;
        if (!options_.database) options_.database = [] { return static_cast<data::Database*>(nullptr); };
    }

    asio::awaitable<void> run() {
        std::uint32_t ticks = 0;
        while (co_await options_.ticker->next()) {
            ++ticks;
            if (ticks % kTicksPerCycle != 0) continue;
            co_await cycle();
        }
    }

private:
    asio::awaitable<void> cycle() {
        co_await network_step();
        data::Database* database = options_.database();
        if (database == nullptr) co_return;
        co_await local_steps(*database);
    }

    // Failures are logged and the cycle goes on with the local store.
    asio::awaitable<void> network_step() {
        auto& log = log::target(log::kClientTui);
        std::optional<std::string> failure;
        std::size_t received = 0;
        try {
            // No since_timestamp: the task continues from where it left off with that node.
            auto packets = co_await client::ask_sync(tor_, std::nullopt, std::nullopt, kSyncRequestLimit);
            received = packets.size();
            log.info("Synced {} Messages..", packets.size());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log.warn("Failed To Sync Messages: {}", *failure);
        show(failure, received);
    }

    // The cycle's outcome on the screen.
    void show(const std::optional<std::string>& failure, std::size_t received) {
        const std::string now = clock_time_of(static_cast<std::uint64_t>(std::max<std::int64_t>(options_.clock(), 0)));
        std::optional<client::NodeView::Snapshot> nodes;
        if (options_.node_view) nodes = options_.node_view->snapshot();
        if (options_.received) options_.received->store(failure ? 0 : static_cast<std::uint32_t>(received));
        if (options_.reachable && nodes) options_.reachable->store(nodes->reachable);
        if (options_.node && nodes) options_.node->set(node_line(*nodes));
        if (!options_.status) return;
        if (failure) {
            set_sync_status(*options_.status, fmt::format(kSyncFailedStatus, now, *failure), false);
        } else if (nodes && nodes->known == 0) {
            set_sync_status(*options_.status, fmt::format(kNoNodeKnownStatus, now), false);
        } else {
            // A post's failure stays for one cycle at least: the sync queued behind the post
            // would otherwise replace it at once.
            std::string current;
            {
                std::shared_lock lock(options_.status->mutex);
                current = options_.status->text;
            }
            if (current.starts_with("Post failed") && current != kept_failure_) {
                kept_failure_ = std::move(current);
                return;
            }
            set_sync_status(*options_.status, fmt::format(kSyncedStatus, now), true);
        }
    }

    // Packet, store and load steps. Their failures are not logged. The packet and store steps
    // repeat, a batch at a time, until every row stored since the last cycle is scanned: one
    // sync may store many pages.
    asio::awaitable<void> local_steps(data::Database& database) {
        for (std::size_t batch = 0; batch < kMaxScanBatchesPerCycle; ++batch) {
            std::optional<NewMessageScan::Result> found;
            try {
                found = co_await scan_.scan(database, options_.clock() - options_.window.count());
            } catch (const std::exception&) {
                co_return;  // the packet query failed: the rest of the cycle is skipped
            }

            bool stored = false;
            try {
                // One transaction, also when there is nothing to store. The store time is the
                // client's clock, the one the window is measured by: a message stamped far ahead
                // is placed by it.
                // Messages of one cycle share the store time: among them the senders' order.
                std::stable_sort(found->messages.begin(), found->messages.end(),
                                 [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
                co_await database.store_messages(found->messages, options_.clock());
                stored = true;
            } catch (const std::exception&) {
            }
            // Only stored messages move the cursor, so a failed store is tried again next cycle.
            if (!stored) break;
            scan_.commit(*found);
            if (!found->more) break;
        }

        std::optional<std::vector<data::Message>> loaded;
        try {
            loaded = co_await database.messages_since(options_.clock() - options_.window.count(),
                                                      kMessageLoadLimit);
        } catch (const std::exception&) {
            co_return;  // the list keeps what it shows
        }
        messages_->replace(std::move(*loaded));
    }

    std::string kept_failure_;  // the post failure a sync left on screen for a cycle
    client::TorClientSender tor_;
    SharedMessages messages_;
    SyncTaskOptions options_;
    NewMessageScan scan_;
};

}  // namespace

std::string node_line(const client::NodeView::Snapshot& snapshot) {
    if (snapshot.known == 0) return "none known";
    if (!snapshot.node) return "none awake";
    // The first characters tell onion addresses apart; the whole one is in the Logs.
    const std::string& node = *snapshot.node;
    return node.size() > kNodeShownChars ? node.substr(0, kNodeShownChars) + "\u2026" : node;
}

void set_sync_status(StatusText& status, std::string text, bool succeeded) {
    std::unique_lock lock(status.mutex);
    const std::string_view current = status.text;
    if (current.starts_with("Posting")) return;  // a post is being sent: its status stays
    if (!succeeded && current.starts_with("Post")) return;  // a failed post's stays until a sync works
    status.text = std::move(text);
}

void spawn_sync_task(asio::any_io_executor executor, client::TorClientSender tor, SharedMessages messages,
                     SyncTaskOptions options) {
    auto task = std::make_shared<SyncTask>(std::move(tor), std::move(messages), std::move(options));
    auto run = [task]() -> asio::awaitable<void> { co_await task->run(); };
    asio::co_spawn(executor, std::move(run), asio::detached);
}

}  // namespace quorl::tui
