/*
 * Tops up a node's outgoing links in an endless loop. A round waits, counts the links, gathers
 * candidates from the fixed source and from linked peers, drops the ones already known, measures
 * the rest and dials the fastest. The addresses dialled and the backoff carry over from one round
 * to the next and decide whom the next round skips and how long it waits.
 */
#include "network/discovery_upkeep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <set>
#include <string>

#include "util/duration_text.h"
#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

spdlog::logger& logger() { return log::target(log::kNetworkDiscovery); }

// The port has to match too, because another node on the same machine also has a loopback address.
bool is_self(const tcp::endpoint& address, std::uint16_t own_port) {
    return address.port() == own_port && (address.address().is_loopback() || address.address().is_unspecified());
}

}  // namespace

asio::awaitable<void> keep_links(std::shared_ptr<PeerClient> client, std::shared_ptr<PeerTable> table,
                                 AddressSource fixed, UpkeepSettings settings) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::size_t wanted = static_cast<std::size_t>(client->max_client_peers());
    std::chrono::milliseconds backoff = settings.first_backoff;
    std::chrono::milliseconds wait = settings.check_every;
    std::set<tcp::endpoint> dialled_last_round;  // still connecting, or just failed
    for (;;) {
        timer.expires_after(wait);
        // as_tuple returns a timer error as a value, so an interrupted wait does not throw out of
        // the loop.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Back to the normal pace; only a round that dials nobody lengthens the next wait.
        wait = settings.check_every;

        const std::vector<tcp::endpoint> linked = table->outgoing_addresses();
        if (linked.size() >= wanted) {
            backoff = settings.first_backoff;
            dialled_last_round.clear();
            continue;
        }
        logger().info("{} of {} outgoing links, looking for peers", linked.size(), wanted);

        std::vector<tcp::endpoint> candidates;
        try {
            // A failure here leaves the list empty, and the round goes on with what the linked
            // peers report.
            candidates = co_await fixed();
        } catch (const std::exception& e) {
            logger().warn("Failed to read seed nodes: {}", e.what());
        }
        for (std::size_t i = 0; i < linked.size() && i < kMaxSeedsAsked; ++i) {
            try {
                auto listed = co_await client->request_peers(linked[i]);
                candidates.insert(candidates.end(), listed.begin(), listed.end());
            } catch (const std::exception& e) {
                logger().debug("Failed to get peers from {}: {}", format_socket_address(linked[i]), e.what());
            }
        }
        // Nodes already linked either way: outgoing links, and accepted ones that told where
        // they listen. Two links between the same two nodes would only carry everything twice.
        const std::vector<tcp::endpoint> reachable = table->listening_addrs_except(tcp::endpoint{});
        std::set<tcp::endpoint> skip(reachable.begin(), reachable.end());
        // Addresses dialled last round sit out this one, since their links may not be in the table
        // yet. The set is refilled below, so they can be tried again a round later.
        skip.insert(dialled_last_round.begin(), dialled_last_round.end());
        std::vector<tcp::endpoint> fresh;
        for (const auto& a : candidates) {
            // The insert also drops duplicates among the candidates: the second time an address
            // appears it is already in the set.
            if (is_self(a, settings.own_port) || !skip.insert(a).second) continue;
            fresh.push_back(a);
        }
        auto measured = co_await client->measure_all(std::move(fresh));
        std::stable_sort(measured.begin(), measured.end(),
                         [](const KnownPeer& a, const KnownPeer& b) { return a.latency < b.latency; });

        dialled_last_round.clear();
        // Dials only the shortfall counted at the start of the round: with 8 wanted and 5 linked,
        // the three fastest.
        for (std::size_t i = 0; i < measured.size() && linked.size() + i < wanted; ++i) {
            dialled_last_round.insert(measured[i].addr);
            client->connect(measured[i].addr);
        }
        // Dialling anyone resets the backoff, whether or not a link comes of it.
        if (!dialled_last_round.empty()) {
            backoff = settings.first_backoff;
            continue;
        }
        logger().info("No new peers found, trying again in {}", duration_text(backoff));
        wait = backoff;
        // Doubled after use, so with the default settings fruitless rounds wait 5, 10, 20, 40, 80,
        // 160 and then 300 seconds.
        backoff = std::min(backoff * 2, settings.max_backoff);
    }
}

}  // namespace quorl::network
