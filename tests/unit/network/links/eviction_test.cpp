#include "network/links/eviction.h"

#include <gtest/gtest.h>

#include <string>

#include "util/socket_address.h"

namespace quorl::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One accepted link: its address, minutes connected, latency in ms, minutes since it last
// brought a new packet (-1: never), whether it is persistent.
struct Row {
    std::string addr;
    int minutes_connected;
    int latency_ms;
    int new_packet_minutes_ago = -1;
    bool persistent = true;
};

// The i-th address of one /16, as an attacker with many loopback addresses has them.
std::string fmt_addr(int i) { return "127.0.0." + std::to_string(i + 1) + ":1"; }

std::vector<EvictionCandidate> table_of(const std::vector<Row>& rows) {
    const auto now = Clock::now();
    std::vector<EvictionCandidate> out;
    std::uint64_t id = 1;
    for (const auto& r : rows) {
        EvictionCandidate c;
        c.link_id = id++;
        c.addr = *parse_socket_address(r.addr).endpoint;
        c.persistent = r.persistent;
        c.connected_at = now - std::chrono::minutes(r.minutes_connected);
        c.latency = std::chrono::milliseconds(r.latency_ms);
        if (r.new_packet_minutes_ago >= 0) c.last_new_packet = now - std::chrono::minutes(r.new_packet_minutes_ago);
        out.push_back(c);
    }
    return out;
}

// Rows 1-based, as chosen.
// A newcomer from a network of its own.
std::optional<std::uint64_t> evicted(const std::vector<Row>& rows, const std::string& newcomer = "192.0.2.200") {
    return choose_eviction(table_of(rows), boost::asio::ip::make_address(newcomer));
}

TEST(Eviction, TheBusiestGroupLosesItsYoungestUnprotectedLink) {
    // 16 links: 12 from 127.0.0.0/16 (one attacker), 4 honest ones from other networks.
    std::vector<Row> rows;
    for (int i = 0; i < 12; ++i) {
        rows.push_back({fmt_addr(i), 10 + i, 50});
    }
    rows.push_back({"198.51.100.1:1", 5, 50});
    rows.push_back({"203.0.113.1:1", 4, 50});
    rows.push_back({"192.0.2.1:1", 3, 50});
    rows.push_back({"127.1.0.1:1", 1, 50});  // the youngest of all, but alone in its group
    // Protected: 2 oldest (rows 12, 11 at 21 and 20 min), 2 fastest (ties by order: rows 1, 2).
    // Of the rest, group 127.0 holds 8: its youngest is row 3 (12 min).
    EXPECT_EQ(evicted(rows, "127.2.0.1"), 3u);
    // Another host of the crowded network may still take a place (an honest neighbour of a
    // flooding host must get in) ...
    EXPECT_EQ(evicted(rows, "127.0.99.1"), 3u);
    // ... but a host that already holds the most links there only swaps its own: refused.
    EXPECT_EQ(evicted(rows, "127.0.0.3"), std::nullopt);
}

TEST(Eviction, ProtectionsAndPreferencesByTable) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::optional<std::uint64_t> chosen;
    };
    const std::vector<Case> cases = {
        {"empty table", {}, std::nullopt},
        {"a lone link is not protected in a tiny table", {{"198.51.100.1:1", 5, 5}}, 1},
        {"a link that only asked for peers goes before a younger persistent one",
         {{"127.0.0.1:1", 30, 9, -1, false}, {"127.0.0.2:1", 1, 9}, {"198.51.100.1:1", 2, 9}}, 1},
        {"ties in size: the group holding the youngest link",
         {{"10.1.0.1:1", 9, 9}, {"10.1.0.2:1", 8, 9}, {"10.2.0.1:1", 7, 9}, {"10.2.0.2:1", 1, 9}}, 4},
        {"in the busiest group the busiest host gives up a link, even an older one",
         {{"10.1.0.1:1", 9, 9}, {"10.1.0.1:2", 8, 9}, {"10.1.0.2:1", 1, 9}, {"10.2.0.1:1", 2, 9}}, 2},
        {"IPv6 groups are /32",
         {{"[2001:db8:1::1]:1", 9, 9}, {"[2001:db8:2::1]:1", 3, 9}, {"[2001:db9::1]:1", 1, 9}}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(evicted(c.rows), c.chosen) << c.what;

    // In a table of 16 each merit protects 2. The two latest bringers of new packets survive
    // even as the youngest links of the busiest group.
    std::vector<Row> rows;
    for (int i = 0; i < 16; ++i) rows.push_back({fmt_addr(i), 100 - i, 100 + i});
    rows[15].new_packet_minutes_ago = 1;  // youngest: protected for its packets
    rows[14].new_packet_minutes_ago = 2;
    rows[13].new_packet_minutes_ago = 50;  // third: not protected for it
    EXPECT_EQ(evicted(rows), 14u);
}

}  // namespace
}  // namespace quorl::network
