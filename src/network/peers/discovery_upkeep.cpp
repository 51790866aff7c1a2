#include "network/peers/discovery_upkeep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "network/peers/link_chooser.h"
#include "network/peers/link_rotation.h"
#include "network/peers/network_group.h"
#include "network/peers/address_intake.h"
#include "network/wire/wire_encode.h"
#include "util/duration_text.h"
#include "util/error.h"
#include "util/log.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& upkeep_log() { return log::target(log::kNetworkDiscovery); }

// An address dialled and lost is not dialled again for this long, so that one unreachable
// address cannot take every round.
constexpr std::chrono::minutes kRedialPause{1};

bool is_self(const PeerClient& client, const tcp::endpoint& address, std::uint16_t own_port) {
    if (client.own_address()) return is_own_address(*client.own_address(), address);
    const auto a = unmapped_address(address.address());
    return address.port() == own_port && (a.is_loopback() || a.is_unspecified());
}

struct Upkeep {
    std::shared_ptr<PeerClient> client;
    std::shared_ptr<PeerTable> table;
    AddressSource fixed;
    UpkeepSettings settings;
    std::mt19937_64 random{std::random_device{}()};
    std::map<tcp::endpoint, Clock::time_point> dialled{};  // when each was last dialled
    LinkRotation rotation{};

    AddressBook& book() const { return *client->address_book(); }
    OutgoingLinks& outgoing() const { return *client->outgoing(); }

    // What must not be dialled now: this node, nodes linked either way, recent dials.
    std::set<tcp::endpoint> excluded(Clock::time_point now) {
        std::erase_if(dialled, [now](const auto& d) { return now - d.second >= kRedialPause; });
        auto linked = table->listening_addrs_except(tcp::endpoint{});
        std::set<tcp::endpoint> out(linked.begin(), linked.end());
        for (const auto& a : outgoing().addresses()) out.insert(a);
        for (const auto& [a, when] : dialled) out.insert(a);
        return out;
    }

    // Dials links of `kind` from the book until there are `wanted` of that kind; how many it
    // started. Block-relay links come from the tried table only. Links of both kinds count for
    // the rule of one host, and one group while another is free.
    std::size_t dial_from_book(OutgoingKind kind, std::size_t wanted) {
        const auto now = Clock::now();
        std::set<tcp::endpoint> exclude = excluded(now);
        const auto running = outgoing().addresses();
        const std::size_t have = outgoing().count(kind);
        if (have >= wanted) return 0;
        const std::size_t room = wanted - have;
        const bool tried_only = kind == OutgoingKind::BlockRelay;
        // Candidates drawn from the book, another network first; choose_links applies the rule
        // that start-up follows too.
        std::set<std::string> groups = outgoing().groups();
        std::vector<tcp::endpoint> candidates;
        while (candidates.size() < room) {
            auto pick = book().select(groups, exclude, random, tried_only);
            if (!pick) pick = book().select({}, exclude, random, tried_only);
            if (!pick) break;
            exclude.insert(*pick);
            if (is_self(*client, *pick, settings.own_port)) continue;
            groups.insert(network_group(pick->address()));
            candidates.push_back(*pick);
        }
        std::size_t started = 0;
        for (const auto& pick : choose_links(candidates, running, running.size() + room)) {
            dialled[pick] = now;
            client->connect(pick, kind);
            ++started;
        }
        return started;
    }

    // Closes the outgoing link that rotation picks; upkeep dials its replacement.
    void rotate(Clock::time_point now) {
        std::vector<OutgoingActivity> activity;
        const auto to_time = [](const std::shared_ptr<std::atomic<std::int64_t>>& ticks)
            -> std::optional<Clock::time_point> {
            const std::int64_t t = ticks ? ticks->load() : 0;
            if (t == 0) return std::nullopt;
            return Clock::time_point(Clock::duration(t));
        };
        for (const auto& entry : table->snapshot()) {
            if (entry.kind != LinkKind::Outgoing) continue;
            OutgoingActivity a{entry.addr, entry.link_id, entry.block_relay, entry.connected_at, std::nullopt};
            a.last_news = to_time(entry.last_new_packet);
            activity.push_back(std::move(a));
        }
        auto stale = rotation.due(activity, now);
        if (!stale) return;
        upkeep_log().info("Replacing outgoing link to {}: nothing new from it in {} min while other links brought news",
                          format_socket_address(stale->addr), kStaleLinkAfter.count());
        dialled[stale->addr] = now;  // not straight back to it
        table->remove(stale->addr, stale->link_id);  // its queue closes and the link ends
    }

    // Feeds the book from the fixed addresses and the peer lists of a few links. The requests
    // run on their own and feed the book as they come: a tarpit among the links cannot hold up
    // the rounds.
    asio::awaitable<void> refill(asio::any_io_executor executor) {
        std::vector<tcp::endpoint> fixed_addresses;
        try {
            fixed_addresses = co_await fixed();
        } catch (const std::exception& e) {
            upkeep_log().warn("Failed to read seed nodes: {}", e.what());
        }
        for (const auto& a : fixed_addresses) book().add(a, a);
        std::vector<tcp::endpoint> linked = table->listening_addrs_except(tcp::endpoint{});
        std::shuffle(linked.begin(), linked.end(), random);
        for (std::size_t i = 0; i < linked.size() && i < kMaxSeedsAsked; ++i) {
            auto ask = [client = client, address = linked[i]]() -> asio::awaitable<void> {
                try {
                    co_await client->request_peers(address);  // recorded in the book
                } catch (const std::exception& e) {
                    upkeep_log().debug("Failed to get peers from {}: {}", format_socket_address(address), e.what());
                }
            };
            asio::co_spawn(executor, std::move(ask), asio::detached);
        }
    }

