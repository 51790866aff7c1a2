#include "network/relay/fetch_table.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

namespace quorl::network {
namespace {

using namespace std::chrono_literals;
using Clock = FetchTable::Clock;

data::Bytes32 seed(std::uint32_t n) {
    data::Bytes32 s{};
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return s;
}

// Links with real queues (never drained) so that the table can ask them.
struct Links {
    boost::asio::io_context io;
    std::vector<OutgoingQueuePair> queues;
    FetchSource source(std::uint64_t id) {
        while (queues.size() < id) queues.push_back(make_outgoing_queue(io.get_executor()));
        return FetchSource{id, queues[id - 1].sender};
    }
};

// Each seed is asked of one link at a time, whoever else announced it.
TEST(FetchTable, ASeedIsAskedOfOneLinkAtATime) {
    Links links;
    FetchTable table;
    const auto t0 = Clock::now();
    EXPECT_EQ(table.claim({seed(1), seed(2)}, links.source(1), t0), (std::vector<data::Bytes32>{seed(1), seed(2)}));
    EXPECT_TRUE(table.claim({seed(1), seed(2)}, links.source(2), t0).empty());
    EXPECT_EQ(table.claim({seed(2), seed(3)}, links.source(3), t0), (std::vector<data::Bytes32>{seed(3)}));
    EXPECT_EQ(table.in_flight_from(1), 2u);
    EXPECT_EQ(table.in_flight_from(2), 0u);
    // Nothing moves before the deadline; the held packet ends its fetch for good.
    EXPECT_EQ(table.sweep(t0 + 1s), 0u);
    table.settled(seed(1), true);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.in_flight_from(1), 1u);
    EXPECT_TRUE(table.claim({seed(1)}, links.source(2), t0 + 2s) == std::vector<data::Bytes32>{seed(1)})
        << "a seed no longer in flight is fetched anew when announced again";
}

// A link that does not deliver in time, says it has not got the packet, sends a packet that
// is refused, or ends, is passed over for the next link that announced the seed.
TEST(FetchTable, TheNextSourceIsAskedWhenOneFails) {
    struct Case {
        const char* name;
        std::function<void(FetchTable&, Clock::time_point)> fail;  // link 1 fails seed(1)
        Clock::time_point::duration sweep_after;
    };
    const std::vector<Case> cases = {
        {"timeout", [](FetchTable&, Clock::time_point) {}, kFetchTimeout + 1ms},
        {"not found", [](FetchTable& t, Clock::time_point) { t.not_found({seed(1)}, 1); }, kFetchSweepInterval},
        {"refused", [](FetchTable& t, Clock::time_point) { t.settled(seed(1), false); }, kFetchSweepInterval},
        {"link ended", [](FetchTable& t, Clock::time_point) { t.link_ended(1); }, kFetchSweepInterval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Links links;
        FetchTable table;
        const auto t0 = Clock::now();
        ASSERT_EQ(table.claim({seed(1)}, links.source(1), t0).size(), 1u);
        ASSERT_TRUE(table.claim({seed(1)}, links.source(2), t0).empty());
        c.fail(table, t0);
        EXPECT_EQ(table.sweep(t0 + c.sweep_after), 1u);
        EXPECT_EQ(table.in_flight_from(1), 0u);
        EXPECT_EQ(table.in_flight_from(2), 1u);
        // Link 2 fails too: no source is left and the fetch is dropped.
        table.not_found({seed(1)}, 2);
        EXPECT_EQ(table.sweep(t0 + c.sweep_after + kFetchTimeout + kFetchSweepInterval), 0u);
        EXPECT_EQ(table.size(), 0u);
    }
}

// A link with kMaxFetchesPerLink in flight gets no more: what it announces beyond waits, and
// goes to another link that announces it meanwhile. Whatever is announced, the table stays
// bounded.
TEST(FetchTable, AFloodingLinkWaitsAndTheTableStaysBounded) {
    Links links;
    FetchTable table;
    const auto t0 = Clock::now();
    std::vector<data::Bytes32> flood;
    for (std::uint32_t n = 0; n < kMaxFetchesPerLink + 10; ++n) flood.push_back(seed(n));
    EXPECT_EQ(table.claim(flood, links.source(1), t0).size(), kMaxFetchesPerLink);
    const std::vector<data::Bytes32> extra(flood.end() - 10, flood.end());
    EXPECT_EQ(table.claim(extra, links.source(2), t0).size(), 10u) << "another link takes what the flooder waits for";

    std::vector<data::Bytes32> huge;
    for (std::uint32_t n = 0; n < kMaxFetchesInFlight + 100; ++n) huge.push_back(seed(1'000'000 + n));
    for (std::uint64_t link = 3; link < 3 + (kMaxFetchesInFlight / kMaxFetchesPerLink) + 5; ++link) {
        table.claim(huge, links.source(link), t0);
    }
    EXPECT_LE(table.size(), kMaxFetchesInFlight);
}

// Under a flood from one link its backlog waits for room; as room frees, what was announced last
// is asked first, so a live packet is not queued behind the whole backlog.
TEST(FetchTable, RoomOnABusyLinkGoesToTheNewestAnnouncementFirst) {
    Links links;
    FetchTable table;
    const auto t0 = Clock::now();
    std::vector<data::Bytes32> in_flight;
    for (std::uint32_t n = 0; n < kMaxFetchesPerLink; ++n) in_flight.push_back(seed(n));
    ASSERT_EQ(table.claim(in_flight, links.source(1), t0).size(), in_flight.size());
    std::vector<data::Bytes32> backlog;
    for (std::uint32_t n = 0; n < 2000; ++n) backlog.push_back(seed(100000 + n));
    EXPECT_TRUE(table.claim(backlog, links.source(1), t0).empty());
    EXPECT_TRUE(table.claim({seed(999999)}, links.source(1), t0 + 10ms).empty()) << "no room: it waits";
    for (std::size_t i = 0; i < 10; ++i) table.settled(in_flight[i], true);
    EXPECT_EQ(table.sweep(t0 + 1s), 10u);
    // Another link with room would be asked for a seed still waiting, not for one in flight.
    EXPECT_TRUE(table.claim({seed(999999)}, links.source(2), t0 + 1s).empty()) << "the newest was asked first";
    EXPECT_EQ(table.claim({seed(100000)}, links.source(2), t0 + 1s), std::vector<data::Bytes32>{seed(100000)})
        << "the oldest of the backlog still waits";
}

}  // namespace
}  // namespace quorl::network
