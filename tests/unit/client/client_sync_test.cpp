#include "client/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <span>

#include "api/routes.h"
#include "client/limits.h"
#include "client/packet_maker.h"
#include "client/task_fixture.h"
#include "support/under_asan.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;

using SyncTest = TorClientTaskTest;

std::set<data::Bytes32> seeds_of(const std::vector<data::ScrambledMessage>& packets) {
    std::set<data::Bytes32> seeds;
    for (const auto& p : packets) seeds.insert(p.packet_seed);
    return seeds;
}

asio::awaitable<std::size_t> stored_count(data::Database& database) {
    auto seeds = co_await database.all_packet_seeds();
    co_return seeds.size();
}

TEST_F(SyncTest, WithoutAKnownNodeNothingIsSent) {
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto got = co_await client::ask_sync(tor, std::nullopt, 0, 100);
        EXPECT_TRUE(got.empty());
        got = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
        EXPECT_TRUE(got.empty());
    });
    EXPECT_TRUE(network.streams().empty());
}

TEST_F(SyncTest, AnExplicitSinceMakesExactlyTheDescribedRequest) {
    LogCapture logs(log::kTorClient);
    auto node = network.add(fake_onion(1));
    auto packets = make_packets(4, [](std::size_t i) { return static_cast<std::int32_t>(100 - i); });
    packets[1].sequence = 4;  // malformed: dropped without a log
    node->sync_answer = api::to_json(api::SyncResponse{packets, 4});
    set_known({fake_onion(1)});
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto got = co_await client::ask_sync(tor, std::nullopt, -5, std::nullopt);
        // Oldest first.
        EXPECT_EQ(got, (std::vector<data::ScrambledMessage>{packets[3], packets[2], packets[0]}));
        EXPECT_EQ(co_await stored_count(*database), 3u);
        got = co_await client::ask_sync(tor, fake_onion(1), 7, 100);
        EXPECT_EQ(got.size(), 3u);
        EXPECT_EQ(co_await stored_count(*database), 3u);
    });
    auto syncs = network.streams_to("/sync");
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[0].body, R"({"since_timestamp":-5,"limit":null})");
    EXPECT_EQ(syncs[1].body, R"({"since_timestamp":7,"limit":100})");
    // The count is of the packets kept, not of those newly stored.
    std::size_t stored_logs = 0;
    for (const auto& e : logs.events())
        if (e.level == spdlog::level::info && e.message == "DB: Stored 3 New Messages") ++stored_logs;
    EXPECT_EQ(stored_logs, 2u);
}

TEST_F(SyncTest, PacketsWithoutADatabaseFailTheSync) {
    open_database = false;
    auto node = network.add(fake_onion(1));
    node->held = make_packets(2, [](std::size_t) { return unix_now(); });
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        co_await expect_error(client::ask_sync(tor, fake_onion(1), 0, 100), "Database not initialized");
    });
}

