// The background sync against a scripted Tor client task and a real in-memory database.
#include "tui/sync_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "data/message.h"
#include "data/scrambled_message.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "tui/clock_text.h"
#include "tui/fake_tor_client.h"
#include "tui/manual_ticker.h"
#include "util/log.h"

namespace quorl::tui {
namespace {

namespace asio = boost::asio;
using quorl::testing::FakeTorClient;
using quorl::testing::LogCapture;
using quorl::testing::ManualTicker;

constexpr std::int64_t kNow = 2'000'000'000;

// A post of `text` made at `timestamp`, with a proof of work of its own so its chain link is
// unique.
data::Message post_at(std::uint64_t timestamp, std::string_view text) {
    auto message = data::Message::new_public(text);
    message.timestamp = timestamp;
    message.proof_of_work = message.message_id;
    return message;
}

std::vector<data::ScrambledMessage> packets_of(const data::Message& message, std::int64_t received_at) {
    auto split = data::split_message(message);
    std::vector<data::ScrambledMessage> packets(split.begin(), split.end());
    for (auto& packet : packets) packet.received_at = static_cast<std::int32_t>(received_at);
    return packets;
}

struct Harness {
    std::shared_ptr<data::Database> db;
    FakeTorClient fake;
    std::shared_ptr<ManualTicker> ticker;
    SharedMessages messages = std::make_shared<MessageList>();
    std::int64_t now = kNow;
    bool database_open = true;
    // What the screen shows of each cycle.
    std::shared_ptr<StatusText> status = std::make_shared<StatusText>();
    std::shared_ptr<StatusText> node = std::make_shared<StatusText>("none yet");
    std::shared_ptr<std::atomic<std::uint32_t>> reachable = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> received = std::make_shared<std::atomic<std::uint32_t>>(0);
    client::SharedNodeView node_view = std::make_shared<client::NodeView>();

    asio::awaitable<void> cycles(int count) { co_await ticker->ticks(count * static_cast<int>(kTicksPerCycle)); }

    std::vector<std::string> shown() const {
        return messages->read([](const std::vector<data::Message>& list, std::uint64_t) {
            std::vector<std::string> texts;
            for (const auto& m : list) texts.emplace_back(reinterpret_cast<const char*>(m.content.data()));
            return texts;
        });
    }

    asio::awaitable<void> store(std::vector<data::ScrambledMessage> packets) {
        co_await db->store_packets(std::move(packets));
    }
};

using quorl::testing::Tor;

// Runs `body` with a sync task spawned over a fake Tor client task; the harness outlives every
// task of the run.
void run_sync(Harness& h, const std::function<asio::awaitable<void>(Harness&)>& body, Tor tor = Tor::Serving) {
    auto main = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        h.db = co_await data::Database::open_instance(":memory:");
        h.fake.database = h.db.get();
        h.ticker = std::make_shared<ManualTicker>(executor);
        auto [sender, requests] = make_queue<client::TorClientRequest>(executor);
        if (tor == Tor::Serving) {
            asio::co_spawn(executor, h.fake.serve(std::move(requests)), asio::detached);
        } else {
            auto gone = std::move(requests);
        }
        SyncTaskOptions options;
        options.ticker = h.ticker;
        options.clock = [&h] { return h.now; };
        options.database = [&h] { return h.database_open ? h.db.get() : nullptr; };
        options.status = h.status;
        options.node = h.node;
        options.reachable = h.reachable;
        options.received = h.received;
        options.node_view = h.node_view;
        spawn_sync_task(executor, std::move(sender), h.messages, std::move(options));
        co_await body(h);
        h.ticker->stop();
        h.ticker.reset();  // its queues belong to this run's io_context
    };
    quorl::testing::run_async(main());
}

TEST(SyncTask, FirstRequestAtTheFifthTickThenEveryFifth) {
    Harness h;
    LogCapture log(log::kClientTui);
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        co_await t.ticker->ticks(4);  // the first tick comes at once: this is 3 s in
        EXPECT_TRUE(t.fake.syncs.empty());
        co_await t.ticker->tick();  // 4 s in
        EXPECT_EQ(t.fake.syncs.size(), 1u);
        co_await t.ticker->ticks(4);
        EXPECT_EQ(t.fake.syncs.size(), 1u);
        co_await t.ticker->tick();
        EXPECT_EQ(t.fake.syncs.size(), 2u);
    });
    for (const auto& asked : h.fake.syncs) {
        // Any node, and what is new since the last sync with it: the task's own cursor.
        EXPECT_EQ(asked.address, std::nullopt);
        EXPECT_EQ(asked.since_timestamp, std::nullopt);
        EXPECT_EQ(asked.limit, std::optional<std::uint32_t>(kSyncRequestLimit));
    }
    EXPECT_TRUE(log.contains(spdlog::level::info, "Synced 0 Messages.."));
}

