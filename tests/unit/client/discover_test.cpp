/*
 * Drives discovery through the client task against an in-process SOCKS5 proxy, so no real onion is
 * contacted. A test first registers nodes and sets their peer lists, because the proxy refuses any
 * host it does not know, then runs a coroutine that makes the request. Results are checked from
 * several sides: the addresses returned, the client's known peers afterwards, the streams the
 * proxy recorded in order, and the captured log. Expected orders follow from candidates being
 * taken from the back of the list.
 */
#include "client/discover.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <set>

#include "client/limits.h"
#include "client/task_fixture.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;

using DiscoverTest = TorClientTaskTest;

std::vector<std::string> onions_of(const std::vector<api::TorPeerInfo>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) {
        EXPECT_EQ(p.addr, "");
        EXPECT_EQ(p.listening_addr, std::nullopt);
        out.push_back(p.onion_address.value_or("<none>"));
    }
    return out;
}

TEST_F(DiscoverTest, ANodeThatAnswersBecomesTheOnlyKnownPeer) {
    LogCapture logs(log::kTorClient);
    network.add(fake_onion(1));
    // Neither address is registered or listed by node 1, so both must be gone afterwards: a
    // discovery replaces the known peers and does not add to them.
    set_known({fake_onion(7), fake_onion(8)});
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto found = co_await client::ask_discover(tor, fake_onion(1));
        EXPECT_EQ(found, std::vector<std::string>{fake_onion(1)});
    });
    EXPECT_EQ(onions_of(known()), std::vector<std::string>{fake_onion(1)});
    // "{seconds}s" in the shortest form: no exponent, no leading or trailing zero digits.
    const std::string prefix = "Elapsed Time Pinging: " + fake_onion(1) + " - ";
    auto is_timing = [&](const std::string& m) {
        // The size check guarantees at least one character between the prefix and the final 's',
        // so the substr length below cannot wrap around.
        if (m.size() < prefix.size() + 2 || m.compare(0, prefix.size(), prefix) != 0 || m.back() != 's') return false;
        const std::string number = m.substr(prefix.size(), m.size() - prefix.size() - 1);
        const auto dot = number.find('.');
        // Without a dot, find gives npos and the whole number lands here. "0.25" splits into "0"
        // and "25" and passes, "3" passes without a fraction, "1e-05" fails on the 'e', and
        // "0.250" fails on its last zero.
        const std::string whole = number.substr(0, dot);
        if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos) return false;
        // The size test lets a lone "0" through, as in "0.25", while "00.25" is rejected.
        if (whole.size() > 1 && whole[0] == '0') return false;
        if (dot == std::string::npos) return true;
        const std::string fraction = number.substr(dot + 1);
        return !fraction.empty() && fraction.find_first_not_of("0123456789") == std::string::npos &&
               fraction.back() != '0';
    };
    bool logged = false;
    for (const auto& e : logs.events())
        if (e.level == spdlog::level::info && is_timing(e.message)) logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(DiscoverTest, FollowsPeerListsLastListedFirst) {
    auto a = network.add(fake_onion(1));
    auto b = network.add(fake_onion(2));
    auto c = network.add(fake_onion(3));
    a->peers = {fake_onion(2), fake_onion(3)};
    c->peers = {fake_onion(1), fake_onion(4)};  // 1 already answered; 4 is unreachable
    // The fake's normal ping answer is a 404 too, so it is the unreadable body, not the status,
    // that makes this node count as not answering.
    b->answers_ping = false;
    LogCapture logs(log::kTorClient);
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto found = co_await client::ask_discover(tor, fake_onion(1));
        EXPECT_EQ(found, (std::vector<std::string>{fake_onion(1), fake_onion(3)}));
    });
    std::vector<std::string> pinged;
    // A refused stream has an empty path, since the proxy ends it before reading any HTTP request.
    // Without the second condition node 4 would be missing from the list.
    for (const auto& s : network.streams())
        if (s.path == "/ping" || s.refused) pinged.push_back(s.host);
    // A node that did not answer the ping is still asked for peers; an unreachable one costs one
    // attempt (its peer list is not asked for as well) and is logged.
    EXPECT_EQ(pinged, (std::vector<std::string>{fake_onion(1), fake_onion(3), fake_onion(4), fake_onion(2)}));
    // Nodes 1, 3 and 2 were asked.
    EXPECT_EQ(network.streams_to("/peers").size(), 3u);
    EXPECT_EQ(onions_of(known()), (std::vector<std::string>{fake_onion(1), fake_onion(3)}));
    bool logged = false;
    for (const auto& e : logs.events())
        if (e.level == spdlog::level::err && e.message.starts_with("Failed to get peers from " + fake_onion(4) + ": "))
            logged = true;
    EXPECT_TRUE(logged);
}