TEST_F(SyncTest, ANodeHoldingMoreThanAPageGivesEverythingThenNothingNew) {
    const std::int32_t now = unix_now();
    struct Case {
        const char* name;
        std::function<std::int32_t(std::size_t)> stamp;
    };
    std::vector<Case> cases = {
        {"ten per second", [now](std::size_t i) { return now - 30 + static_cast<std::int32_t>(i / 10); }},
        {"all in one second", [now](std::size_t) { return now - 30; }},
        {"3,000 in one second", [now](std::size_t) { return now - 20; }},
        // Older than the display window: never fetched.
        {"some too old", [now](std::size_t i) { return i < 50 ? now - 7200 - 3600 : now - 5; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network = FakeOnionNetwork(dir.file("socks.sock"));
        std::filesystem::remove(dir.file("socks.sock"));
        auto node = network.add(fake_onion(1));
        const std::size_t held = std::string(c.name) == "3,000 in one second" ? 3000 : 250;
        node->held = make_packets(held, c.stamp);
        std::size_t expected = std::string(c.name) == "some too old" ? 200 : held;
        set_known({fake_onion(1)});
        std::vector<data::ScrambledMessage> received;
        run([&](client::TorClientSender tor) -> asio::awaitable<void> {
            for (int round = 0; round < 10; ++round) {
                auto got = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
                if (got.empty()) break;
                received.insert(received.end(), got.begin(), got.end());
            }
            EXPECT_EQ(co_await stored_count(*database), expected);
            // Something new arrives: it is fetched alone.
            auto late = make_packets(1, [now](std::size_t) { return now - 4; });
            node->held.push_back(late[0]);
            auto got = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
            EXPECT_EQ(got, late);
            got = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
            EXPECT_TRUE(got.empty());
        });
        EXPECT_EQ(received.size(), expected);
        EXPECT_EQ(seeds_of(received).size(), expected);
    }
}

TEST_F(SyncTest, APacketStampedInTheFutureDoesNotHideLaterOnes) {
    const std::int32_t now = unix_now();
    auto node = network.add(fake_onion(1));
    node->held = make_packets(2, [now](std::size_t i) { return i == 0 ? now - 100 : now + 86400; });
    auto later = make_packets(1, [now](std::size_t) { return now - 50; });
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto got = co_await client::ask_sync(tor, fake_onion(1), std::nullopt, 100);
        EXPECT_EQ(got.size(), 2u);
        node->held.push_back(later[0]);
        got = co_await client::ask_sync(tor, fake_onion(1), std::nullopt, 100);
        EXPECT_EQ(seeds_of(got).count(later[0].packet_seed), 1u);
    });
}

// A node whose clock is off, then stepped: paging by the node's storage order fetches every
// packet exactly once, and each Sync asks no more pages than the new packets fill.
TEST_F(SyncTest, ANodeClockAheadOrSteppedBackNeitherRepeatsNorHidesPackets) {
    const std::int32_t now = unix_now();
    struct Case {
        const char* name;
        std::int32_t first_offset;  // the node's clock against ours while it stores the first batch
        std::int32_t later_offset;  // ... and the second
    };
    const std::vector<Case> cases = {
        {"30 minutes ahead, then stepped back", 1800, -600},
        {"30 minutes behind, then set right", -1800, 0},
        {"a year ahead, then stepped back", 365 * 86400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network = FakeOnionNetwork(dir.file("socks.sock"));
        std::filesystem::remove(dir.file("socks.sock"));
        auto node = network.add(fake_onion(1));
        node->held = make_packets(
            250, [&](std::size_t i) { return now + c.first_offset + static_cast<std::int32_t>(i / 10); });
        const auto later =
            make_packets(150, [&](std::size_t i) { return now + c.later_offset - static_cast<std::int32_t>(i); });
        set_known({fake_onion(1)});
        std::vector<data::ScrambledMessage> received;
        std::vector<std::size_t> pages;  // /sync requests of each Sync
        run([&](client::TorClientSender tor) -> asio::awaitable<void> {
            auto one_sync = [&]() -> asio::awaitable<void> {
                const std::size_t before = network.streams_to("/sync").size();
                auto got = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
                received.insert(received.end(), got.begin(), got.end());
                pages.push_back(network.streams_to("/sync").size() - before);
            };
            co_await one_sync();
            co_await one_sync();
            node->held.insert(node->held.end(), later.begin(), later.end());
            co_await one_sync();
            co_await one_sync();
        });
        EXPECT_EQ(received.size(), 400u);
        EXPECT_EQ(seeds_of(received).size(), 400u);
        // 100 + 100 + 50, nothing new, 100 + 50, nothing new.
        EXPECT_EQ(pages, (std::vector<std::size_t>{3, 1, 2, 1}));
    }
}

// The same against a node's own /sync route and store: 250 packets stored while its clock is
// 30 minutes ahead, then 150 after it was stepped back 40 minutes.
TEST_F(SyncTest, ANodeStoreWithAClockSteppedBackIsReadWhole) {
    const std::int32_t now = unix_now();
    api::ApiHandlers handlers;
    auto node = network.add(fake_onion(1));
    node->serve = [&handlers](const FakeStream& stream) -> asio::awaitable<std::string> {
        const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(stream.body.data()),
                                                 stream.body.size());
        auto answering = api::route_request(stream.method, stream.path, body, handlers);
        co_return co_await std::move(answering);
    };
    const auto ahead =
        make_packets(250, [now](std::size_t i) { return now + 1800 + static_cast<std::int32_t>(i / 10); });
    const auto stepped_back =
        make_packets(150, [now](std::size_t i) { return now - 600 - static_cast<std::int32_t>(i); });
    set_known({fake_onion(1)});
    std::set<data::Bytes32> received;
    std::size_t fetched = 0;
    std::vector<std::size_t> pages;
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        handlers.database = co_await data::Database::open_instance(":memory:");
        auto one_sync = [&]() -> asio::awaitable<void> {
            const std::size_t before = network.streams_to("/sync").size();
            for (const auto& p : co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100)) {
                received.insert(p.packet_seed);
                ++fetched;
            }
            pages.push_back(network.streams_to("/sync").size() - before);
        };
        auto storing_ahead = handlers.database->store_packets(ahead);
        EXPECT_EQ(co_await std::move(storing_ahead), ahead.size());
        co_await one_sync();
        co_await one_sync();
        auto storing_stepped_back = handlers.database->store_packets(stepped_back);
        EXPECT_EQ(co_await std::move(storing_stepped_back), stepped_back.size());
        co_await one_sync();
        co_await one_sync();
    });
    EXPECT_EQ(received.size(), 400u);
    EXPECT_EQ(fetched, 400u);
    EXPECT_EQ(pages, (std::vector<std::size_t>{3, 1, 2, 1}));
}