TEST(SyncTask, NetworkStepLogsEachOutcomeAndTheCycleGoesOn) {
    struct Case {
        const char* name;
        Tor tor;
        FakeTorClient::Answer answer;
        std::size_t packets;
        spdlog::level::level_enum level;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"empty answer", Tor::Serving, FakeTorClient::Answer::Reply, 0, spdlog::level::info, "Synced 0 Messages.."},
        {"packets", Tor::Serving, FakeTorClient::Answer::Reply, 4, spdlog::level::info, "Synced 4 Messages.."},
        {"failure", Tor::Serving, FakeTorClient::Answer::Fail, 0, spdlog::level::warn,
         "Failed To Sync Messages: Connection refused"},
        {"dropped", Tor::Serving, FakeTorClient::Answer::Drop, 0, spdlog::level::warn,
         "Failed To Sync Messages: Tor client task dropped the request"},
        {"task gone", Tor::Gone, FakeTorClient::Answer::Reply, 0, spdlog::level::warn,
         "Failed To Sync Messages: Tor client task has shut down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.fake.sync_answer = c.answer;
        if (c.packets > 0) h.fake.batches.push_back(packets_of(post_at(kNow - 60, "fetched"), kNow - 10));
        LogCapture log(log::kClientTui);
        run_sync(h, [](Harness& t) -> asio::awaitable<void> {
            // Stored before: the local steps run whatever the network step met.
            co_await t.store(packets_of(post_at(kNow - 100, "stored"), kNow - 50));
            co_await t.cycles(1);
        }, c.tor);
        ASSERT_EQ(log.events().size(), 1u);
        EXPECT_EQ(log.events()[0].level, c.level);
        EXPECT_EQ(log.events()[0].message, c.line);
        // Oldest first.
        auto expected = c.packets > 0 ? std::vector<std::string>{"stored", "fetched"} : std::vector<std::string>{"stored"};
        EXPECT_EQ(h.shown(), expected);
    }
}