// Each node lists the other two, so the walk ends only if visited addresses are remembered. Node 9
// was known before and must be gone: an empty result clears the known peers as well.
TEST_F(DiscoverTest, NodesThatListEachOtherWithoutAnsweringEnd) {
    for (int n = 1; n <= 3; ++n) {
        auto node = network.add(fake_onion(n));
        node->answers_ping = false;
        for (int m = 1; m <= 3; ++m)
            if (m != n) node->peers.push_back(fake_onion(m));
    }
    set_known({fake_onion(9)});
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto found = co_await client::ask_discover(tor, fake_onion(1));
        EXPECT_TRUE(found.empty());
    });
    EXPECT_EQ(network.streams_to("/ping").size(), 3u);  // each node once
    EXPECT_TRUE(known().empty());
}

TEST_F(DiscoverTest, OnlyWellFormedOnionAddressesAreEverDialled) {
    auto a = network.add(fake_onion(1));
    network.add(fake_onion(2));
    std::string upper = fake_onion(2);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
    // Of these six entries only the upper-case one is usable. The fifth has the right length and
    // alphabet, but its changed last character spoils the version encoded there, so a check of the
    // shape alone would let it pass.
    a->peers = {"example.com", hostile, upper, "127.0.0.1", fake_onion(3).substr(0, 55) + "a.onion",
                fake_onion(4) + ":8080"};
    LogCapture logs(log::kTorClient);
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto found = co_await client::ask_discover(tor, fake_onion(1));
        // The upper-case form of a good address is the same node, asked in its canonical form.
        EXPECT_EQ(found, (std::vector<std::string>{fake_onion(1), fake_onion(2)}));
        // A bootstrap address that is not an onion address is not dialled at all.
        auto none = co_await client::ask_discover(tor, std::string("example.com"));
        EXPECT_TRUE(none.empty());
    });
    std::set<std::string> contacted;
    // A set, because a node that answers is contacted more than once, for the ping and for its
    // peers.
    for (const auto& s : network.streams()) contacted.insert(s.host);
    EXPECT_EQ(contacted, (std::set<std::string>{fake_onion(1), fake_onion(2)}));
    std::vector<std::string> dropped;
    for (const auto& e : logs.events()) {
        EXPECT_EQ(e.message.find('\x1b'), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find('\x07'), std::string::npos) << e.message;
        if (e.message.starts_with("Dropped ")) dropped.push_back(e.message);
    }
    // Must be an ASSERT: the checks below index both entries.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_TRUE(dropped[0].starts_with("Dropped 5 addresses from the peer list of " + fake_onion(1) +
                                       " that are not onion addresses: \"example.com\", \"\uFFFD]0;owned"))
        << dropped[0];
    // Five were dropped and one is only counted, so a long peer list cannot fill the log line.
    EXPECT_TRUE(dropped[0].ends_with(" and 1 more")) << dropped[0];
    EXPECT_EQ(dropped[1], "Dropped 1 addresses from the start of discovery that are not onion addresses: "
                          "\"example.com\"");
}