// A reader new to a node gets what the node received within the window by the node's own
// clock, however far that clock is off ours: 3 hours behind used to hide everything recent.
// Older packets are not read, and what arrives later comes once.
TEST_F(SyncTest, ANewReaderGetsTheRecentPacketsOfANodeWhoseClockIsOff) {
    struct Case {
        const char* name;
        std::int32_t node_offset;  // the node's clock against ours
    };
    const Case cases[] = {{"3 hours behind", -3 * 3600}, {"right", 0}, {"an hour ahead", 3600}};
    constexpr std::size_t kCases = std::size(cases);
    struct Node {
        api::ApiHandlers handlers;
        std::string onion;
        std::vector<data::ScrambledMessage> old, recent, later, first, second;
    };
    std::array<Node, kCases> nodes;
    for (std::size_t k = 0; k < kCases; ++k) {
        Node& n = nodes[k];
        const std::int32_t node_now = unix_now() + cases[k].node_offset;
        n.handlers.now = [node_now] { return std::int64_t{node_now}; };
        n.onion = fake_onion(static_cast<int>(k) + 1);
        network.add(n.onion)->serve = [&n](const FakeStream& stream) -> asio::awaitable<std::string> {
            const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(stream.body.data()),
                                                     stream.body.size());
            auto answering = api::route_request(stream.method, stream.path, body, n.handlers);
            co_return co_await std::move(answering);
        };
        // By the node's clock: a day old, within the last hour, and stored after the first Sync.
        n.old = make_packets(40, [node_now](std::size_t i) { return node_now - 86400 + static_cast<std::int32_t>(i); });
        n.recent = make_packets(150, [node_now](std::size_t i) {
            return node_now - 3600 + static_cast<std::int32_t>(i * 20);
        });
        n.later = make_packets(30, [node_now](std::size_t) { return node_now + 5; });
    }
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        for (auto& n : nodes) {
            n.handlers.database = co_await data::Database::open_instance(":memory:");
            for (const auto* batch : {&n.old, &n.recent}) {
                auto storing = n.handlers.database->store_packets(*batch);
                EXPECT_EQ(co_await std::move(storing), batch->size());
            }
            n.first = co_await client::ask_sync(tor, n.onion, std::nullopt, 100);
            auto storing_later = n.handlers.database->store_packets(n.later);
            EXPECT_EQ(co_await std::move(storing_later), n.later.size());
            n.second = co_await client::ask_sync(tor, n.onion, std::nullopt, 100);
        }
    });
    for (std::size_t k = 0; k < kCases; ++k) {
        SCOPED_TRACE(cases[k].name);
        const Node& n = nodes[k];
        EXPECT_EQ(n.first.size(), n.recent.size());
        EXPECT_EQ(seeds_of(n.first), seeds_of(n.recent));
        EXPECT_EQ(n.second.size(), n.later.size());
        EXPECT_EQ(seeds_of(n.second), seeds_of(n.later));
    }
}

