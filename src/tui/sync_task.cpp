#include "tui/sync_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "client/tor_client_ask.h"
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
        try {
            // No since_timestamp: the task continues from where it left off with that node.
            auto packets = co_await client::ask_sync(tor_, std::nullopt, std::nullopt, kSyncRequestLimit);
            log.info("Synced {} Messages..", packets.size());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log.warn("Failed To Sync Messages: {}", *failure);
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

    client::TorClientSender tor_;
    SharedMessages messages_;
    SyncTaskOptions options_;
    NewMessageScan scan_;
};

}  // namespace

void spawn_sync_task(asio::any_io_executor executor, client::TorClientSender tor, SharedMessages messages,
                     SyncTaskOptions options) {
    auto task = std::make_shared<SyncTask>(std::move(tor), std::move(messages), std::move(options));
    auto run = [task]() -> asio::awaitable<void> { co_await task->run(); };
    asio::co_spawn(executor, std::move(run), asio::detached);
}

}  // namespace quorl::tui