TEST_F(DiscoverTest, ManyDeadOnionsAreVisitedOnlyUpToTheBound) {
    auto a = network.add(fake_onion(1));
    for (int n = 100; n < 300; ++n) a->peers.push_back(fake_onion(n));
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto found = co_await client::ask_discover(tor, fake_onion(1));
        EXPECT_EQ(found, std::vector<std::string>{fake_onion(1)});
    });
    std::set<std::string> contacted;
    for (const auto& s : network.streams()) contacted.insert(s.host);
    // Node 1 counts towards the bound too. The other visits go to the listed addresses from 299
    // downwards, each refused at once because none is registered.
    EXPECT_EQ(contacted.size(), client::kMaxDiscoverVisits);
    // The last listed are visited first.
    EXPECT_TRUE(contacted.contains(fake_onion(299)));
    EXPECT_FALSE(contacted.contains(fake_onion(100)));
}

TEST_F(DiscoverTest, TheTimeBudgetCutsARequestShortAndLeavesTheRestUnasked) {
    // Nodes whose connects tor never answers; the budget, not the connect time-out, ends it.
    client->connect_timeout = std::chrono::hours(1);
    for (int n : {1, 2, 3}) network.add(fake_onion(n))->silent = true;
    std::vector<std::string> lines;
    run([&](client::TorClientSender) -> asio::awaitable<void> {
        client::DiscoverOptions options;
        // The connect time-out of an hour leaves this deadline as the only thing that can end the
        // first connect.
        options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        options.progress = [&](const std::string& line) { lines.push_back(line); };
        std::vector<std::string> start{fake_onion(1), fake_onion(2), fake_onion(3)};
        auto found = co_await client::discover_from(client, std::move(start), std::move(options));
        EXPECT_TRUE(found.empty());
    });
    // Node 3 is last in the start list, so it is asked first and uses up the whole budget, leaving
    // nodes 1 and 2 as the two not asked.
    EXPECT_EQ(lines, (std::vector<std::string>{"Asking " + fake_onion(3) + " for peers",
                                               "Discovery time is up: 2 addresses not asked"}));
    // The node whose ping could not connect was not asked for its peers as well.
    EXPECT_EQ(network.streams().size(), 1u);
}

TEST_F(DiscoverTest, WithoutAnAddressTheDefaultSeedListContactsNobody) {
    TempDir home("quorl-client-home");
    ScopedEnv home_env("HOME", home.path().string());
    set_known({fake_onion(1)});
    // Node 1 is both known and reachable, so a discovery or a submit that fell back on it would
    // leave a stream behind and fail the test.
    network.add(fake_onion(1));
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto found = co_await client::ask_discover(tor, std::nullopt);
        EXPECT_TRUE(found.empty());
        // Submit now has nowhere to go.
        co_await expect_error(client::ask_submit(tor, data::Message::new_public("hello")),
                              "No onion addresses provided");
    });
    EXPECT_TRUE(network.streams().empty());
    EXPECT_TRUE(known().empty());
}

TEST_F(DiscoverTest, GetPeersRepliesTheNodesListOrItsError) {
    auto a = network.add(fake_onion(1));
    a->peers = {fake_onion(5)};
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto peers = co_await client::ask_get_peers(tor, fake_onion(1));
        EXPECT_EQ(peers, (std::vector<api::TorPeerInfo>{{"", std::nullopt, fake_onion(5)}}));
        std::optional<std::string> failure;
        try {
            co_await client::ask_get_peers(tor, fake_onion(2));
        } catch (const Error& e) {
            // Copied into a string because the text belongs to the exception, which is gone after
            // the handler.
            failure = e.what();
        }
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the failure
        // is recorded by hand and co_return keeps the empty optional from being dereferenced
        // below.
        if (!failure) {
            ADD_FAILURE() << "the ask did not fail";
            co_return;
        }
        EXPECT_TRUE(failure->starts_with("Failed to connect to " + fake_onion(2) + ": ")) << *failure;
    });
}

}  // namespace
}  // namespace quorl::testing