// A node that changes under a cursor: a store replaced by one with fewer rows makes the next
// Sync start over from the message window, and a node that stops answering by row is paged
// by time again, from where it was.
TEST_F(SyncTest, ANodeThatChangesUnderTheCursorIsReadAgain) {
    const std::int32_t now = unix_now();
    auto node = network.add(fake_onion(1));
    node->held = make_packets(30, [now](std::size_t) { return now - 100; });
    const auto replaced =
        make_packets(40, [now](std::size_t i) { return now - 50 + static_cast<std::int32_t>(i % 3); });
    set_known({fake_onion(1)});
    std::set<data::Bytes32> received;
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        EXPECT_EQ((co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100)).size(), 30u);
        node->held.assign(replaced.begin(), replaced.begin() + 10);
        // The node says its newest row is 10, below ours (30): nothing is taken.
        EXPECT_TRUE((co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100)).empty());
        for (const auto& p : co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100)) {
            received.insert(p.packet_seed);
        }
        EXPECT_EQ(received.size(), 10u);

        node->answers_rows = false;
        node->held.assign(replaced.begin(), replaced.end());
        // Its answer by time from the beginning is not kept.
        EXPECT_TRUE((co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100)).empty());
        for (int round = 0; round < 5; ++round) {
            for (const auto& p : co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100)) {
                received.insert(p.packet_seed);
            }
        }
        EXPECT_EQ(received.size(), 40u);
    });
    auto syncs = network.streams_to("/sync");
    ASSERT_GE(syncs.size(), 5u);
    // Row paging after the first answer; by time (with the offer of rows) after the node stopped.
    EXPECT_NE(syncs[1].body.find(R"("since_timestamp":0,"limit":100,"after_row":30})"), std::string::npos)
        << syncs[1].body;
    EXPECT_NE(syncs[4].body.find(R"("after_row":0})"), std::string::npos) << syncs[4].body;
}

// Posts first: a post that arrives while a slow sync pages through a node goes out after the
// page under way, not after the whole sync; the syncs after it go on where that one stopped.
TEST_F(SyncTest, AWaitingPostEndsASyncAfterItsPageAndIsSentFirst) {
    using namespace std::chrono_literals;
    const std::int32_t now = unix_now();
    auto node = network.add(fake_onion(1));
    constexpr std::size_t kHeld = 1600;  // 16 full pages of 100
    node->held = make_packets(kHeld, [now](std::size_t i) { return now - 60 + static_cast<std::int32_t>(i / 100); });
    node->sync_delay = 100ms;
    set_known({fake_onion(1)});
    std::vector<data::ScrambledMessage> all;
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        std::optional<std::vector<data::ScrambledMessage>> first;
        auto syncing = [&]() -> asio::awaitable<void> {
            first = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
        };
        asio::co_spawn(executor, syncing, asio::detached);
        while (network.streams_to("/sync").empty()) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto reply = co_await client::ask_submit(tor, data::Message::new_public("urgent"));
        EXPECT_TRUE(reply.all_stored());
        while (!first) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(first->size(), 100u);
        all = *first;
        for (int round = 0; round < 10; ++round) {
            auto got = co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
            if (got.empty()) break;
            all.insert(all.end(), got.begin(), got.end());
        }
    });
    // One page, then the post's four packets, then the rest of the syncs.
    std::vector<std::string> paths;
    for (const auto& s : network.streams()) paths.push_back(s.path);
    ASSERT_GE(paths.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 5),
              (std::vector<std::string>{"/sync", "/submit", "/submit", "/submit", "/submit"}));
    // Every packet fetched once, none skipped.
    EXPECT_EQ(all.size(), kHeld);
    EXPECT_EQ(seeds_of(all).size(), kHeld);
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A node that answers every /sync with 30 MB: each answer is cut off at the response bound, the
// failure names no more than a bounded part of it, and the client's memory does not grow with
// the number of such answers. QUORL_SOAK_SECONDS makes it a longer run (a manual soak).
TEST_F(SyncTest, ANodeAnswering30MegabytesCannotGrowTheClient) {
#ifdef QUORL_TEST_UNDER_ASAN
    // The sanitizer keeps freed memory in its quarantine (256 MB by default): resident memory
    // says nothing there. The release tree measures it.
    GTEST_SKIP() << "resident memory is not measurable under AddressSanitizer";
#endif
    auto node = network.add(fake_onion(1));
    node->sync_answer = "{\"packets\":[" + std::string(30 * 1024 * 1024, '[') + "]}";
    set_known({fake_onion(1)});
    const char* soak = std::getenv("QUORL_SOAK_SECONDS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak ? std::atoi(soak) : 0);
    constexpr int kRounds = 12;
    std::size_t after_first = 0;
    std::size_t largest = 0;
    int rounds = 0;
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        while (rounds < kRounds || std::chrono::steady_clock::now() < until) {
            std::optional<std::string> failure;
            try {
                co_await client::ask_sync(tor, fake_onion(1), std::nullopt, 100);
            } catch (const Error& e) {
                failure = e.what();
            }
            ++rounds;
            EXPECT_TRUE(failure && failure->find("response larger than") != std::string::npos)
                << failure.value_or("no failure");
            if (failure) {
                EXPECT_LT(failure->size(), 1024u);
            }
            if (rounds == 1) after_first = resident_bytes();
            largest = std::max(largest, resident_bytes());
        }
    });
    if (soak) std::printf("rounds %d, resident after the first %zu KiB, at most %zu KiB\n", rounds, after_first / 1024, largest / 1024);
    // One answer's worth of slack (the node's own copy of it included), not one per answer.
    EXPECT_LT(largest, after_first + 48u * 1024 * 1024);
}