// The Stats pane follows every cycle: whether a node answered and when, which node, how many
// nodes are up and how many packets the sync brought.
TEST(SyncTask, EachCycleShowsItsOutcomeInTheStats) {
    const std::string at = clock_time_of(static_cast<std::uint64_t>(kNow));
    struct Case {
        const char* name;
        Tor tor;
        FakeTorClient::Answer answer;
        std::uint32_t known, awake;
        const char* in_use;  // "" for none
        std::string status, node;
        std::uint32_t reachable, received;
    };
    const std::vector<Case> cases = {
        {"answered", Tor::Serving, FakeTorClient::Answer::Reply, 3, 2, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcd.onion",
         "Synced at " + at, "abcdefgh\u2026", 2, 4},
        {"failed", Tor::Serving, FakeTorClient::Answer::Fail, 3, 0, "",
         "No node reachable (" + at + "): Connection refused", "none awake", 0, 0},
        {"no node known", Tor::Serving, FakeTorClient::Answer::Reply, 0, 0, "",
         "No node known (" + at + "): asking again", "none known", 0, 0},
        {"task gone", Tor::Gone, FakeTorClient::Answer::Reply, 0, 0, "",
         "No node reachable (" + at + "): Tor client task has shut down", "none known", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.fake.sync_answer = c.answer;
        h.received->store(99);  // a figure of an earlier cycle
        client::NodeView::Snapshot nodes;
        nodes.known = c.known;
        nodes.reachable = c.awake;
        if (*c.in_use != '\0') nodes.node = std::string(c.in_use);
        h.node_view->update(nodes);
        if (c.received > 0) {
            auto packets = packets_of(post_at(kNow - 60, "fetched"), kNow - 10);
            ASSERT_EQ(packets.size(), c.received);
            h.fake.batches.push_back(packets);
        }
        LogCapture log(log::kClientTui);
        run_sync(h, [](Harness& t) -> asio::awaitable<void> { co_await t.cycles(1); }, c.tor);
        EXPECT_EQ(h.status->text, c.status);
        EXPECT_EQ(h.node->text, c.node);
        EXPECT_EQ(h.reachable->load(), c.reachable);
        EXPECT_EQ(h.received->load(), c.received);
    }
}

// A post's own status wins while it is sent; a failed post's stays until a sync succeeds.
TEST(SyncTask, TheSyncStatusGivesWayToPosts) {
    const struct {
        std::string before;
        bool succeeded;
        std::string after;
    } cases[] = {
        {"Ready", true, "sync"},
        {"Ready", false, "sync"},
        {"Synced at 12:00:00", false, "sync"},
        {"Posting...", true, "Posting..."},
        {"Posting... (1 more waiting)", false, "Posting... (1 more waiting)"},
        {"Post failed: Every known node failed lately", false, "Post failed: Every known node failed lately"},
        {"Post failed: Every known node failed lately", true, "sync"},
    };
    for (const auto& c : cases) {
        StatusText status(c.before);
        set_sync_status(status, "sync", c.succeeded);
        EXPECT_EQ(status.text, c.after) << c.before << " " << c.succeeded;
    }
}

TEST(SyncTask, WithTheTaskGoneEveryCycleWarnsAndThePaneStillShowsTheStore) {
    Harness h;
    LogCapture log(log::kClientTui);
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        co_await t.store(packets_of(post_at(kNow - 30, "one"), kNow - 20));
        co_await t.store(packets_of(post_at(kNow - 10, "two"), kNow - 5));
        for (int cycle = 0; cycle < 3; ++cycle) {
            co_await t.cycles(1);
            EXPECT_EQ(t.shown(), (std::vector<std::string>{"one", "two"}));
        }
    }, Tor::Gone);
    auto messages = log.messages();
    EXPECT_EQ(messages, std::vector<std::string>(3, "Failed To Sync Messages: Tor client task has shut down"));
}

TEST(SyncTask, ClearedPaneIsRefilledAtTheNextCycle) {
    Harness h;
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        co_await t.store(packets_of(post_at(kNow - 30, "kept"), kNow - 20));
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), std::vector<std::string>{"kept"});
        t.messages->clear();  // the `c` key
        co_await t.ticker->ticks(4);
        EXPECT_TRUE(t.shown().empty());
        co_await t.ticker->tick();
        EXPECT_EQ(t.shown(), std::vector<std::string>{"kept"});
    });
}

TEST(SyncTask, AMessageOlderThanTwoHoursDropsOutButStaysStored) {
    Harness h;
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        t.now = kNow - 100;
        co_await t.store(packets_of(post_at(kNow - 100, "old"), kNow - 100));
        co_await t.cycles(1);
        t.now = kNow;
        // Its stamp says it is older still: the time it was stored decides.
        co_await t.store(packets_of(post_at(kNow - 3000, "newer"), kNow));
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), (std::vector<std::string>{"old", "newer"}));
        t.now = kNow - 100 + 7200;  // "old" was stored exactly two hours ago
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), std::vector<std::string>{"newer"});
        auto stored = co_await t.db->messages_since(0, -1);
        EXPECT_EQ(stored.size(), 2u);
    });
}

TEST(SyncTask, AMessageWhosePacketsArriveInDifferentCyclesAppears) {
    Harness h;
    auto message = post_at(kNow - 20, "in pieces");
    auto packets = packets_of(message, kNow - 10);
    h.fake.batches.push_back({packets[2], packets[0]});
    h.fake.batches.push_back({});
    h.fake.batches.push_back({packets[3], packets[1]});
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        co_await t.cycles(2);
        EXPECT_TRUE(t.shown().empty());
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), std::vector<std::string>{"in pieces"});
    });
}