    // Asks one random link for its peers over the link itself; its PeerList feeds the book.
    void ask_a_link() {
        auto links = table->links();
        std::erase_if(links, [](const PeerTable::LinkRef& l) { return l.block_relay; });
        if (links.empty()) return;
        const auto& link = links[std::uniform_int_distribution<std::size_t>(0, links.size() - 1)(random)];
        link.peers_asked->store(true);  // its answer is taken in
        link.sender.push(std::make_shared<const std::string>(wire::encode_frame(wire::Client{wire::RequestPeers{}})));
        upkeep_log().debug("Asked {} for its peers", format_socket_address(link.addr));
    }

    // Tests one address only heard of, without keeping a link: the book learns whether it works.
    void feeler(asio::any_io_executor executor) {
        auto exclude = excluded(Clock::now());
        // A tried entry that a reached address waits to replace is tested first.
        auto pick = book().occupant_to_test();
        if (pick && exclude.count(*pick) != 0) pick.reset();
        if (!pick) pick = book().select_new(exclude, random);
        if (!pick || is_self(*client, *pick, settings.own_port)) return;
        dialled[*pick] = Clock::now();
        auto probe = [client = client, address = *pick]() -> asio::awaitable<void> {
            try {
                co_await client->probe(address);  // records the outcome in the book
            } catch (const std::exception& e) {
                upkeep_log().debug("Feeler to {} failed: {}", format_socket_address(address), e.what());
            }
        };
        asio::co_spawn(executor, std::move(probe), asio::detached);
    }
};

}  // namespace

asio::awaitable<void> keep_links(std::shared_ptr<PeerClient> client, std::shared_ptr<PeerTable> table,
                                 AddressSource fixed, UpkeepSettings settings) {
    if (!client->address_book() || !client->outgoing()) {
        throw Error::text("Link upkeep needs an address book and the outgoing links");
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    Upkeep upkeep{client, std::move(table), std::move(fixed), std::move(settings)};
    const UpkeepSettings& s = upkeep.settings;
    const std::size_t wanted = static_cast<std::size_t>(client->max_client_peers());
    std::chrono::milliseconds backoff = s.first_backoff;
    std::chrono::milliseconds wait = s.check_every;
    auto next_ask = Clock::now() + s.ask_every;
    auto next_feeler = Clock::now() + s.feeler_every;
    auto last_save = Clock::now();
    std::vector<tcp::endpoint> saved_anchors = client->address_book()->anchors();
    for (;;) {
        timer.expires_after(wait);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        wait = s.check_every;
        const auto now = Clock::now();

        if (now >= next_ask) {
            upkeep.ask_a_link();
            next_ask = now + s.ask_every;
        }
        if (now >= next_feeler) {
            upkeep.feeler(executor);
            next_feeler = now + s.feeler_every;
        }

        // The block-relay peers of the moment are the ones to try first after a restart.
        // A node that lost every such link keeps the anchors it had.
        std::vector<tcp::endpoint> anchors = upkeep.outgoing().anchors();
        if (!anchors.empty()) upkeep.book().set_anchors(anchors);
        if (s.save_book) {
            const bool anchors_changed = !anchors.empty() && anchors != saved_anchors;
            if (upkeep.book().dirty() && (anchors_changed || now - last_save >= s.save_every)) {
                upkeep.book().clear_dirty();
                try {
                    co_await s.save_book();
                } catch (const std::exception& e) {
                    upkeep_log().warn("Failed to save the address book: {}", e.what());
                }
                if (!anchors.empty()) saved_anchors = anchors;
                last_save = now;
            }
        }

        upkeep.rotate(now);
        const std::size_t linked = upkeep.outgoing().count(OutgoingKind::FullRelay);
        if (linked < wanted) upkeep_log().info("{} of {} outgoing links, looking for peers", linked, wanted);
        const std::size_t started = upkeep.dial_from_book(OutgoingKind::FullRelay, wanted);
        // Block-relay links after the full-relay ones, so that a small book serves those first;
        // they come from addresses this node reached itself, with nothing to refill.
        upkeep.dial_from_book(OutgoingKind::BlockRelay, kBlockRelayLinks);
        if (linked >= wanted || started > 0) {
            backoff = s.first_backoff;
            continue;
        }
        co_await upkeep.refill(executor);
        if (upkeep.dial_from_book(OutgoingKind::FullRelay, wanted) > 0) {
            backoff = s.first_backoff;
            continue;
        }
        upkeep_log().info("No new peers found, trying again in {}", duration_text(backoff));
        wait = backoff;
        backoff = std::min(backoff * 2, s.max_backoff);
    }
}

}  // namespace quorl::network