TEST_F(SyncTest, ANodeThatIgnoresSinceDoesNotKeepTheSyncGoing) {
    const std::int32_t now = unix_now();
    auto node = network.add(fake_onion(1));
    auto packets = make_packets(client::kLargestSyncPage, [now](std::size_t) { return now - 10; });
    // Always the same full page, whatever is asked.
    node->sync_answer = api::to_json(api::SyncResponse{packets, client::kLargestSyncPage});
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto got = co_await client::ask_sync(tor, fake_onion(1), std::nullopt, 100);
        EXPECT_EQ(seeds_of(got).size(), packets.size());
        got = co_await client::ask_sync(tor, fake_onion(1), std::nullopt, 100);
        EXPECT_TRUE(got.empty());
    });
}

TEST_F(SyncTest, AFailedNodeSendsLaterSyncsToTheNextOne) {
    network.add(fake_onion(2))->held = make_packets(1, [](std::size_t) { return unix_now(); });
    auto garbled = network.add(fake_onion(3));
    garbled->sync_answer = "not json";
    set_known({fake_onion(1), fake_onion(2), fake_onion(3)});  // 1 is unreachable
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        std::optional<std::string> failure;
        try {
            co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100);
        } catch (const Error& e) {
            failure = e.what();
        }
        if (!failure) {
            ADD_FAILURE() << "the sync did not fail";
            co_return;
        }
        EXPECT_TRUE(failure->starts_with("Failed to connect to " + fake_onion(1))) << *failure;
        EXPECT_EQ((co_await client::ask_sync(tor, std::nullopt, std::nullopt, 100)).size(), 1u);
        EXPECT_TRUE((co_await client::ask_sync(tor, std::nullopt, 0, 100)).size() == 1u);  // stays on 2
        network.remove(fake_onion(2));
        EXPECT_THROW(co_await client::ask_sync(tor, std::nullopt, 0, 100), Error);
        EXPECT_THROW(co_await client::ask_sync(tor, std::nullopt, 0, 100), Error);  // 3 answers garbage
        // Every known node failed lately: no round to 1 again, the sync fails at once.
        co_await expect_error(client::ask_sync(tor, std::nullopt, 0, 100), client::kNoNodeAnswering);
    });
    std::vector<std::string> hosts;
    for (const auto& s : network.streams()) hosts.push_back(s.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{fake_onion(1), fake_onion(2), fake_onion(2), fake_onion(2),
                                               fake_onion(3)}));
}

}  // namespace
}  // namespace quorl::testing