TEST(SyncTask, TheScanKeepsUpWithWhatEachSyncStores) {
    // Each sync stores more rows than one scan batch: under that sustained inflow every message
    // shows at the cycle that stored it, and none is left behind to age out of the window.
    Harness h;
    constexpr int kCycles = 3;
    constexpr int kMessagesPerSync = 600;  // 2400 packets a cycle
    static_assert(kMessagesPerSync * 4 > static_cast<int>(kScanRowsPerCycle) * 2);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::vector<data::ScrambledMessage> packets;
        for (int i = 0; i < kMessagesPerSync; ++i) {
            const int n = cycle * kMessagesPerSync + i;
            auto part = packets_of(post_at(kNow - 5000 + n, "m" + std::to_string(n)), kNow - 500 + cycle);
            packets.insert(packets.end(), part.begin(), part.end());
        }
        h.fake.batches.push_back(packets);
    }
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        for (int cycle = 1; cycle <= kCycles; ++cycle) {
            co_await t.cycles(1);
            auto shown = t.shown();
            EXPECT_EQ(shown.size(), static_cast<std::size_t>(cycle * kMessagesPerSync)) << cycle;
            if (!shown.empty()) {
                EXPECT_EQ(shown.back(), "m" + std::to_string(cycle * kMessagesPerSync - 1));
            }
        }
    });
}

TEST(SyncTask, AFailedStoreIsTriedAgainAtTheNextCycle) {
    Harness h;
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        co_await t.store(packets_of(post_at(kNow - 30, "retried"), kNow - 20));
        auto rename = [](const char* sql) {
            return [sql](data::SqliteConnection& connection) { connection.execute(sql); };
        };
        auto away = rename("ALTER TABLE messages RENAME TO messages_away");
        co_await t.db->run(std::move(away));
        co_await t.cycles(1);  // store and load fail: silently, the list stays as it was
        EXPECT_TRUE(t.shown().empty());
        auto back = rename("ALTER TABLE messages_away RENAME TO messages");
        co_await t.db->run(std::move(back));
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), std::vector<std::string>{"retried"});
    });
}

// A sender may date a post years ahead, or hours behind. Each is placed by when this client
// first stored it, and shows its own stamp: a post that arrives later shows below it, and it
// leaves the window two hours after it was stored, like any message of that time.
TEST(SyncTask, APostDatedFarAheadIsPlacedWhenStoredAndALaterPostShowsBelowIt) {
    Harness h;
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        constexpr std::int64_t kTenYears = 10LL * 365 * 86400;
        co_await t.store(packets_of(post_at(kNow + kTenYears, "from the future"), kNow - 5));
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), std::vector<std::string>{"from the future"});
        const auto shown_at = t.messages->read([](const auto& list, std::uint64_t) { return list.at(0).timestamp; });
        EXPECT_EQ(shown_at, static_cast<std::uint64_t>(kNow + kTenYears));

        t.now = kNow + 60;
        co_await t.store(packets_of(post_at(kNow + 60, "a minute later"), kNow + 55));
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), (std::vector<std::string>{"from the future", "a minute later"}));

        // A sender whose clock is three hours behind: shown below what was already read.
        t.now = kNow + 120;
        co_await t.store(packets_of(post_at(kNow + 120 - 3 * 3600, "slow clock"), kNow + 120));
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), (std::vector<std::string>{"from the future", "a minute later", "slow clock"}));

        t.now = kNow + 7200;  // two hours after the far-dated post was stored
        co_await t.cycles(1);
        EXPECT_EQ(t.shown(), (std::vector<std::string>{"a minute later", "slow clock"}));
    });
}

TEST(SyncTask, WithoutTheDatabaseOnlyTheNetworkStepRuns) {
    Harness h;
    h.database_open = false;
    LogCapture log(log::kClientTui);
    run_sync(h, [](Harness& t) -> asio::awaitable<void> {
        co_await t.store(packets_of(post_at(kNow - 30, "unseen"), kNow - 20));
        co_await t.cycles(2);
        EXPECT_TRUE(t.shown().empty());
    });
    EXPECT_EQ(log.messages(), std::vector<std::string>(2, "Synced 0 Messages.."));
}

}  // namespace
}  // namespace quorl::tui
